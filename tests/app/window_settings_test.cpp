// What stays between runs and the tray, in the window as the program makes it, offscreen: close
// to tray, the tray's menu and count, 设置… from the list's menu, and a second start reading what
// the first one saved (or the defaults, with a message, when the file is garbage).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>

#include "adapters/settings_file.h"
#include "app/program.h"
#include "app/settings.h"
#include "window_fixture.h"

namespace kestrova::app {
namespace {

QAction* ActionNamed(QMenu& menu, const QString& text) {
  for (QAction* action : menu.actions()) {
    if (action->text() == text) return action;
  }
  return nullptr;
}

QString MessagePane(window::MainWindow& window) {
  const auto* pane = window.findChild<QLabel*>(QStringLiteral("状态条1.1"));
  return pane != nullptr ? pane->text() : QString();
}

class SettingsWindowTest : public WindowTest {
 protected:
  // A room of the test's own, so that no configuration is downloaded.
  static Options RoomOptions() {
    Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"));
    options.room = "9999";
    return options;
  }
};

// Off, the close button and Esc end the run as they always did; on, they hide the window, the
// tray's icon brings it back, and only the tray's 退出 ends the run.
TEST_F(SettingsWindowTest, CloseToTrayHidesTheWindowUntilTheTraysQuit) {
  for (const bool toTray : {false, true}) {
    SCOPED_TRACE(toTray ? "close to tray" : "as described");
    m_tray = TrayUse::Always;
    Options options = RoomOptions();
    options.closeToTray = toTray;
    Session& session = Open(options);
    window::MainWindow& window = session.Window();
    ASSERT_NE(session.Tray(), nullptr);
    ASSERT_TRUE(session.Tray()->IconShown());
    window::Tray& tray = *session.Tray();

    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    QTest::keyClick(&window, Qt::Key_Escape);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(session.ClosingHandled(), !toTray);
    if (toTray) {
      tray.Refresh();
      EXPECT_EQ(tray.ShowHideAction().text(), QStringLiteral("显示窗口"));
      // The first close says that Kestrova goes on in the tray; a second one says nothing more.
      EXPECT_TRUE(tray.LastMessage().contains(QStringLiteral("托盘")))
          << tray.LastMessage().toStdString();
      tray.ShowMessage({}, {});
      tray.ShowHideAction().trigger();
      EXPECT_TRUE(window.isVisible());
      EXPECT_FALSE(window.close());
      EXPECT_FALSE(window.isVisible());
      EXPECT_TRUE(tray.LastMessage().isEmpty());
      EXPECT_FALSE(session.ClosingHandled());
      tray.QuitAction().trigger();
      EXPECT_TRUE(session.ClosingHandled());
    }
    m_session.reset();
  }
}

// The icon counts the boxes that can still be grabbed or are about to open, never those gone;
// start/stop is 按钮1 itself, with its caption.
TEST_F(SettingsWindowTest, TrayCountsOpenBoxesAndDrivesTheStartButton) {
  m_tray = TrayUse::Always;
  Session& session = Open(RoomOptions());
  window::MainWindow& window = session.Window();
  window::Tray& tray = *session.Tray();

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const struct {
    const char* id;
    window::GrabMoments moments;
  } rows[] = {
      {"open", {now - 10, now + 100}},
      {"waiting", {now + 60, now + 180}},
      {"gone", {now - 300, now - 180}},
  };
  for (const auto& row : rows) {
    const int index = window.Model().InsertRow(0);
    window.Model().SetRowLook(index, row.id, false, row.moments);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return tray.Count() == 2; }, kWaitMs)) << tray.Count();
  EXPECT_TRUE(tray.ToolTip().contains(QStringLiteral("2"))) << tray.ToolTip().toStdString();

  ASSERT_TRUE(QTest::qWaitFor([&] { return window.Button().isEnabled(); }, kWaitMs));
  tray.Refresh();
  const QString before = window.Button().text();
  EXPECT_EQ(tray.StartStopAction().text(), before);
  EXPECT_TRUE(tray.StartStopAction().isEnabled());
  tray.StartStopAction().trigger();
  EXPECT_NE(window.Button().text(), before);
  EXPECT_EQ(tray.StartStopAction().text(), window.Button().text());
}

