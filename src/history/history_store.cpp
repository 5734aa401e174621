#include "history/history_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <utility>

namespace kestrova::history {
namespace {

// "KSTR": marks a database as a Kestrova history, so that --history pointed at some other
// program's database is refused instead of gaining a table.
constexpr int kApplicationId = 0x4B535452;

// The schema, one step per version: step N brings a database at version N-1 to version N. A new
// file runs them all, so every step runs on every fresh database as well as on old ones.
constexpr std::array<std::string_view, HistoryStore::kSchemaVersion> kMigrations{
    // 1: the rows, found by the time they arrived: exports, statistics, retention, the rows shown
    // again at start, and a box's moments, which arrive after its row.
    R"(CREATE TABLE rockets (
         seq INTEGER PRIMARY KEY,
         id TEXT NOT NULL,
         received_ms INTEGER NOT NULL,
         gift_seconds INTEGER,
         time_of_its_own INTEGER NOT NULL,
         gift_box_text TEXT NOT NULL,
         giver TEXT NOT NULL,
         anchor TEXT NOT NULL,
         gift TEXT NOT NULL,
         gift_count TEXT NOT NULL,
         gift_time_text TEXT NOT NULL,
         grab_ends_text TEXT NOT NULL,
         room TEXT NOT NULL,
         gift_id TEXT NOT NULL,
         category TEXT NOT NULL,
         value INTEGER,
         alert INTEGER NOT NULL,
         link INTEGER NOT NULL,
         box_opens INTEGER,
         box_closes INTEGER);
       CREATE INDEX rockets_by_time ON rockets(received_ms);)",
    // 2: whether the rocket carried a gift box. Every row of version 1 did.
    "ALTER TABLE rockets ADD COLUMN gift_box INTEGER NOT NULL DEFAULT 1;",
};

// The columns a row is read from, in StoredRow's order; the last one is the gift-box flag,
// which a version 1 file does not have.
constexpr std::string_view kRowColumns =
    "id, received_ms, gift_seconds, time_of_its_own, gift_box_text, giver, anchor, gift, "
    "gift_count, gift_time_text, grab_ends_text, room, gift_id, category, value, alert, link, "
    "box_opens, box_closes, ";

StoreStatus Classify(int code) {
  switch (code & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return StoreStatus::Ok;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreStatus::Locked;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return StoreStatus::ReadOnly;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreStatus::Corrupt;
    case SQLITE_FULL:
      return StoreStatus::Full;
    case SQLITE_CANTOPEN:
      return StoreStatus::CannotOpen;
    default:
      return StoreStatus::Failed;
  }
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

int Prepare(sqlite3* db, std::string_view sql, Statement& out, unsigned flags = 0) {
  sqlite3_stmt* statement = nullptr;
  const int code =
      sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &statement, nullptr);
  out.reset(statement);
  return code;
}

