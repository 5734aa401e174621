#pragma once

// What every window test needs: a Session as the program makes it, shown offscreen, with a
// recording browser and sound, and bounded waits.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "adapters/qt_text.h"
#include "app/options.h"
#include "app/session.h"
#include "local_servers.h"
#include "text/time_convert.h"

namespace kestrova::app {

inline constexpr int kWaitMs = 15000;

struct RecordingOpener : ports::UrlOpener {
  std::vector<AnsiText> opened;
  void Open(const AnsiText& url) override { opened.push_back(url); }
};

struct RecordingSound : ports::SoundPlayer {
  int played = 0;
  void Play(std::span<const std::uint8_t>) override { ++played; }
};

inline QString Utf8(const AnsiText& text) {
  return adapters::FromAnsi(text);
}

// The rows, newest first, must be the rockets the local barrage server logged, oldest first:
// every cell, the two time cells included (see RocketsSent and ExpectedTimeCells).
// The end column is the described gift + 120 s unless the rows' boxes told their own close
// (--box-times), which the caller then checks itself.
enum class EndColumn { Described, BoxClose };
inline void ExpectRowsAreTheRocketsSent(window::MainWindow& window, const QList<QStringList>& sent,
                                        EndColumn end = EndColumn::Described) {
  ASSERT_EQ(window.RowCount(), sent.size());
  const bool twelveHour = text::UserClockStyle() == text::ClockStyle::TwelveHour;
  for (int row = 0; row < window.RowCount(); ++row) {
    const QStringList& rocket = sent[static_cast<int>(sent.size()) - 1 - row];
    const QStringList times = ExpectedTimeCells(rocket[5], twelveHour);
    const QStringList expected{QStringLiteral("[有礼包]"),
                               rocket[0],
                               rocket[1],
                               rocket[2],
                               rocket[3],
                               times[0],
                               times[1],
                               rocket[4]};
    for (int column = 0; column < rows::kColumnCount; ++column) {
      if (end == EndColumn::BoxClose && column == static_cast<int>(rows::Column::GrabEnds))
        continue;
      EXPECT_EQ(Utf8(window.CellText(row, column)), expected[column]) << row << "/" << column;
    }
  }
}

class WindowTest : public ::testing::Test {
 protected:
  // The options the program would have for this configuration URL and barrage server.
  static Options OptionsFor(const QString& configUrl,
                            const QString& barrage = QStringLiteral("127.0.0.1:9")) {
    Options options = DefaultOptions();
    options.configUrl = adapters::ToAnsi(configUrl);
    options.barrageServers = {*transport::ParseBarrageEndpoint(barrage.toStdString())};
    return options;
  }

  Session& Open(const QString& configUrl, const QString& barrage = QStringLiteral("127.0.0.1:9")) {
    return Open(OptionsFor(configUrl, barrage));
  }

  // A session as the program makes it, with recording browser and sound and no row log.
  Session& Open(const Options& options) {
    Create(options);
    return Show();
  }

  // The created handler has run, but no event has been processed yet: the download's answer,
  // which comes back as a queued call, cannot have arrived.
  Session& Create(const QString& configUrl) { return Create(OptionsFor(configUrl)); }

  Session& Create(const Options& options) {
    SessionPlatform platform{.urlOpener = m_opener,
                             .soundPlayer = m_sound,
                             .clock = m_clock,
                             .attachSkin = m_attachSkin,
                             .detachSkin = m_detachSkin,
                             .outputs = {},
                             .trace = {},
                             .timings = m_timings,
                             .settings = m_settings,
                             .tray = m_tray};
    m_session = std::make_unique<Session>(options, m_state, std::move(platform));
    m_session->RunCreatedHandler();
    return *m_session;
  }

  Session& Show() {
    window::MainWindow& window = m_session->Window();
    window.CentreOnScreen();
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    return *m_session;
  }

  bool WaitForGate() {
    return QTest::qWaitFor([this] { return m_session->Gate().Outcome().has_value(); }, kWaitMs);
  }

  void TearDown() override {
    m_session.reset();
    // Message boxes have no owner; none may outlive its test.
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<QMessageBox*>(widget) != nullptr) delete widget;
    }
  }

  template <typename T>
  T* Find(const char16_t* name) {
    return m_session->Window().findChild<T*>(QString::fromUtf16(name));
  }

  ProgramState m_state;
  // The skin's two calls as the next Open() hands them to the session; none by default.
  std::function<void()> m_attachSkin;
  std::function<void()> m_detachSkin;
  // The liveness timers the session gets; a test shortens them before Open.
  Timings m_timings;
  // The settings and the tray of the next Open(); none by default.
  ProgramSettings* m_settings = nullptr;
  TrayUse m_tray = TrayUse::None;
  RecordingOpener m_opener;
  RecordingSound m_sound;
  ports::SystemClock m_computerClock;
  barrage::ServerClock m_clock{m_computerClock};
  std::unique_ptr<Session> m_session;
};

}  // namespace kestrova::app
