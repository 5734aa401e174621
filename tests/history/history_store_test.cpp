// The history file on a real SQLite database in a temporary folder: what goes in comes out, old
// files are brought up to date, a reader works beside a writer, and each way a file can be
// unusable is told apart.
#include "history/history_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "history/history_export.h"
#include "history_fixture.h"

namespace kestrova::history {
namespace {

using testing::MakeRow;
using testing::RawDatabase;
using testing::TempFolder;

constexpr std::int64_t kT = 1'700'000'000'000;  // a receipt moment, Unix ms

std::unique_ptr<HistoryStore> OpenOrFail(const std::string& file, Access access = Access::Write,
                                         const StoreSettings& settings = {}) {
  HistoryStore::Opened opened = HistoryStore::Open(file, access, settings);
  EXPECT_FALSE(opened.error) << opened.error.detail;
  return std::move(opened.store);
}

std::vector<StoredRow> ReadAll(HistoryStore& store, const RowQuery& query = {}) {
  std::vector<StoredRow> rows;
  const StoreError error = store.ReadRows(query, [&rows](const StoredRow& row) {
    rows.push_back(row);
    return true;
  });
  EXPECT_FALSE(error) << error.detail;
  return rows;
}

TEST(HistoryStoreTest, EveryFieldComesBackAsStoredAndAsTheRowItWas) {
  TempFolder folder;
  auto store = OpenOrFail(folder.File("h.sqlite"));
  ASSERT_TRUE(store);

  // Names with characters only the four-byte forms of 936 hold, and every optional both ways.
  rows::RocketRow full = MakeRow(3, kT, "小猫😀𠮷");
  full.boxOpens = 1'700'000'010;
  full.boxCloses = 1'700'000'190;
  rows::RocketRow bare = MakeRow(4, kT + 1);
  bare.giftSeconds.reset();
  bare.timeOfItsOwn = false;
  bare.value.reset();
  bare.giftId.clear();
  const std::vector<StoredRow> written{ToStoredRow(full), ToStoredRow(bare)};
  ASSERT_FALSE(store->Write({written[0], written[1]}));

  const std::vector<StoredRow> read = ReadAll(*store);
  ASSERT_EQ(read, written);
  EXPECT_EQ(read[0].giver, "小猫😀𠮷");
  const rows::RocketRow back = ToRocketRow(read[0]);
  EXPECT_EQ(back.cells, full.cells);
  EXPECT_EQ(back.receivedAt, full.receivedAt);
  EXPECT_EQ(back.id, full.id);
  EXPECT_EQ(back.giftId, full.giftId);
  EXPECT_EQ(back.value, full.value);
  EXPECT_EQ(back.boxCloses, full.boxCloses);
  EXPECT_EQ(back.link, full.link);
  EXPECT_EQ(back.alert, full.alert);
}

TEST(HistoryStoreTest, QueriesSelectByTimeAndWorthAndBoxTimesFollowTheId) {
  TempFolder folder;
  auto store = OpenOrFail(folder.File("h.sqlite"));
  ASSERT_TRUE(store);
  std::vector<WriteOp> ops;
  for (int n = 0; n < 9; ++n) ops.emplace_back(ToStoredRow(MakeRow(n, kT + n * 1000)));
  ops.emplace_back(BoxTimes{ToStoredRow(MakeRow(4, kT + 4000)).id, kT + 4000, 11, 22});
  ASSERT_FALSE(store->Write(ops));

  const auto receipts = [&store](const RowQuery& query) {
    std::vector<std::int64_t> seconds;
    for (const StoredRow& row : ReadAll(*store, query))
      seconds.push_back((row.receivedMs - kT) / 1000);
    return seconds;
  };
  EXPECT_EQ(receipts({.sinceMs = kT + 2000, .untilMs = kT + 5000}),
            (std::vector<std::int64_t>{2, 3, 4}));
  // Rows 0, 3 and 6 are the 200,000 鱼翅 kind.
  EXPECT_EQ(receipts({.minValue = 100000}), (std::vector<std::int64_t>{0, 3, 6}));
  EXPECT_EQ(receipts({.newestFirstLimit = 2}), (std::vector<std::int64_t>{8, 7}));

  const std::vector<StoredRow> boxed =
      ReadAll(*store, {.sinceMs = kT + 4000, .untilMs = kT + 4001});
  ASSERT_EQ(boxed.size(), 1u);
  EXPECT_EQ(boxed[0].boxOpens, 11);
  EXPECT_EQ(boxed[0].boxCloses, 22);
}

// Version 1 as it was shipped: the rows without the gift-box flag.
void WriteVersionOneFile(const std::string& file) {
  RawDatabase db(file);
  ASSERT_TRUE(db.Exec(R"(PRAGMA journal_mode=WAL;
    CREATE TABLE rockets (seq INTEGER PRIMARY KEY, id TEXT NOT NULL, received_ms INTEGER NOT NULL,
      gift_seconds INTEGER, time_of_its_own INTEGER NOT NULL, gift_box_text TEXT NOT NULL,
      giver TEXT NOT NULL, anchor TEXT NOT NULL, gift TEXT NOT NULL, gift_count TEXT NOT NULL,
      gift_time_text TEXT NOT NULL, grab_ends_text TEXT NOT NULL, room TEXT NOT NULL,
      gift_id TEXT NOT NULL, category TEXT NOT NULL, value INTEGER, alert INTEGER NOT NULL,
      link INTEGER NOT NULL, box_opens INTEGER, box_closes INTEGER);
    CREATE INDEX rockets_by_time ON rockets(received_ms);
    INSERT INTO rockets VALUES (1, 'b1', 1700000000000, 1700000000, 1, '[有礼包]', '老用户', '主播',
      '火箭', '1', '2023-11-15 06:13:20', '2023-11-15 06:15:20', '5189167', '59', '2', 50000, 1,
      0, NULL, NULL);
    PRAGMA user_version=1;
    PRAGMA application_id=1263752274;)"));
}

TEST(HistoryStoreTest, AVersionOneFileIsReadAsItIsAndBroughtUpToDateByAWriter) {
  TempFolder folder;
  const std::string file = folder.File("old.sqlite");
  WriteVersionOneFile(file);

  // An export reads the old file without changing it.
  {
    auto reader = OpenOrFail(file, Access::Read);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->SchemaVersion(), 1);
    const std::vector<StoredRow> rows = ReadAll(*reader);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].giver, "老用户");
    EXPECT_TRUE(rows[0].giftBox);
  }
  EXPECT_EQ(RawDatabase(file).Number("PRAGMA user_version"), 1);