void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void BindOptional(sqlite3_stmt* statement, int index, const std::optional<std::int64_t>& number) {
  if (number) {
    sqlite3_bind_int64(statement, index, *number);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return {};
  return {reinterpret_cast<const char*>(text),
          static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

std::optional<std::int64_t> ColumnOptional(sqlite3_stmt* statement, int column) {
  if (sqlite3_column_type(statement, column) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(statement, column);
}

StoredRow ReadRow(sqlite3_stmt* statement) {
  StoredRow row;
  int c = 0;
  row.id = ColumnText(statement, c++);
  row.receivedMs = sqlite3_column_int64(statement, c++);
  row.giftSeconds = ColumnOptional(statement, c++);
  row.timeOfItsOwn = sqlite3_column_int(statement, c++) != 0;
  row.giftBoxText = ColumnText(statement, c++);
  row.giver = ColumnText(statement, c++);
  row.anchor = ColumnText(statement, c++);
  row.gift = ColumnText(statement, c++);
  row.count = ColumnText(statement, c++);
  row.giftTimeText = ColumnText(statement, c++);
  row.grabEndsText = ColumnText(statement, c++);
  row.room = ColumnText(statement, c++);
  row.giftId = ColumnText(statement, c++);
  row.category = ColumnText(statement, c++);
  row.value = ColumnOptional(statement, c++);
  row.alert = sqlite3_column_int(statement, c++) != 0;
  row.link = sqlite3_column_int(statement, c++);
  row.boxOpens = ColumnOptional(statement, c++);
  row.boxCloses = ColumnOptional(statement, c++);
  row.giftBox = sqlite3_column_int(statement, c++) != 0;
  return row;
}

// The WHERE clause of a query over the time index; its parameters are bound by BindQuery in the
// same order.
std::string WhereClause(const RowQuery& query) {
  std::string where = " WHERE 1";
  if (query.sinceMs) where += " AND received_ms >= ?";
  if (query.untilMs) where += " AND received_ms < ?";
  if (query.minValue) where += " AND value >= ?";
  return where;
}

int BindQuery(sqlite3_stmt* statement, const RowQuery& query) {
  int index = 0;
  if (query.sinceMs) sqlite3_bind_int64(statement, ++index, *query.sinceMs);
  if (query.untilMs) sqlite3_bind_int64(statement, ++index, *query.untilMs);
  if (query.minValue) sqlite3_bind_int64(statement, ++index, *query.minValue);
  return index;
}

struct Connection {
  Connection() = default;
  ~Connection() {
    if (db != nullptr) sqlite3_close_v2(db);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&&) = delete;
  Connection& operator=(Connection&&) = delete;
  sqlite3* db = nullptr;
  sqlite3* Release() { return std::exchange(db, nullptr); }
};

// One number from a PRAGMA; the SQLite result code on failure.
int PragmaNumber(sqlite3* db, std::string_view sql, std::int64_t& number) {
  Statement statement;
  int code = Prepare(db, sql, statement);
  if (code != SQLITE_OK) return code;
  code = sqlite3_step(statement.get());
  if (code == SQLITE_ROW) {
    number = sqlite3_column_int64(statement.get(), 0);
    return SQLITE_OK;
  }
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

int Exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

struct HistoryStore::Statements {
  Statement insert;
  Statement boxTimes;
  Statement begin;
  Statement commit;
  Statement rollback;
};

HistoryStore::HistoryStore(sqlite3* db, int version, std::size_t mostNamesInMemory)
    : m_db(db),
      m_version(version),
      m_mostNamesInMemory(mostNamesInMemory),
      m_statements(std::make_unique<Statements>()) {}

HistoryStore::~HistoryStore() {
  m_statements.reset();
  sqlite3_close_v2(m_db);
}

StoreError HistoryStore::Fail(int code, const char* doing) const {
  const int extended = sqlite3_extended_errcode(m_db);
  return {Classify(code), std::string(doing) + ": " + sqlite3_errmsg(m_db) + " (SQLite " +
                              std::to_string(extended) + ", " + m_file + ")"};
}

namespace {

StoreError FileError(const std::string& file, StoreStatus status, const std::string& why) {
  return {status, why + " (" + file + ")"};
}

StoreError SqliteError(const std::string& file, sqlite3* db, int code, const char* doing) {
  return FileError(file, Classify(code), std::string(doing) + ": " + sqlite3_errmsg(db));
}

// The schema brought to kSchemaVersion in one transaction; `version` is where it was.
StoreError Migrate(const std::string& file, sqlite3* db, std::int64_t& version) {
  int code = Exec(db, "BEGIN IMMEDIATE");
  if (code != SQLITE_OK) return SqliteError(file, db, code, "migrate");
  // Read again under the write lock: another Kestrova may have migrated meanwhile.
  code = PragmaNumber(db, "PRAGMA user_version", version);
  for (auto step = version; code == SQLITE_OK && step < HistoryStore::kSchemaVersion; ++step) {
    code = Exec(db, std::string(kMigrations[static_cast<std::size_t>(step)]));
  }
  if (code == SQLITE_OK) {
    code = Exec(db, "PRAGMA user_version=" + std::to_string(HistoryStore::kSchemaVersion) +
                        ";PRAGMA application_id=" + std::to_string(kApplicationId) + ";COMMIT");
  }
  if (code != SQLITE_OK) {
    StoreError error = SqliteError(file, db, code, "migrate");
    Exec(db, "ROLLBACK");
    return error;
  }
  version = HistoryStore::kSchemaVersion;
  return {};
}

// A writer's connection: WAL, its durability and checkpoints, the schema up to date.
StoreError SetUpWriter(const std::string& file, sqlite3* db, const StoreSettings& settings,
                       std::int64_t& version) {
  std::int64_t ignored = 0;
  int code = SQLITE_OK;
  if ((code = PragmaNumber(db, "PRAGMA journal_mode=WAL", ignored)) != SQLITE_OK) {
    return SqliteError(file, db, code, "switch to WAL");
  }
  // Checkpoints (and their fsync) every 16 MiB of log rather than every 4, and a page cache that
  // holds the index's working end: a flood costs the writer about a fifth less.
  Exec(db,
       "PRAGMA wal_autocheckpoint=4000; PRAGMA journal_size_limit=16777216; "
       "PRAGMA cache_size=-16000");
  // A killed process keeps every committed row with NORMAL in WAL mode; only a power cut can
  // lose the last transactions, and never the file's consistency.
  if ((code = Exec(db, "PRAGMA synchronous=NORMAL")) != SQLITE_OK) {
    return SqliteError(file, db, code, "set synchronous");
  }
  if (version < HistoryStore::kSchemaVersion) {
    if (StoreError error = Migrate(file, db, version)) return error;
  }
  if (settings.maxPages) Exec(db, "PRAGMA max_page_count=" + std::to_string(*settings.maxPages));
  return {};
}

// The file as an SQLite URI that opens it as it stands, for reading only, without the WAL's
// shared memory: what a history on a read-only file system (a mounted backup, a live medium)
// can still be read through, since its readers cannot make the -shm file.
std::string ImmutableUri(const std::string& file) {
  std::string uri = "file:";
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (const char c : file) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '%' || c == '?' || c == '#' || byte < 0x21 || byte >= 0x7F) {
      uri += '%';
      uri += kHex[byte >> 4];
      uri += kHex[byte & 0xF];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

enum class OpenAs { Usual, Immutable };

StoreError OpenConnection(const std::string& file, Access access, const StoreSettings& settings,
                          Connection& connection, std::int64_t& version,
                          OpenAs as = OpenAs::Usual) {
  if (file.empty()) return FileError(file, StoreStatus::CannotOpen, "no file for the history");
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (access == Access::Write) {
    flags |= SQLITE_OPEN_CREATE;
    const std::filesystem::path folder = std::filesystem::path(file).parent_path();
    std::error_code made;
    if (!folder.empty()) std::filesystem::create_directories(folder, made);
    if (made) {
      const bool readOnly =
          made == std::errc::read_only_file_system || made == std::errc::permission_denied;
      return FileError(file, readOnly ? StoreStatus::ReadOnly : StoreStatus::CannotOpen,
                       "cannot make the folder: " + made.message());
    }
  }
  if (as == OpenAs::Immutable) flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI;
  int code = sqlite3_open_v2(as == OpenAs::Immutable ? ImmutableUri(file).c_str() : file.c_str(),
                             &connection.db, flags, nullptr);
  sqlite3* db = connection.db;
  if (db == nullptr) return FileError(file, StoreStatus::Failed, "out of memory");
  if (code != SQLITE_OK) return SqliteError(file, db, code, "open");
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(settings.busyWait.count()));

  // SQLite opens a file it may not write for reading without a word; a writer must know now.
  if (access == Access::Write && sqlite3_db_readonly(db, "main") == 1) {
    return FileError(file, StoreStatus::ReadOnly, "the file cannot be written");
  }

  std::int64_t applicationId = 0;
  std::int64_t objects = 0;
  if ((code = PragmaNumber(db, "PRAGMA user_version", version)) != SQLITE_OK ||
      (code = PragmaNumber(db, "PRAGMA application_id", applicationId)) != SQLITE_OK ||
      (code = PragmaNumber(db, "SELECT count(*) FROM sqlite_schema", objects)) != SQLITE_OK) {
    return SqliteError(file, db, code, "read the schema");
  }
  if (version > HistoryStore::kSchemaVersion) {
    return FileError(file, StoreStatus::NewerSchema,
                     "schema version " + std::to_string(version) + " is newer than this build's " +
                         std::to_string(HistoryStore::kSchemaVersion));
  }
  const bool fresh = version == 0 && objects == 0;
  if (applicationId != kApplicationId && !(fresh && access == Access::Write)) {
    return FileError(file, StoreStatus::NotHistory, "not a Kestrova history database");
  }
  if (access == Access::Read) {
    Exec(db, "PRAGMA query_only=1");
    return {};
  }

  return SetUpWriter(file, db, settings, version);
}

}  // namespace

HistoryStore::Opened HistoryStore::Open(const std::string& file, Access access,
                                        const StoreSettings& settings) {
  Opened opened;
  Connection connection;
  std::int64_t version = 0;
  opened.error = OpenConnection(file, access, settings, connection, version);
  sqlite3* db = opened.error ? nullptr : connection.Release();
  Connection immutable;
  if (opened.error && access == Access::Read &&
      (opened.error.status == StoreStatus::CannotOpen ||
       opened.error.status == StoreStatus::ReadOnly) &&
      std::filesystem::is_regular_file(file)) {
    // A reader that cannot make the WAL's shared memory beside the file (a read-only file
    // system) reads it as it stands.
    if (!OpenConnection(file, access, settings, immutable, version, OpenAs::Immutable)) {
      opened.error = {};
      db = immutable.Release();
    }
  }
  if (opened.error) return opened;
  // The constructor is private, so make_unique cannot reach it; the store is owned at once.
  // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
  opened.store.reset(new HistoryStore(db, static_cast<int>(version), settings.mostNamesInMemory));
  opened.store->m_file = file;
  return opened;
}

StoreError HistoryStore::WriteOne(const WriteOp& op) {
  Statements& s = *m_statements;
  if (const auto* row = std::get_if<StoredRow>(&op)) {
    if (!s.insert) {
      const int code = Prepare(m_db,
                               "INSERT INTO rockets (id, received_ms, gift_seconds, "
                               "time_of_its_own, gift_box_text, giver, anchor, gift, gift_count, "
                               "gift_time_text, grab_ends_text, room, gift_id, category, value, "
                               "alert, link, box_opens, box_closes, gift_box) VALUES "
                               "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
                               s.insert, SQLITE_PREPARE_PERSISTENT);
      if (code != SQLITE_OK) return Fail(code, "prepare the insert");
    }
    sqlite3_stmt* insert = s.insert.get();
    int i = 0;
    BindText(insert, ++i, row->id);
    sqlite3_bind_int64(insert, ++i, row->receivedMs);
    BindOptional(insert, ++i, row->giftSeconds);
    sqlite3_bind_int(insert, ++i, row->timeOfItsOwn ? 1 : 0);
    BindText(insert, ++i, row->giftBoxText);
    BindText(insert, ++i, row->giver);
    BindText(insert, ++i, row->anchor);
    BindText(insert, ++i, row->gift);
    BindText(insert, ++i, row->count);
    BindText(insert, ++i, row->giftTimeText);
    BindText(insert, ++i, row->grabEndsText);
    BindText(insert, ++i, row->room);
    BindText(insert, ++i, row->giftId);
    BindText(insert, ++i, row->category);
    BindOptional(insert, ++i, row->value);
    sqlite3_bind_int(insert, ++i, row->alert ? 1 : 0);
    sqlite3_bind_int(insert, ++i, row->link);
    BindOptional(insert, ++i, row->boxOpens);
    BindOptional(insert, ++i, row->boxCloses);
    sqlite3_bind_int(insert, ++i, row->giftBox ? 1 : 0);
    const int code = sqlite3_step(insert);
    sqlite3_reset(insert);
    if (code != SQLITE_DONE) return Fail(code, "insert a row");
    return {};
  }
  const auto& times = std::get<BoxTimes>(op);
  if (!s.boxTimes) {
    const int code = Prepare(
        m_db,
        "UPDATE rockets SET box_opens = ?3, box_closes = ?4 WHERE received_ms = ?2 AND id = ?1",
        s.boxTimes, SQLITE_PREPARE_PERSISTENT);
    if (code != SQLITE_OK) return Fail(code, "prepare the update");
  }
  sqlite3_stmt* update = s.boxTimes.get();
  BindText(update, 1, times.id);
  sqlite3_bind_int64(update, 2, times.receivedMs);
  sqlite3_bind_int64(update, 3, times.opens);
  sqlite3_bind_int64(update, 4, times.closes);
  const int code = sqlite3_step(update);
  sqlite3_reset(update);
  if (code != SQLITE_DONE) return Fail(code, "update a row's box");
  return {};
}

StoreError HistoryStore::Write(const std::vector<WriteOp>& ops) {
  if (ops.empty()) return {};
  // IMMEDIATE takes the write lock at the start, so a locked database is met (and waited for)
  // before any work rather than at the commit.
  int code = Exec(m_db, "BEGIN IMMEDIATE");
  if (code != SQLITE_OK) return Fail(code, "begin");
  for (const WriteOp& op : ops) {
    if (StoreError error = WriteOne(op)) {
      Exec(m_db, "ROLLBACK");
      return error;
    }
  }
  code = Exec(m_db, "COMMIT");
  if (code != SQLITE_OK) {
    StoreError error = Fail(code, "commit");
    Exec(m_db, "ROLLBACK");
    return error;
  }
  return {};
}

StoreError HistoryStore::Prune(std::int64_t beforeMs, std::int64_t* removed) {
  // In slices, so that another writer (a second Kestrova on the same file) never waits long.
  constexpr int kSlice = 20000;
  Statement statement;
  int code = Prepare(m_db,
                     "DELETE FROM rockets WHERE seq IN (SELECT seq FROM rockets WHERE "
                     "received_ms < ?1 LIMIT " +
                         std::to_string(kSlice) + ")",
                     statement);
  if (code != SQLITE_OK) return Fail(code, "prepare the retention");
  std::int64_t total = 0;
  for (;;) {
    sqlite3_bind_int64(statement.get(), 1, beforeMs);
    code = sqlite3_step(statement.get());
    sqlite3_reset(statement.get());
    if (code != SQLITE_DONE) return Fail(code, "remove old rows");
    const int changed = sqlite3_changes(m_db);
    total += changed;
    if (changed < kSlice) break;
  }
  if (removed != nullptr) *removed = total;
  return {};
}

StoreError HistoryStore::ReadRows(const RowQuery& query,
                                  const std::function<bool(const StoredRow&)>& each) {
  std::string sql = "SELECT " + std::string(kRowColumns) + (m_version >= 2 ? "gift_box" : "1") +
                    " FROM rockets" + WhereClause(query);
  if (query.newestFirstLimit) {
    sql += " ORDER BY received_ms DESC, seq DESC LIMIT " + std::to_string(*query.newestFirstLimit);
  } else {
    sql += " ORDER BY received_ms, seq";
  }
  Statement statement;
  int code = Prepare(m_db, sql, statement);
  if (code != SQLITE_OK) return Fail(code, "read rows");
  BindQuery(statement.get(), query);
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
    if (!each(ReadRow(statement.get()))) return {};
  }
  if (code != SQLITE_DONE) return Fail(code, "read rows");
  return {};
}

StoreError HistoryStore::ReadRecent(std::int64_t sinceMs, std::int64_t nowSeconds, int limit,
                                    std::vector<StoredRow>& rows) {
  // A box can be held open for a while after its rocket; a day back is far more than any box
  // lasts, and keeps the look on the time index.
  constexpr std::int64_t kBoxesLookBackMs = 24LL * 3600 * 1000;
  const std::string sql = "SELECT " + std::string(kRowColumns) +
                          (m_version >= 2 ? "gift_box" : "1") +
                          " FROM rockets WHERE received_ms >= ?1 AND (received_ms >= ?2 OR "
                          "box_closes > ?3) ORDER BY received_ms DESC, seq DESC LIMIT ?4";
  Statement statement;
  int code = Prepare(m_db, sql, statement);
  if (code != SQLITE_OK) return Fail(code, "read the recent rows");
  sqlite3_bind_int64(statement.get(), 1, sinceMs - kBoxesLookBackMs);
  sqlite3_bind_int64(statement.get(), 2, sinceMs);
  sqlite3_bind_int64(statement.get(), 3, nowSeconds);
  sqlite3_bind_int(statement.get(), 4, limit);
  while ((code = sqlite3_step(statement.get())) == SQLITE_ROW) {
    rows.push_back(ReadRow(statement.get()));
  }
  if (code != SQLITE_DONE) return Fail(code, "read the recent rows");
  return {};
}

namespace {

// The tallies of the names the statistics rank (givers; anchors with their rooms), found by an
// open-addressing table of hashes over the names kept once: a year of rows names tens of
// thousands of rooms and givers, and a node-based map would cost several cache misses per row
// where this costs about two. Each name carries a number of the caller's (`aux`) from the first
// time it is seen.
class NameTallies {
 public:
  struct Named {
    std::string name;
    std::uint32_t aux = 0;
    Tally tally;
  };

  // A year of the platform's rockets names a few tens of thousands of rooms and givers; a file
  // with more than `most` (made up by a hostile server) is ranked by SQLite instead, which sorts
  // on disk, so that the statistics never take more than a few megabytes whatever the file holds.
  explicit NameTallies(std::size_t most) : m_most(most) {}

  // Null once the table holds `most` names and this is another: the table has overflowed, and
  // its counts no longer stand for the whole.
  Tally* At(std::string_view name, std::uint32_t aux = 0) {
    if ((m_named.size() + 1) * 2 > m_slots.size()) Grow();
    const std::uint64_t hash = Hash(name);
    for (std::size_t i = hash & (m_slots.size() - 1);; i = (i + 1) & (m_slots.size() - 1)) {
      Slot& slot = m_slots[i];
      if (slot.index == 0) {
        if (m_named.size() >= m_most) {
          m_overflowed = true;
          return nullptr;
        }
        m_named.push_back({std::string(name), aux, {}});
        slot = {hash, static_cast<std::uint32_t>(m_named.size())};
        return &m_named.back().tally;
      }
      if (slot.hash == hash && m_named[slot.index - 1].name == name) {
        return &m_named[slot.index - 1].tally;
      }
    }
  }
  std::vector<Named>& All() { return m_named; }
  bool Overflowed() const { return m_overflowed; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t index = 0;  // one past the name's place; 0 for a free slot
  };
  static std::uint64_t Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
  void Grow() {
    std::vector<Slot> slots(std::max<std::size_t>(64, m_slots.size() * 2));
    for (const Slot& slot : m_slots) {
      if (slot.index == 0) continue;
      std::size_t i = slot.hash & (slots.size() - 1);
      while (slots[i].index != 0) i = (i + 1) & (slots.size() - 1);
      slots[i] = slot;
    }
    m_slots = std::move(slots);
  }

  std::size_t m_most;
  std::vector<Slot> m_slots;
  std::vector<Named> m_named;
  bool m_overflowed = false;
};

std::string_view ColumnView(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return {text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))};
}

// A row's worth: its gift's value times its count ("宇宙飞船 ×2" is worth two of them). A count
// that is no positive number is one gift, as the list shows a row, and a count past any the
// platform sends is held to a bound, so that no name can overflow a total.
constexpr std::string_view kWorth =
    "coalesce(value * min(1000000, max(1, CAST(gift_count AS INTEGER))), 0)";

void Add(Tally* tally, bool giftBox, std::int64_t value) {
  if (tally == nullptr) return;
  ++tally->rockets;
  tally->giftBoxRockets += giftBox ? 1 : 0;
  tally->value += value;
}

void Add(Tally& tally, bool giftBox, std::int64_t value) {
  ++tally.rockets;
  tally.giftBoxRockets += giftBox ? 1 : 0;
  tally.value += value;
}

// The kTop names with the most rockets, ties by name, as the list of a ranking shows them.
std::vector<NamedTally> Ranked(std::vector<NamedTally> all) {
  const auto before = [](const NamedTally& a, const NamedTally& b) {
    return a.tally.rockets != b.tally.rockets ? a.tally.rockets > b.tally.rockets : a.name < b.name;
  };
  const auto top = std::min<std::size_t>(all.size(), HistoryStats::kTop);
  std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(top), all.end(), before);
  all.resize(top);
  return all;
}

void Merge(Tally& into, const Tally& tally) {
  into.rockets += tally.rockets;
  into.giftBoxRockets += tally.giftBoxRockets;
  into.value += tally.value;
}

using DayGifts = std::map<std::int64_t, std::map<std::string, Tally, std::less<>>>;
using HourGifts = std::map<std::int64_t, std::map<std::string, std::int64_t, std::less<>>>;

template <typename Value>
Value& ByName(std::map<std::string, Value, std::less<>>& byName, std::string_view name) {
  const auto found = byName.find(name);
  return found != byName.end() ? found->second : byName[std::string(name)];
}

// Each day's gifts, the most rockets first, days in order.
void ListDays(const DayGifts& byDay, std::vector<DayGiftTally>& out) {
  for (const auto& [day, gifts] : byDay) {
    const std::size_t first = out.size();
    for (const auto& [gift, tally] : gifts) out.push_back({day, gift, tally});
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
              [](const DayGiftTally& a, const DayGiftTally& b) {
                return a.tally.rockets != b.tally.rockets ? a.tally.rockets > b.tally.rockets
                                                          : a.gift < b.gift;
              });
  }
}

void RankRoomsAndAnchors(std::vector<NameTallies::Named>& roomAnchors, HistoryStats& stats) {
  std::map<std::string_view, Tally> rooms;
  std::vector<NamedTally> anchors;
  anchors.reserve(roomAnchors.size());
  for (const NameTallies::Named& named : roomAnchors) {
    const std::string_view key = named.name;
    const std::string_view room = key.substr(0, named.aux);
    Merge(rooms[room], named.tally);
    // An anchor is named with the room, since two anchors may share a name but not a room.
    anchors.push_back(
        {std::string(key.substr(named.aux)) + " (" + std::string(room) + ")", named.tally});
  }
  std::vector<NamedTally> roomList;
  roomList.reserve(rooms.size());
  for (const auto& [room, tally] : rooms) roomList.push_back({std::string(room), tally});
  stats.topRooms = Ranked(std::move(roomList));
  stats.topAnchors = Ranked(std::move(anchors));
}

std::vector<NamedTally> RankNames(std::vector<NameTallies::Named>& all) {
  std::vector<NamedTally> list;
  list.reserve(all.size());
  for (NameTallies::Named& named : all) list.push_back({std::move(named.name), named.tally});
  return Ranked(std::move(list));
}

}  // namespace

