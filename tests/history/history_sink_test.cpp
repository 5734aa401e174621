// The history's sink over a real file: every row kept, the rows shown again at start, the
// retention at start and once a day, a full queue, and an unusable file turning the history off
// with a note while the rows go on.
#include "history/history_sink.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "fakes/fakes.h"
#include "history/history_texts.h"
#include "history_fixture.h"

namespace kestrova::history {
namespace {

using testing::MakeRow;
using testing::PostedTasks;
using testing::RawDatabase;
using testing::TempFolder;

constexpr std::int64_t kStartSeconds = 1'700'000'000;
constexpr std::int64_t kStartMs = kStartSeconds * 1000;
constexpr std::int64_t kDayMs = 86'400'000;

class HistorySinkTest : public ::testing::Test {
 protected:
  HistorySinkTest() : m_clock(kStartSeconds), m_file(m_folder.File("history.sqlite")) {}

  std::unique_ptr<HistorySink> Start(HistorySettings settings = {}) {
    settings.file = settings.file.empty() ? m_file : settings.file;
    return std::make_unique<HistorySink>(
        std::move(settings),
        rows::OutputPorts{.clock = m_clock,
                          .notes = [this](const std::string& topic,
                                          const AnsiText& text) { m_notes[topic] = text; },
                          .trace = {},
                          .post = m_posted.Port()},
        m_daily);
  }

  // Rows already in the file, as an earlier run left them.
  void Prefill(const std::vector<rows::RocketRow>& rows) {
    auto opened = HistoryStore::Open(m_file, Access::Write);
    ASSERT_FALSE(opened.error) << opened.error.detail;
    std::vector<WriteOp> ops;
    for (const auto& row : rows) ops.emplace_back(ToStoredRow(row));
    ASSERT_FALSE(opened.store->Write(ops));
  }

  std::vector<std::int64_t> StoredReceipts() {
    auto opened = HistoryStore::Open(m_file, Access::Read);
    std::vector<std::int64_t> receipts;
    if (opened.error) return receipts;
    opened.store->ReadRows({}, [&receipts](const StoredRow& row) {
      receipts.push_back(row.receivedMs);
      return true;
    });
    return receipts;
  }

  TempFolder m_folder;
  fakes::FakeClock m_clock;
  fakes::FakeTimer m_daily;
  PostedTasks m_posted;
  std::map<std::string, AnsiText> m_notes;
  std::string m_file;
};

TEST_F(HistorySinkTest, KeepsEveryRowAndTheBoxTimesLearntLater) {
  auto sink = Start();
  std::vector<std::int64_t> sent;
  for (int n = 0; n < 500; ++n) {
    rows::RocketRow row = MakeRow(n, kStartMs + n);
    row.alert = false;  // kept whether or not it alerts
    sink->OnRow(row);
    sent.push_back(kStartMs + n);
  }
  rows::RocketRow boxed = MakeRow(7, kStartMs + 7);
  boxed.boxOpens = kStartSeconds + 30;
  boxed.boxCloses = kStartSeconds + 200;
  sink->OnRowUpdated(boxed);
  sink.reset();  // what is queued is written before the file closes
  m_posted.RunAll();

  EXPECT_EQ(StoredReceipts(), sent);
  auto opened = HistoryStore::Open(m_file, Access::Read);
  ASSERT_FALSE(opened.error);
  std::optional<std::int64_t> closes;
  opened.store->ReadRows({.sinceMs = kStartMs + 7, .untilMs = kStartMs + 8},
                         [&closes](const StoredRow& row) {
                           closes = row.boxCloses;
                           return true;
                         });
  EXPECT_EQ(closes, kStartSeconds + 200);
  EXPECT_TRUE(m_notes.empty());
}

TEST_F(HistorySinkTest, ShowsAgainTheLastTenMinutesAndBoxesStillOpenNewestFirst) {
  rows::RocketRow openBox = MakeRow(1, kStartMs - 2 * 3600 * 1000);
  openBox.boxCloses = kStartSeconds + 60;
  rows::RocketRow closedBox = MakeRow(2, kStartMs - 2 * 3600 * 1000 + 1);
  closedBox.boxCloses = kStartSeconds - 60;
  Prefill({openBox, closedBox, MakeRow(3, kStartMs - 11 * 60 * 1000),
           MakeRow(4, kStartMs - 9 * 60 * 1000), MakeRow(5, kStartMs - 30 * 1000)});

  auto sink = Start({.restoreSpan = std::chrono::minutes(10)});
  sink->WaitWritten();
  std::vector<rows::RocketRow> shown;
  sink->ShowRestoredOn([&shown](std::vector<rows::RocketRow> rows) { shown = std::move(rows); });
  EXPECT_TRUE(shown.empty()) << "given on the GUI thread's turn, not the writer's";
  m_posted.RunAll();

  std::vector<std::int64_t> receipts;
  for (const auto& row : shown) {
    receipts.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(row.receivedAt.time_since_epoch())
            .count());
  }
  EXPECT_EQ(receipts, (std::vector<std::int64_t>{kStartMs - 30 * 1000, kStartMs - 9 * 60 * 1000,
                                                 kStartMs - 2 * 3600 * 1000}));
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown[0].cells, MakeRow(5, kStartMs - 30 * 1000).cells);
  EXPECT_EQ(rows::GrabEnds(shown[2]), kStartSeconds + 60);
  // Shown again, not kept again.
  sink.reset();
  EXPECT_EQ(StoredReceipts().size(), 5u);
}