// 设置… in the list's menu edits the file: a refused value is shown at its field and nothing is
// saved; good values are saved, and close-to-tray applies at once. A check box clicked is kept.
TEST_F(SettingsWindowTest, TheDialogSavesOnlyWhatTheNextStartWouldTake) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("kestrova.ini"));
  ProgramSettings settings(path);
  settings.Read();
  m_settings = &settings;
  Session& session = Open(RoomOptions());
  window::MainWindow& window = session.Window();

  QAction* open = ActionNamed(window.ListMenu(), QStringLiteral("设置…"));
  ASSERT_NE(open, nullptr);
  open->trigger();
  window::SettingsDialog* dialog = session.Settings();
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  auto* links = qobject_cast<QLineEdit*>(dialog->FieldWidget(QStringLiteral("connection/links")));
  auto* toTray =
      qobject_cast<QCheckBox*>(dialog->FieldWidget(QString::fromLatin1(kCloseToTrayKey)));
  ASSERT_NE(links, nullptr);
  ASSERT_NE(toTray, nullptr);

  links->setText(QStringLiteral("9"));
  toTray->setCheckState(Qt::Checked);
  EXPECT_FALSE(dialog->Save());
  EXPECT_TRUE(
      dialog->ComplaintAt(QStringLiteral("connection/links")).contains(QStringLiteral("9")));
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_FALSE(session.ClosesToTray());

  links->setText(QStringLiteral("3"));
  EXPECT_TRUE(dialog->Save());
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(session.ClosesToTray());

  const bool sound = window.SoundBox().isChecked();
  QTest::mouseClick(&window.SoundBox(), Qt::LeftButton);
  const adapters::SettingsRead read = adapters::SettingsFile(path).Read();
  ASSERT_EQ(read.status, adapters::SettingsStatus::Ok);
  EXPECT_EQ(read.values.value(QStringLiteral("connection/links")),
            QStringList{QStringLiteral("3")});
  EXPECT_EQ(read.values.value(QString::fromLatin1(kCloseToTrayKey)),
            QStringList{QStringLiteral("true")});
  // A tick in the window is for this run: the next starts as described.
  EXPECT_NE(window.SoundBox().isChecked(), sound);
  EXPECT_FALSE(read.values.contains(QString::fromLatin1(kSoundAlertKey)));
}

// One start of the program as ProgramStart makes it, in-process: the file read, the command line
// judged over it, the run with the file. `shown` looks at the window; the run then ends.
struct Start {
  ParsedOptions parsed;
  QStringList problems;
};

Start RunOnce(const QString& path, const QStringList& arguments,
              const std::function<void(Session&)>& shown) {
  ProgramSettings settings(path);
  settings.Read();
  Start start{ParseOptions(QStringList{QStringLiteral("kestrova")} + arguments, FileChecks::Now,
                           settings.Stored()),
              {}};
  EXPECT_EQ(start.parsed.status, ParsedOptions::Status::Run) << start.parsed.message.toStdString();
  if (start.parsed.status != ParsedOptions::Status::Run) return start;
  settings.Judge(start.parsed);
  start.problems = settings.ProblemLines();

  RecordingOpener opener;
  RecordingSound sound;
  ProgramHooks hooks;
  hooks.urlOpener = &opener;
  hooks.soundPlayer = &sound;
  hooks.rowLog = nullptr;
  hooks.tray = TrayUse::None;
  hooks.onShown = [&shown](Session& session) {
    shown(session);
    session.Quit();
  };
  EXPECT_EQ(RunProgram(start.parsed.options, hooks, &settings), 0);
  return start;
}

