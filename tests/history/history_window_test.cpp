// The history in the program's window, in-process and offscreen: the rows of the last minutes come
// back to the list at start and to nothing else, and 统计… opens the statistics over the same file.
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdio>

#include "app/program.h"
#include "app/session.h"
#include "app/window_fixture.h"
#include "history/history_store.h"
#include "history_fixture.h"

namespace kestrova::app {
namespace {

using history::testing::MakeRow;
using history::testing::RawDatabase;

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class HistoryWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_dir.isValid());
    m_options = DefaultOptions();
    m_options.room = "9999";
    // Nothing listens there, and monitoring is never started: every row comes from the file.
    m_options.barrageServers = {*transport::ParseBarrageEndpoint("127.0.0.1:9")};
    m_options.historyFile = m_dir.filePath(QStringLiteral("history.sqlite"));
    m_file = m_options.historyFile.toStdString();
    m_hooks.urlOpener = &m_opener;
    m_hooks.soundPlayer = &m_sound;
    // Every row an output gets is logged: a restored row must not be.
    m_options.logRows = true;
    m_hooks.rowLog = m_log = std::tmpfile();
  }
  void TearDown() override {
    if (m_log != nullptr) std::fclose(m_log);
  }

  void Prefill(const std::vector<rows::RocketRow>& rows) {
    auto opened = history::HistoryStore::Open(m_file, history::Access::Write);
    ASSERT_FALSE(opened.error) << opened.error.detail;
    std::vector<history::WriteOp> ops;
    for (const auto& row : rows) ops.emplace_back(history::ToStoredRow(row));
    ASSERT_FALSE(opened.store->Write(ops));
  }

  QTemporaryDir m_dir;
  Options m_options;
  std::string m_file;
  RecordingOpener m_opener;
  RecordingSound m_sound;
  std::FILE* m_log = nullptr;
  ProgramHooks m_hooks;
};

TEST_F(HistoryWindowTest, TheLastTenMinutesComeBackToTheListOnly) {
  const std::int64_t now = NowMs();
  // An alerting row (a muted one's look never changes with time), its box still open for 90 s.
  rows::RocketRow open = MakeRow(2, now - 30'000);
  rows::RocketRow closed = MakeRow(1, now - 5 * 60'000);
  rows::RocketRow old = MakeRow(3, now - 20 * 60'000);
  Prefill({old, closed, open});

  m_options.recentRows = true;
  bool checked = false;
  // A failed assertion leaves the check, never the window open: the run ends either way.
  const auto check = [&](Session& session) {
    window::MainWindow& window = session.Window();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 2; }, kWaitMs));
    for (int column = 0; column < rows::kColumnCount; ++column) {
      EXPECT_EQ(window.CellText(0, column), open.cells[static_cast<std::size_t>(column)]);
      EXPECT_EQ(window.CellText(1, column), closed.cells[static_cast<std::size_t>(column)]);
    }
    // The grab-window look by the rows' own moments: the newer one red, the older grey.
    EXPECT_EQ(window.Model().GrabEnd(0), rows::GrabEnds(open));
    EXPECT_EQ(window.Model().OpenRowCount(), 1);
    EXPECT_TRUE(window.Model().Ticking());
    checked = true;
  };
  m_hooks.onShown = [&](Session& session) {
    check(session);
    session.Window().close();
  };
  EXPECT_EQ(RunProgram(m_options, m_hooks), 0);
  EXPECT_TRUE(checked);
  EXPECT_EQ(m_sound.played, 0);
  EXPECT_TRUE(m_opener.opened.empty());
  EXPECT_EQ(std::ftell(m_log), 0) << "restored rows are not logged";
  EXPECT_EQ(RawDatabase(m_file).Number("SELECT count(*) FROM rockets"), 3) << "nor stored again";
}

// Without --recent every run starts from an empty list, whatever the history holds.
TEST_F(HistoryWindowTest, WithoutRecentTheListStartsEmpty) {
  Prefill({MakeRow(2, NowMs() - 30'000)});
  int rowsAtStart = -1;
  m_hooks.onShown = [&](Session& session) {
    rowsAtStart = session.Window().RowCount();
    session.Window().close();
  };
  EXPECT_EQ(RunProgram(m_options, m_hooks), 0);
  EXPECT_EQ(rowsAtStart, 0);
  EXPECT_EQ(m_sound.played, 0);
}

TEST_F(HistoryWindowTest, TheListsMenuOpensTheStatisticsOfTheHistory) {
  const std::int64_t now = NowMs();
  Prefill({MakeRow(1, now - 3600'000), MakeRow(2, now - 7200'000), MakeRow(4, now - 60'000)});
  bool checked = false;
  const auto check = [&](Session& session) {
    QMenu& menu = session.Window().ListMenu();
    ASSERT_EQ(menu.actions().size(), 1);
    EXPECT_EQ(menu.actions()[0]->text(), QStringLiteral("统计…"));
    menu.actions()[0]->trigger();
    window::StatsWindow* stats = session.Stats();
    ASSERT_NE(stats, nullptr);
    EXPECT_TRUE(stats->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !stats->Reading(); }, kWaitMs));
    EXPECT_TRUE(stats->Summary().text().contains(QStringLiteral("共 3 个礼包火箭")))
        << stats->Summary().text().toStdString();
    checked = true;
  };
  m_hooks.onShown = [&](Session& session) {
    check(session);
    session.Window().close();
  };
  EXPECT_EQ(RunProgram(m_options, m_hooks), 0);
  EXPECT_TRUE(checked);
}

TEST_F(HistoryWindowTest, WithoutAHistoryTheListHasNoMenu) {
  m_options.historyFile.clear();
  m_hooks.onShown = [](Session& session) {
    EXPECT_TRUE(session.Window().ListMenu().isEmpty());
    session.Window().close();
  };
  EXPECT_EQ(RunProgram(m_options, m_hooks), 0);
}

}  // namespace
}  // namespace kestrova::app