  auto store = OpenOrFail(file);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->SchemaVersion(), HistoryStore::kSchemaVersion);
  ASSERT_FALSE(store->Write({ToStoredRow(MakeRow(1, kT + 1000))}));
  const std::vector<StoredRow> rows = ReadAll(*store);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].giver, "老用户");
  EXPECT_TRUE(rows[0].giftBox);
  EXPECT_EQ(rows[0].value, 50000);
  store.reset();
  RawDatabase raw(file);
  EXPECT_EQ(raw.Number("PRAGMA user_version"), HistoryStore::kSchemaVersion);
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
}

TEST(HistoryStoreTest, AReaderSeesCommittedRowsWhileAWriterHoldsItsTransaction) {
  TempFolder folder;
  const std::string file = folder.File("h.sqlite");
  auto writer = OpenOrFail(file);
  ASSERT_TRUE(writer);
  ASSERT_FALSE(writer->Write({ToStoredRow(MakeRow(1, kT))}));
  RawDatabase other(file);
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE; DELETE FROM rockets;"));
  auto reader = OpenOrFail(file, Access::Read, {.busyWait = std::chrono::milliseconds(0)});
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadAll(*reader).size(), 1u);
  other.Exec("ROLLBACK");
}

TEST(HistoryStoreTest, RetentionRemovesOnlyRowsReceivedBeforeTheCutoff) {
  TempFolder folder;
  auto store = OpenOrFail(folder.File("h.sqlite"));
  ASSERT_TRUE(store);
  std::vector<WriteOp> ops;
  // More than one slice of the retention's deletes.
  for (int n = 0; n < 45000; ++n) ops.emplace_back(ToStoredRow(MakeRow(n, kT + n)));
  ASSERT_FALSE(store->Write(ops));
  std::int64_t removed = 0;
  ASSERT_FALSE(store->Prune(kT + 44990, &removed));
  EXPECT_EQ(removed, 44990);
  const std::vector<StoredRow> left = ReadAll(*store);
  ASSERT_EQ(left.size(), 10u);
  EXPECT_EQ(left.front().receivedMs, kT + 44990);
}

