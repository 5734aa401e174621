#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "history/stored_row.h"

struct sqlite3;

// The history file: one SQLite database in WAL mode, so that the program writes while an export
// or the statistics window reads. Its schema carries a version (user_version) and is brought up
// to date by numbered steps when an older file is opened.
namespace kestrova::history {

// Why the history cannot be used, as far as the user can act on it.
enum class StoreStatus {
  Ok,
  CannotOpen,   // no such file where one was expected, a folder that cannot be made, ...
  Locked,       // another program holds the database longer than we wait
  ReadOnly,     // the file or its folder cannot be written
  Corrupt,      // not a database, or a damaged one
  Full,         // the disk, or the size the database may have
  NewerSchema,  // written by a newer Kestrova, whose rows this one cannot read
  NotHistory,   // a database of some other program
  Failed,       // anything else SQLite reports
};

struct StoreError {
  StoreStatus status = StoreStatus::Ok;
  // SQLite's own words and the file, in English, for --verbose and the command line.
  std::string detail = {};

  explicit operator bool() const { return status != StoreStatus::Ok; }
};

enum class Access {
  // Creates the file and its folder when missing, and brings the schema up to date.
  Write,
  // Never creates or changes anything but what WAL readers must (the shared-memory file); an
  // older schema is read as it is where it can be.
  Read,
};

// Knobs for tests: how long a locked database is waited for, and a cap on its size in pages,
// which makes a full database without filling a disk.
struct StoreSettings {
  std::chrono::milliseconds busyWait{5000};
  std::optional<int> maxPages = {};
  // How many names a ranking of the statistics counts in memory before it leaves the ranking
  // to SQLite (see ReadStats).
  std::size_t mostNamesInMemory = std::size_t{1} << 18;
};

// A box's own moments, learnt after its row was stored. The row is found by its id and the moment
// it arrived, which the time index finds at once.
struct BoxTimes {
  std::string id = {};
  std::int64_t receivedMs = 0;
  std::int64_t opens = 0;
  std::int64_t closes = 0;
};

using WriteOp = std::variant<StoredRow, BoxTimes>;

// Which stored rows a reader wants. Times are Unix milliseconds of receipt.
struct RowQuery {
  std::optional<std::int64_t> sinceMs = {};  // inclusive
  std::optional<std::int64_t> untilMs = {};  // exclusive
  std::optional<std::int64_t> minValue = {};
  // Newest first, and at most this many; otherwise oldest first, all of them.
  std::optional<int> newestFirstLimit = {};
};

// One count of the statistics: rockets, the gift-box rockets among them, and their worth in 鱼翅
// where it is known (each row's gift value times its count).
struct Tally {
  std::int64_t rockets = 0;
  std::int64_t giftBoxRockets = 0;
  std::int64_t value = 0;
};

struct DayGiftTally {
  std::int64_t day = 0;  // days since 1970-01-01 on the list's clock (UTC+8)
  std::string gift = {};
  Tally tally = {};
};

struct NamedTally {
  std::string name = {};
  Tally tally = {};
};

struct HistoryStats {
  std::vector<DayGiftTally> byDayAndGift;  // by day, then most rockets first
  std::vector<NamedTally> topRooms;        // most rockets first, at most kTop
  std::vector<NamedTally> topAnchors;
  std::vector<NamedTally> topGivers;
  Tally total;
  static constexpr int kTop = 10;
};

struct HourGiftCount {
  std::int64_t hour = 0;  // hours since the epoch
  std::string gift = {};
  std::int64_t giftBoxRockets = 0;
};

// The days and hours of the statistics are the list's: UTC+8, whatever the machine's zone.
inline constexpr std::int64_t kListClockOffsetSeconds = 8LL * 3600;

// One open database. Not thread-safe: each thread that reads or writes opens its own.
class HistoryStore {
 public:
  // The version this build writes. Opening an older file brings it up to this version.
  static constexpr int kSchemaVersion = 2;

  struct Opened;
  static Opened Open(const std::string& file, Access access, const StoreSettings& settings = {});

  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;
  HistoryStore(HistoryStore&&) = delete;
  HistoryStore& operator=(HistoryStore&&) = delete;

  // Every operation in one transaction: all of them are kept, or none.
  StoreError Write(const std::vector<WriteOp>& ops);
  // Removes the rows received before `beforeMs`; `removed` counts them.
  StoreError Prune(std::int64_t beforeMs, std::int64_t* removed = nullptr);

  // Calls `each` for every row the query selects, in its order, while `each` returns true.
  StoreError ReadRows(const RowQuery& query, const std::function<bool(const StoredRow&)>& each);
  // The rows shown again at start: those received from `sinceMs` on, newest first, at most
  // `limit`, and older ones whose box is still open at `nowSeconds` (by its own closing moment).
  StoreError ReadRecent(std::int64_t sinceMs, std::int64_t nowSeconds, int limit,
                        std::vector<StoredRow>& rows);
  // The statistics of the rows the query selects, in one read of them; with `hourly`, also the
  // gift-box rockets per hour and gift, from the same read. A row's worth is its gift's value
  // times its count.
  StoreError ReadStats(const RowQuery& query, HistoryStats& stats,
                       std::vector<HourGiftCount>* hourly = nullptr);

  int SchemaVersion() const { return m_version; }

 private:
  struct Statements;
  HistoryStore(sqlite3* db, int version, std::size_t mostNamesInMemory);
  StoreError Fail(int code, const char* doing) const;
  // The kTop of `name` (a column or an expression over the columns) by rockets, ranked by
  // SQLite; an SQLite result code.
  int RankInSql(const RowQuery& query, std::string_view name, std::vector<NamedTally>& out);
  StoreError WriteOne(const WriteOp& op);

  sqlite3* m_db;
  int m_version;
  std::size_t m_mostNamesInMemory;
  std::string m_file;
  std::unique_ptr<Statements> m_statements;
};

struct HistoryStore::Opened {
  std::unique_ptr<HistoryStore> store;
  StoreError error;
};

// Where the history lives unless --history says otherwise: $XDG_DATA_HOME/kestrova/
// history.sqlite, or ~/.local/share/kestrova/history.sqlite when XDG_DATA_HOME is unset or not an
// absolute path. Empty when there is no home either.
std::string DefaultHistoryFile();

}  // namespace kestrova::history