TEST(ProgramSettingsTest, ASecondStartReadsWhatTheFirstSaved) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("kestrova/kestrova.ini"));
  const QStringList arguments{QStringLiteral("--barrage-server"), QStringLiteral("127.0.0.1:9"),
                              QStringLiteral("--no-history")};

  // The first run changes the sound box, which is not kept, and asks the dialog to keep the
  // check boxes from the next start on.
  bool soundAtFirst = false;
  const Start first = RunOnce(
      path, arguments + QStringList{QStringLiteral("--room"), QStringLiteral("9999")},
      [&](Session& session) {
        window::MainWindow& window = session.Window();
        soundAtFirst = window.SoundBox().isChecked();
        QTest::mouseClick(&window.SoundBox(), Qt::LeftButton);
        ASSERT_NE(session.SettingsAction(), nullptr);
        session.SettingsAction()->trigger();
        window::SettingsDialog& dialog = *session.Settings();
        qobject_cast<QLineEdit*>(dialog.FieldWidget(QStringLiteral("connection/room")))
            ->setText(QStringLiteral("288016"));
        qobject_cast<QLineEdit*>(dialog.FieldWidget(QStringLiteral("connection/links")))
            ->setText(QStringLiteral("3"));
        qobject_cast<QCheckBox*>(dialog.FieldWidget(QString::fromLatin1(kRememberChecksKey)))
            ->setCheckState(Qt::Checked);
        EXPECT_TRUE(dialog.Save());
      });
  EXPECT_TRUE(first.problems.isEmpty());
  EXPECT_EQ(first.parsed.options.room, "9999");
  EXPECT_EQ(first.parsed.options.links, 1);
  EXPECT_TRUE(soundAtFirst);  // as described

  bool soundAtSecond = false;
  const Start second = RunOnce(path, arguments, [&](Session& session) {
    soundAtSecond = session.Window().SoundBox().isChecked();
    QTest::mouseClick(&session.Window().SoundBox(), Qt::LeftButton);
  });
  EXPECT_TRUE(second.problems.isEmpty()) << second.problems.join(QLatin1Char('\n')).toStdString();
  EXPECT_EQ(second.parsed.options.room, "288016");
  EXPECT_EQ(second.parsed.options.links, 3);
  EXPECT_TRUE(soundAtSecond);
  bool soundAtThird = true;
  RunOnce(path, arguments,
          [&](Session& session) { soundAtThird = session.Window().SoundBox().isChecked(); });
  EXPECT_FALSE(soundAtThird);

  // The command line wins for one run, and the file keeps its value.
  const Start fourth =
      RunOnce(path, arguments + QStringList{QStringLiteral("--links=1")}, [](Session&) {});
  EXPECT_EQ(fourth.parsed.options.links, 1);
  EXPECT_EQ(adapters::SettingsFile(path).Read().values.value(QStringLiteral("connection/links")),
            QStringList{QStringLiteral("3")});
}

TEST(ProgramSettingsTest, AGarbageFileGivesAMessageAndTheDefaults) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("kestrova.ini"));
  // A picture saved under the name, with settings-like words in it that must not be taken.
  constexpr char kGarbage[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR[connection]\nlinks=4\n";
  const QByteArray garbage(kGarbage, sizeof kGarbage - 1);
  {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(garbage);
  }
  bool soundChecked = false;
  QString shownNote;
  const Start start =
      RunOnce(path,
              {QStringLiteral("--barrage-server"), QStringLiteral("127.0.0.1:9"),
               QStringLiteral("--room"), QStringLiteral("9999"), QStringLiteral("--no-history")},
              [&](Session& session) {
                soundChecked = session.Window().SoundBox().isChecked();
                shownNote = MessagePane(session.Window());
              });
  ASSERT_EQ(start.problems.size(), 1);
  EXPECT_TRUE(start.problems.first().contains(path));
  EXPECT_TRUE(start.problems.first().contains(QStringLiteral("defaults")));
  EXPECT_TRUE(shownNote.contains(QStringLiteral("默认设置"))) << shownNote.toStdString();
  EXPECT_EQ(start.parsed.options.links, DefaultOptions().links);
  // The sound box starts ticked, as described.
  EXPECT_TRUE(soundChecked);
  // Nothing was saved, so the file is as it was.
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  EXPECT_EQ(file.readAll(), garbage);
}

}  // namespace
}  // namespace kestrova::app
