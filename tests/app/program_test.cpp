// The program's run in-process (RunProgram, RunHeadless) against the local servers: what a user
// meets beyond the window's own controls.
#include "app/program.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTemporaryDir>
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
  options.configUrl = adapters::ToAnsi(config.url);
  options.barrageServers = {*transport::ParseBarrageEndpoint("127.0.0.1:9")};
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

// A nickname with characters code page 936 lacks shows in the list as it was sent.
TEST_F(WindowTest, AnEmojiInANicknameShowsInTheList) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString replay = dir.filePath(QStringLiteral("rocket.bin"));
  ASSERT_TRUE(WriteReplayFile(replay, EmojiRocketBody()));
  BarrageServer barrage({QStringLiteral("--replay"), replay});
  ASSERT_FALSE(barrage.address.isEmpty());
  Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"), barrage.address);
  options.room = "9999";
  options.start = true;
  window::MainWindow& window = Open(options).Window();
  // The list's view takes a turn's rows at the end of that turn.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return window.RowCount() == 1 && window.List().model()->rowCount() == 1; }, kWaitMs));
  EXPECT_EQ(Utf8(window.CellText(0, 1)), kEmojiGiver);
  EXPECT_EQ(Utf8(window.CellText(0, 2)), kEmojiAnchor);
  EXPECT_EQ(window.List().model()->index(0, 1).data().toString(), kEmojiGiver);
}

}  // namespace
}  // namespace kestrova::app
