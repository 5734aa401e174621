#pragma once

// What the history's tests share: a temporary folder that goes away with the test, rows made to
// measure, and the GUI thread's queue of posted tasks, run when the test says so.

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "history/history_sink.h"
#include "rows/output_ports.h"
#include "rows/rocket_row.h"
#include "text/code_page.h"

namespace kestrova::history::testing {

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-history-XXXXXX");
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~TempFolder() {
    for (const std::string& file : m_immutable) SetImmutable(file, false);
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  std::string File(const std::string& name) const { return (m_path / name).string(); }

  // The file as the user meets a read-only one: its mode says so, and for root (who ignores the
  // mode) it is made immutable. False when neither could be done here.
  bool MakeReadOnly(const std::string& file) {
    if (::geteuid() != 0) return ::chmod(file.c_str(), 0444) == 0;
    if (!SetImmutable(file, true)) return false;
    m_immutable.push_back(file);
    return true;
  }

 private:
  static bool SetImmutable(const std::string& file, bool on) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path m_path;
  std::vector<std::string> m_immutable;
};

// Tasks the sink hands to the GUI thread; the test's thread is that thread and runs them.
class PostedTasks {
 public:
  rows::Post Port() {
    return [this](std::function<void()> task) {
      const std::lock_guard lock(m_mutex);
      m_tasks.push_back(std::move(task));
    };
  }
  void RunAll() {
    for (;;) {
      std::vector<std::function<void()>> tasks;
      {
        const std::lock_guard lock(m_mutex);
        tasks.swap(m_tasks);
      }
      if (tasks.empty()) return;
      for (auto& task : tasks) task();
    }
  }

 private:
  std::mutex m_mutex;
  std::vector<std::function<void()>> m_tasks;
};

// A row as recognition would make it, received at `receivedMs`; `n` makes its texts its own.
inline rows::RocketRow MakeRow(int n, std::int64_t receivedMs, const std::string& giverUtf8 = {}) {
  using rows::Column;
  rows::RocketRow row;
  const auto cell = [&row](Column column) -> AnsiText& {
    return row.cells[static_cast<std::size_t>(column)];
  };
  cell(Column::GiftBox) = text::Utf8ToGbk("[有礼包]");
  cell(Column::Giver) =
      text::Utf8ToGbk(giverUtf8.empty() ? "送礼者" + std::to_string(n) : giverUtf8);
  cell(Column::Anchor) = text::Utf8ToGbk("主播" + std::to_string(n % 7));
  cell(Column::Gift) = text::Utf8ToGbk(n % 3 == 0 ? "超级火箭" : "火箭");
  cell(Column::Count) = "1";
  cell(Column::GiftTime) = "2017-07-14 10:40:00";
  cell(Column::GrabEnds) = "2017-07-14 10:42:00";
  cell(Column::Room) = std::to_string(100000 + n % 11);
  row.giftSeconds = receivedMs / 1000;
  row.receivedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(receivedMs));
  row.giftId = std::to_string(59 + n % 3);
  row.category = "2";
  row.id = "1_" + std::to_string(receivedMs / 1000) + "_" + std::to_string(n);
  row.value = n % 3 == 0 ? 200000 : 50000;
  row.alert = n % 2 == 0;
  row.link = n % 2;
  return row;
}

// A second connection of the test's own, straight through SQLite's C interface.
class RawDatabase {
 public:
  explicit RawDatabase(const std::string& file) { sqlite3_open(file.c_str(), &m_db); }
  ~RawDatabase() { sqlite3_close_v2(m_db); }
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  bool Exec(const std::string& sql) {
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // The first column of the first row as text; empty when there is none.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW && sqlite3_column_text(statement, 0) != nullptr) {
      result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return result;
  }
  std::int64_t Number(const std::string& sql) { return std::atoll(Text(sql).c_str()); }

 private:
  sqlite3* m_db = nullptr;
};

}  // namespace kestrova::history::testing