int HistoryStore::RankInSql(const RowQuery& query, std::string_view name,
                            std::vector<NamedTally>& out) {
  const std::string giftBox = m_version >= 2 ? "gift_box" : "1";
  Statement ranked;
  int code = Prepare(m_db,
                     "SELECT " + std::string(name) + " AS who, count(*), sum(" + giftBox +
                         "), sum(" + std::string(kWorth) + ") FROM rockets" + WhereClause(query) +
                         " GROUP BY who ORDER BY count(*) DESC, who LIMIT " +
                         std::to_string(HistoryStats::kTop),
                     ranked);
  if (code != SQLITE_OK) return code;
  BindQuery(ranked.get(), query);
  while ((code = sqlite3_step(ranked.get())) == SQLITE_ROW) {
    out.push_back({ColumnText(ranked.get(), 0),
                   {sqlite3_column_int64(ranked.get(), 1), sqlite3_column_int64(ranked.get(), 2),
                    sqlite3_column_int64(ranked.get(), 3)}});
  }
  return code == SQLITE_DONE ? SQLITE_OK : code;
}

StoreError HistoryStore::ReadStats(const RowQuery& query, HistoryStats& stats,
                                   std::vector<HourGiftCount>* hourly) {
  // One pass over the rows the query selects: every count is gathered from the same read, so
  // that a year of rows costs one read of them and not one per question.
  const std::string giftBox = m_version >= 2 ? "gift_box" : "1";
  Statement statement;
  int code = Prepare(m_db,
                     "SELECT received_ms, gift, room, anchor, giver, " + giftBox + ", " +
                         std::string(kWorth) + " FROM rockets" + WhereClause(query),
                     statement);
  if (code != SQLITE_OK) return Fail(code, "count");
  BindQuery(statement.get(), query);

  stats = {};
  if (hourly != nullptr) hourly->clear();
  // Days and gifts are few: an ordered map each is cheap and keeps them in order.
  DayGifts byDay;
  HourGifts byHour;
  // A room's tally is the sum of its anchors': an anchor is counted with its room, so one look
  // per row serves both rankings. The key is the room, then the anchor; aux is the room's length.
  NameTallies roomAnchors(m_mostNamesInMemory);
  NameTallies givers(m_mostNamesInMemory);
  std::string roomAnchor;
  sqlite3_stmt* const row = statement.get();
  while ((code = sqlite3_step(row)) == SQLITE_ROW) {
    const std::int64_t receivedMs = sqlite3_column_int64(row, 0);
    const std::string_view gift = ColumnView(row, 1);
    const std::string_view room = ColumnView(row, 2);
    const bool box = sqlite3_column_int64(row, 5) != 0;
    const std::int64_t value = sqlite3_column_int64(row, 6);
    Add(ByName(byDay[(receivedMs / 1000 + kListClockOffsetSeconds) / 86400], gift), box, value);
    roomAnchor.assign(room).append(ColumnView(row, 3));
    Add(roomAnchors.At(roomAnchor, static_cast<std::uint32_t>(room.size())), box, value);
    Add(givers.At(ColumnView(row, 4)), box, value);
    Add(stats.total, box, value);
    if (hourly != nullptr) ByName(byHour[receivedMs / 3'600'000], gift) += box ? 1 : 0;
  }
  if (code != SQLITE_DONE) return Fail(code, "count");

  ListDays(byDay, stats.byDayAndGift);
  if (roomAnchors.Overflowed()) {
    if ((code = RankInSql(query, "room", stats.topRooms)) != SQLITE_OK ||
        (code = RankInSql(query, "anchor || ' (' || room || ')'", stats.topAnchors)) != SQLITE_OK) {
      return Fail(code, "rank");
    }
  } else {
    RankRoomsAndAnchors(roomAnchors.All(), stats);
  }
  if (givers.Overflowed()) {
    if ((code = RankInSql(query, "giver", stats.topGivers)) != SQLITE_OK) return Fail(code, "rank");
  } else {
    stats.topGivers = RankNames(givers.All());
  }
  if (hourly != nullptr) {
    for (auto& [hour, gifts] : byHour) {
      for (auto& [gift, count] : gifts) hourly->push_back({hour, gift, count});
    }
  }
  return {};
}

std::string DefaultHistoryFile() {
  constexpr std::string_view kRelative = "kestrova/history.sqlite";
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    return std::string(dataHome) + "/" + std::string(kRelative);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return {};
  return std::string(home) + "/.local/share/" + std::string(kRelative);
}

}  // namespace kestrova::history