TEST_F(HistorySinkTest, RetentionAtStartAndThenOnceADay) {
  Prefill({MakeRow(1, kStartMs - 91 * kDayMs), MakeRow(2, kStartMs - 89 * kDayMs),
           MakeRow(3, kStartMs - kDayMs)});
  auto sink = Start();
  sink->WaitWritten();
  EXPECT_EQ(StoredReceipts(),
            (std::vector<std::int64_t>{kStartMs - 89 * kDayMs, kStartMs - kDayMs}));
  EXPECT_EQ(m_daily.period, 24 * 3600 * 1000);

  m_clock.Advance(std::chrono::hours(24 * 2));
  m_daily.Fire();
  sink->WaitWritten();
  EXPECT_EQ(StoredReceipts(), (std::vector<std::int64_t>{kStartMs - kDayMs}));

  sink.reset();
  sink = Start({.keepDays = 1});
  sink->WaitWritten();
  EXPECT_TRUE(StoredReceipts().empty());
}

TEST_F(HistorySinkTest, AFullQueueDropsRowsCountsThemAndSaysSo) {
  Prefill({});
  RawDatabase other(m_file);
  // The writer waits for the lock while the rows pile up.
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE"));
  auto sink = Start({.queueBound = {.count = 100, .bytes = rows::kHistoryQueueBound.bytes},
                     .store = {.busyWait = std::chrono::seconds(30)}});
  for (int n = 0; n < 1000; ++n) sink->OnRow(MakeRow(n, kStartMs + n));
  ASSERT_GT(sink->Dropped(), 0u);
  other.Exec("COMMIT");
  sink->WaitWritten();
  m_posted.RunAll();
  EXPECT_EQ(StoredReceipts().size() + sink->Dropped(), 1000u);
  EXPECT_EQ(m_notes[kNoteTopic], DroppedNote(sink->Dropped()));
  EXPECT_FALSE(sink->Off());
}

// However the file fails, the history says it is off, and rows go on arriving without it.
TEST_F(HistorySinkTest, AnUnusableFileTurnsTheHistoryOffWithANote) {
  struct Case {
    const char* name;
    std::function<void(TempFolder&, const std::string&)> prepare;
    HistorySettings settings;
    StoreStatus status;
  };
  const Case cases[] = {
      {"locked",
       [](TempFolder&, const std::string&) {},
       {.store = {.busyWait = std::chrono::milliseconds(20)}},
       StoreStatus::Locked},
      {"read-only",
       [](TempFolder& folder, const std::string& file) {
         if (!folder.MakeReadOnly(file)) GTEST_SKIP() << "no read-only file here";
       },
       {},
       StoreStatus::ReadOnly},
      {"corrupt",
       [](TempFolder&, const std::string& file) {
         std::ofstream(file, std::ios::binary | std::ios::trunc) << std::string(8192, '\x11');
       },
       {},
       StoreStatus::Corrupt},
      {"full",
       [](TempFolder&, const std::string&) {},
       {.store = {.maxPages = 1}},
       StoreStatus::Full},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::string file = folder.File("h.sqlite");
    { ASSERT_FALSE(HistoryStore::Open(file, Access::Write).error); }
    c.prepare(folder, file);
    if (IsSkipped()) return;
    RawDatabase locker(file);
    if (c.status == StoreStatus::Locked) {
      ASSERT_TRUE(locker.Exec("BEGIN EXCLUSIVE"));
    }
    m_notes.clear();
    HistorySettings settings = c.settings;
    settings.file = file;
    auto sink = Start(settings);
    for (int n = 0; n < 300; ++n) sink->OnRow(MakeRow(n, kStartMs + n));
    sink->WaitWritten();
    m_posted.RunAll();
    EXPECT_TRUE(sink->Off());
    EXPECT_EQ(m_notes[kNoteTopic], OffNote(c.status));
    // Off for good: rows are no longer queued, and nothing waits for a file.
    sink->OnRow(MakeRow(301, kStartMs + 301));
    sink->WaitWritten();
  }
}

}  // namespace
}  // namespace kestrova::history