TEST(HistoryStoreTest, StatisticsCountByDayAndGiftAndRankRoomsAnchorsAndGivers) {
  TempFolder folder;
  auto store = OpenOrFail(folder.File("h.sqlite"));
  ASSERT_TRUE(store);
  // 2023-11-14 23:59:59 and 2023-11-15 00:00:00 on the list's clock (UTC+8) fall on two days.
  constexpr std::int64_t kMidnight = 1'699'977'600'000;
  std::vector<WriteOp> ops;
  StoredRow a = ToStoredRow(MakeRow(3, kMidnight - 1000));  // 超级火箭, 200000
  StoredRow b = ToStoredRow(MakeRow(1, kMidnight));         // 火箭, 50000
  StoredRow c = ToStoredRow(MakeRow(6, kMidnight + 5000));  // 超级火箭, 200000
  StoredRow d = ToStoredRow(MakeRow(2, kMidnight + 6000));  // 火箭, no worth known
  d.value.reset();
  c.room = b.room;
  // A row's worth is its gift's times its count; a count that is no number is one gift.
  c.count = "2";
  a.count = "x";
  for (const StoredRow& row : {a, b, c, d}) ops.emplace_back(row);
  ASSERT_FALSE(store->Write(ops));

  HistoryStats stats;
  ASSERT_FALSE(store->ReadStats({}, stats));
  ASSERT_EQ(stats.byDayAndGift.size(), 3u);
  EXPECT_EQ(DayText(stats.byDayAndGift[0].day), "2023-11-14");
  EXPECT_EQ(stats.byDayAndGift[0].gift, "超级火箭");
  EXPECT_EQ(stats.byDayAndGift[1].gift, "火箭");
  EXPECT_EQ(stats.byDayAndGift[1].tally.rockets, 2);
  EXPECT_EQ(stats.byDayAndGift[1].tally.giftBoxRockets, 2);
  EXPECT_EQ(stats.byDayAndGift[1].tally.value, 50000);
  EXPECT_EQ(stats.total.rockets, 4);
  EXPECT_EQ(stats.total.value, 650000);
  EXPECT_EQ(stats.byDayAndGift[2].gift, "超级火箭");
  EXPECT_EQ(stats.byDayAndGift[2].tally.value, 400000);
  ASSERT_FALSE(stats.topRooms.empty());
  EXPECT_EQ(stats.topRooms[0].name, b.room);
  EXPECT_EQ(stats.topRooms[0].tally.rockets, 2);
  EXPECT_EQ(stats.topGivers.size(), 4u);
  EXPECT_EQ(stats.topAnchors[0].name.find("主播"), 0u);

  std::vector<HourGiftCount> hourly;
  HistoryStats since;
  ASSERT_FALSE(store->ReadStats({.sinceMs = kMidnight}, since, &hourly));
  EXPECT_EQ(since.total.rockets, 3);
  ASSERT_EQ(hourly.size(), 2u);
  EXPECT_EQ(hourly[0].hour, kMidnight / 3'600'000);
  EXPECT_EQ(hourly[0].giftBoxRockets + hourly[1].giftBoxRockets, 3);
}

