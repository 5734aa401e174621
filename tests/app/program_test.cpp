// The program's run in-process (RunProgram, RunHeadless) against the local servers: what a user
// meets beyond the window's own controls.
#include "app/program.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/session.h"
#include "local_servers.h"
#include "window_fixture.h"

namespace kestrova::app {
namespace {

// Qt's own buttons speak the window's language: the update message's button reads 确定.
TEST(ProgramTest, QtsOwnButtonsAreInChinese) {
  ConfigServer config({QStringLiteral("--version"), QStringLiteral("2.0")});
  ASSERT_FALSE(config.url.isEmpty());
  Options options = DefaultOptions();
  options.configUrl = transport::ToAnsi(config.url);
  options.barrageServer = *transport::ParseBarrageEndpoint("127.0.0.1:9");
  RecordingOpener opener;
  RecordingSound sound;
  ProgramHooks hooks;
  hooks.urlOpener = &opener;
  hooks.soundPlayer = &sound;
  hooks.rowLog = nullptr;
  QStringList buttons;
  hooks.onShown = [&](Session& session) {
    const bool decided =
        QTest::qWaitFor([&] { return session.Gate().Outcome().has_value(); }, kWaitMs);
    EXPECT_TRUE(decided);
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(widget); box != nullptr && box->isVisible()) {
        for (QAbstractButton* button : box->buttons()) buttons << button->text();
      }
    }
    session.Window().close();
  };
  EXPECT_EQ(RunProgram(options, hooks), 0);
  EXPECT_EQ(buttons, QStringList{QStringLiteral("确定")});
}

}  // namespace
}  // namespace kestrova::app
