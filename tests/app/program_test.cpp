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

// A nickname with characters code page 936 lacks shows in the list as it was sent.
TEST_F(WindowTest, AnEmojiInANicknameShowsInTheList) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString replay = dir.filePath(QStringLiteral("rocket.bin"));
  const QByteArray body = QStringLiteral(
                              "type@=spbc/sn@=小猫😀/dn@=主播𠮷/gn@=火箭/gc@=1/drid@=5189167/"
                              "bid@=1_1700000000_2/gb@=1/")
                              .toUtf8();
  QByteArray frame;
  const auto length = static_cast<quint32>(body.size() + 9);
  for (int copy = 0; copy < 2; ++copy) {
    for (int shift = 0; shift < 32; shift += 8) frame.append(static_cast<char>(length >> shift));
  }
  frame.append('\xB2').append('\x02').append('\0').append('\0').append(body).append('\0');
  QFile file(replay);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(frame);
  file.close();
  BarrageServer barrage({QStringLiteral("--replay"), replay});
  ASSERT_FALSE(barrage.address.isEmpty());
  Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"), barrage.address);
  options.room = "9999";
  options.start = true;
  MainWindow& window = Open(options).Window();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 1; }, kWaitMs));
  EXPECT_EQ(Utf8(window.CellText(0, 1)), QStringLiteral("小猫😀"));
  EXPECT_EQ(Utf8(window.CellText(0, 2)), QStringLiteral("主播𠮷"));
  EXPECT_EQ(window.List().model()->index(0, 1).data().toString(), QStringLiteral("小猫😀"));
}

}  // namespace
}  // namespace kestrova::app