// A file that names more rooms or givers than the statistics count in memory is ranked by
// SQLite instead: the same rankings, the same totals, ties and all.
TEST(HistoryStoreTest, RankingsPastTheMemoryBoundComeOutTheSame) {
  TempFolder folder;
  const std::string file = folder.File("h.sqlite");
  {
    auto store = OpenOrFail(file);
    ASSERT_TRUE(store);
    std::vector<WriteOp> ops;
    for (int n = 0; n < 200; ++n) {
      StoredRow row = ToStoredRow(MakeRow(n, kT + n * 1000));
      row.count = n % 5 == 0 ? "3" : "1";
      ops.emplace_back(row);
    }
    ASSERT_FALSE(store->Write(ops));
  }
  const auto statsWith = [&file](std::size_t most) {
    HistoryStats stats;
    auto store = OpenOrFail(file, Access::Read, {.mostNamesInMemory = most});
    EXPECT_FALSE(store->ReadStats({.sinceMs = kT + 10'000}, stats));
    return stats;
  };
  const HistoryStats inMemory = statsWith(1000);
  const HistoryStats inSql = statsWith(4);
  const auto names = [](const std::vector<NamedTally>& ranked) {
    std::vector<std::string> out;
    for (const NamedTally& named : ranked) {
      out.push_back(named.name + " " + std::to_string(named.tally.rockets) + " " +
                    std::to_string(named.tally.giftBoxRockets) + " " +
                    std::to_string(named.tally.value));
    }
    return out;
  };
  ASSERT_EQ(inMemory.topRooms.size(), 10u);
  EXPECT_EQ(names(inSql.topRooms), names(inMemory.topRooms));
  EXPECT_EQ(names(inSql.topAnchors), names(inMemory.topAnchors));
  EXPECT_EQ(names(inSql.topGivers), names(inMemory.topGivers));
  EXPECT_EQ(inSql.total.value, inMemory.total.value);
  EXPECT_EQ(inMemory.total.rockets, 190);
}

// Each way a file can be unusable, named as the user can act on it.
TEST(HistoryStoreTest, UnusableFilesAreToldApart) {
  TempFolder folder;
  const auto write = [](const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  };
  const auto validWithRows = [&folder](const std::string& name) {
    const std::string file = folder.File(name);
    auto store = OpenOrFail(file);
    std::vector<WriteOp> ops;
    for (int n = 0; n < 300; ++n) ops.emplace_back(ToStoredRow(MakeRow(n, kT + n)));
    EXPECT_FALSE(store->Write(ops));
    return file;
  };

  struct Case {
    const char* name;
    std::function<std::string()> make;  // the file, ready to open
    StoreStatus open;                   // what opening it says
    StoreStatus write;                  // what writing to it says, once open
    StoreSettings settings = {};
  };
  const Case cases[] = {
      {"text file",
       [&] {
         const std::string f = folder.File("text.sqlite");
         write(f, std::string(8192, 'x'));
         return f;
       },
       StoreStatus::Corrupt, StoreStatus::Ok},
      {"damaged table",
       [&] {
         const std::string f = validWithRows("damaged.sqlite");
         // The pages after the schema's: the table's and the indexes' first ones.
         std::fstream bytes(f, std::ios::in | std::ios::out | std::ios::binary);
         bytes.seekp(4096);
         const std::string garbage(4096 * 3, '\xA5');
         bytes.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
         return f;
       },
       StoreStatus::Ok, StoreStatus::Corrupt},
      {"newer schema",
       [&] {
         const std::string f = validWithRows("newer.sqlite");
         RawDatabase(f).Exec("PRAGMA user_version=99");
         return f;
       },
       StoreStatus::NewerSchema, StoreStatus::Ok},
      {"another program's database",
       [&] {
         const std::string f = folder.File("notes.sqlite");
         RawDatabase(f).Exec("CREATE TABLE notes(text)");
         return f;
       },
       StoreStatus::NotHistory, StoreStatus::Ok},
      {"folder is a file",
       [&] {
         write(folder.File("plain"), "x");
         return folder.File("plain/h.sqlite");
       },
       StoreStatus::CannotOpen, StoreStatus::Ok},
      {"full",
       [&] { return folder.File("full.sqlite"); },
       StoreStatus::Ok,
       StoreStatus::Full,
       {.maxPages = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.make();
    HistoryStore::Opened opened = HistoryStore::Open(file, Access::Write, c.settings);
    EXPECT_EQ(opened.error.status, c.open) << opened.error.detail;
    if (!opened.store) continue;
    std::vector<WriteOp> ops;
    for (int n = 0; n < 300; ++n) ops.emplace_back(ToStoredRow(MakeRow(n, kT + 1000 + n)));
    const StoreError error = opened.store->Write(ops);
    EXPECT_EQ(error.status, c.write) << error.detail;
  }
}

TEST(HistoryStoreTest, ALockedOrReadOnlyFileIsSaidSo) {
  TempFolder folder;
  const std::string file = folder.File("h.sqlite");
  { ASSERT_TRUE(OpenOrFail(file)); }
  {
    RawDatabase other(file);
    ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE; DELETE FROM rockets;"));
    auto store = OpenOrFail(file, Access::Write, {.busyWait = std::chrono::milliseconds(20)});
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Write({ToStoredRow(MakeRow(1, kT))}).status, StoreStatus::Locked);
  }
  if (!folder.MakeReadOnly(file)) GTEST_SKIP() << "no way to make a file read-only here";
  EXPECT_EQ(HistoryStore::Open(file, Access::Write).error.status, StoreStatus::ReadOnly);
  EXPECT_FALSE(HistoryStore::Open(file, Access::Read).error);
}

// A history where its readers cannot make the WAL's shared memory (a read-only file system; here
// the place of the -shm file is taken, which even root cannot write through) is still read, as it
// stands.
TEST(HistoryStoreTest, AHistoryWhoseSharedMemoryCannotBeMadeIsStillRead) {
  TempFolder folder;
  const std::string file = folder.File("h.sqlite");
  {
    auto store = OpenOrFail(file);
    ASSERT_TRUE(store);
    ASSERT_FALSE(store->Write({ToStoredRow(MakeRow(1, kT)), ToStoredRow(MakeRow(2, kT + 1))}));
  }
  ASSERT_TRUE(std::filesystem::create_directory(file + "-shm"));
  HistoryStore::Opened reader = HistoryStore::Open(file, Access::Read);
  ASSERT_FALSE(reader.error) << reader.error.detail;
  EXPECT_EQ(ReadAll(*reader.store).size(), 2u);
  HistoryStats stats;
  EXPECT_FALSE(reader.store->ReadStats({}, stats));
  EXPECT_EQ(stats.total.rockets, 2);
}

}  // namespace
}  // namespace kestrova::history
