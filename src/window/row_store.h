#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "rows/rocket_row.h"

// The cells of 超级列表框1 and the grab windows of its rows, kept apart from Qt so that their
// cost can be measured on their own.
namespace kestrova::window {

// How much the list keeps. No real name comes near the cell cap, so it only ever cuts texts sent
// to fill memory; the row cap holds a flood of many hours, and past it the oldest rows go first.
inline constexpr int kMaxListRows = 100'000;
inline constexpr int kMaxCellCharacters = 256;

struct ListLimits {
  int rows = kMaxListRows;
  int cellCharacters = kMaxCellCharacters;
};

// A cell longer than its cap keeps its first characters and ends in this, so that the cut shows:
// "…" in code page 936.
inline constexpr std::string_view kCutMark{"\xA1\xAD"};

// The first `characters` characters of a code page 936 text, never splitting one: a byte below
// 0x80 is one character, a lead byte 0x81..0xFE takes one more byte, or three more when the next
// is a digit (GB18030's four-byte form). Anything else, and a lead byte cut off at the end,
// counts as one character of its own.
inline std::string_view FirstCharacters(std::string_view text, int characters);

// Where a row's box stands at a moment. Waiting: the box has a moment of its own to open that
// has not come; Open: it can be grabbed; Closed: it has gone; None: the row has no end moment.
enum class GrabState { None, Waiting, Open, Closed };

// The moments of a row's grab window in Unix seconds; either may be unknown.
struct GrabMoments {
  std::optional<std::int64_t> opens;
  std::optional<std::int64_t> ends;
};

inline GrabState GrabStateAt(const GrabMoments& moments, std::chrono::system_clock::time_point now);

// Whether a grab window that ends at endSeconds (Unix seconds) is still open at now. A row
// without a moment has no window, open or closed.
inline bool GrabWindowOpen(std::optional<std::int64_t> endSeconds,
                           std::chrono::system_clock::time_point now);

// The whole seconds from now until the moment, rounded up so that a moment still ahead never
// reads 0; 0 once it has come or when there is no moment.
inline std::int64_t SecondsUntil(std::optional<std::int64_t> moment,
                                 std::chrono::system_clock::time_point now);
inline std::int64_t GrabSecondsLeft(std::optional<std::int64_t> endSeconds,
                                    std::chrono::system_clock::time_point now) {
  return SecondsUntil(endSeconds, now);
}

// Rows of eight cells of code page 936 text, each with the rocket's id, its grab window and
// whether it alerts. A row is one small heap block holding its cells and its id back to back
// plus their ends, so a typical rocket row costs about 150 bytes. Rows live in a deque: inserting
// at the top, the only insert the program makes, is O(1) whether the list holds ten rows or the
// cap, and index i is still reached in O(1). Once the cap is reached every insert first lets the
// oldest (bottom) row go. Not thread-safe; the window uses it on the GUI thread only.
//
// Every row has a serial number that stays with it while other rows come and go above and below
// it, so that the few rows the grab-window tick follows can be found again in O(1): the top row's
// serial is TopSerial() and each row below has one less. An insert at the top only raises
// TopSerial(); an insert lower down also raises the serials of the rows above it (see
// OpenRows::OnInsert).
class RowStore {
 public:
  explicit RowStore(ListLimits limits = {});

  const ListLimits& Limits() const { return m_limits; }
  int Count() const { return static_cast<int>(m_rows.size()); }
  bool Full() const { return Count() >= m_limits.rows; }

  // An index outside 0..Count() inserts at the end, as the list control does. When the store is
  // full the oldest row goes first. Returns the index the new, empty row received.
  int Insert(int index);
  // Lets the bottom row go; nothing when there is none.
  void DropOldest();

  // Out-of-range rows or columns are ignored, as the list control ignores them. A text longer
  // than the cell cap keeps its first cap - 1 characters and kCutMark.
  void SetCell(int row, int column, std::string_view text);
  // Empty for a row or column that does not exist. The view is valid until the row changes.
  std::string_view Cell(int row, int column) const;

  // The rocket's id (rows::RocketRow::id), kept beside its cells so that a row can be found
  // again when its box tells its moments. Held to the cell cap in bytes.
  void SetId(int row, std::string_view id);
  std::string_view Id(int row) const;
  // The topmost row with this id, or -1. Compares a small hash first, so a miss over the whole
  // store costs a pass over the deque and no text comparisons.
  int Find(std::string_view id) const;

  void SetMoments(int row, const GrabMoments& moments);
  GrabMoments Moments(int row) const;
  std::optional<std::int64_t> GrabEnd(int row) const { return Moments(row).ends; }

  // A muted row is listed but does not alert (the filters said no).
  void SetMuted(int row, bool muted);
  bool Muted(int row) const;

  std::int64_t TopSerial() const { return m_topSerial; }
  std::int64_t SerialOf(int row) const { return m_topSerial - row; }
  // The row with this serial, or -1 once it has gone.
  int IndexOf(std::int64_t serial) const {
    const std::int64_t index = m_topSerial - serial;
    return index >= 0 && index < Count() ? static_cast<int>(index) : -1;
  }

 private:
  // The eight cells, then the id.
  static constexpr int kFields = rows::kColumnCount + 1;
  static constexpr int kIdField = rows::kColumnCount;
  // A plain number with one value set aside keeps a row smaller than an optional would.
  static constexpr std::int64_t kNoMoment = std::numeric_limits<std::int64_t>::min();

  struct Row {
    std::unique_ptr<char[]> bytes;
    std::array<std::uint32_t, kFields> ends{};
    std::uint32_t idHash = 0;
    bool muted = false;
    std::int64_t opens = kNoMoment;
    std::int64_t closes = kNoMoment;
  };

  bool Exists(int row) const { return row >= 0 && row < Count(); }
  static void SetField(Row& target, int field, std::string_view head, std::string_view tail);
  static std::string_view Field(const Row& source, int field);

  ListLimits m_limits;
  std::deque<Row> m_rows;
  std::int64_t m_topSerial = 0;
};

// The rows whose look still changes with time: their box has not opened yet, or is open. A box
// lasts minutes, so this holds a handful of rows however long the list is, and the tick that
// repaints them when a box opens or closes walks these and never the whole list. Rows are held by
// their serial numbers, kept in ascending order, which is top-to-bottom order read backwards;
// whoever inserts into the store reports inserts below the top here. Not thread-safe; GUI thread
// only.
class OpenRows {
 public:
  void Add(std::int64_t serial);
  void Remove(std::int64_t serial);

  // After store.Insert(index): the rows above a lower insert moved up one serial.
  void OnInsert(const RowStore& store, int index);

  // Calls touch(first, last) for each run of adjacent listed rows, top to bottom: those still
  // waiting or open and those that closed since the last tick (they turn grey now). Then forgets
  // the closed rows and those that have left the store. Returns the next moment (Unix seconds)
  // at which a listed row's look changes: a waiting box opens or an open one closes.
  template <typename Touch>
  std::optional<std::int64_t> Tick(const RowStore& store, std::chrono::system_clock::time_point now,
                                   Touch&& touch) {
    std::optional<std::int64_t> next;
    std::size_t kept = m_serials.size();
    int runFirst = -1;
    int runLast = -1;
    // Highest serial first: the topmost row first.
    for (std::size_t i = m_serials.size(); i-- > 0;) {
      const int row = store.IndexOf(m_serials[i]);
      if (row < 0) continue;
      if (row == runLast + 1 && runFirst >= 0) {
        runLast = row;
      } else {
        if (runFirst >= 0) touch(runFirst, runLast);
        runFirst = runLast = row;
      }
      const GrabMoments moments = store.Moments(row);
      const std::optional<std::int64_t> change = NextChange(moments, now);
      if (change) {
        m_serials[--kept] = m_serials[i];
        if (!next || *change < *next) next = change;
      }
    }
    if (runFirst >= 0) touch(runFirst, runLast);
    m_serials.erase(m_serials.begin(), m_serials.begin() + static_cast<std::ptrdiff_t>(kept));
    return next;
  }

  // The moment a row's look next changes: its box's opening while it waits, its end while it is
  // open; nothing once it has closed or when it has no end.
  static std::optional<std::int64_t> NextChange(const GrabMoments& moments,
                                                std::chrono::system_clock::time_point now) {
    switch (GrabStateAt(moments, now)) {
      case GrabState::Waiting:
        return moments.opens;
      case GrabState::Open:
        return moments.ends;
      case GrabState::Closed:
      case GrabState::None:
        return std::nullopt;
    }
    return std::nullopt;
  }

  bool Empty() const { return m_serials.empty(); }
  int Count() const { return static_cast<int>(m_serials.size()); }
  bool Contains(std::int64_t serial) const;

 private:
  std::vector<std::int64_t> m_serials;
};

// The definitions stay in the header: the store builds without Qt, for its benchmark and tests.
namespace row_store_detail {

inline std::uint32_t HashOf(std::string_view text) {
  // FNV-1a: enough to tell ids apart before their texts are compared.
  std::uint32_t hash = 2166136261U;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619U;
  }
  return hash;
}

inline std::int64_t FloorSeconds(std::chrono::system_clock::time_point now) {
  // Whole seconds on both sides: the moments are whole seconds, so now < moment exactly when
  // the second now falls in is before it, and no moment can overflow the clock's finer ticks.
  return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

}  // namespace row_store_detail

inline std::string_view FirstCharacters(std::string_view text, int characters) {
  std::size_t at = 0;
  for (int counted = 0; counted < characters && at < text.size(); ++counted) {
    const auto lead = static_cast<unsigned char>(text[at]);
    std::size_t length = 1;
    if (lead >= 0x81 && lead <= 0xFE && at + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[at + 1]);
      length = (next >= '0' && next <= '9') ? 4 : 2;
    }
    at = std::min(text.size(), at + length);
  }
  return text.substr(0, at);
}

inline GrabState GrabStateAt(const GrabMoments& moments,
                             std::chrono::system_clock::time_point now) {
  if (!moments.ends) return GrabState::None;
  const std::int64_t nowSeconds = row_store_detail::FloorSeconds(now);
  if (moments.opens && nowSeconds < *moments.opens) return GrabState::Waiting;
  return nowSeconds < *moments.ends ? GrabState::Open : GrabState::Closed;
}

inline bool GrabWindowOpen(std::optional<std::int64_t> endSeconds,
                           std::chrono::system_clock::time_point now) {
  return endSeconds && row_store_detail::FloorSeconds(now) < *endSeconds;
}

inline std::int64_t SecondsUntil(std::optional<std::int64_t> moment,
                                 std::chrono::system_clock::time_point now) {
  if (!GrabWindowOpen(moment, now)) return 0;
  // Rounding up the time left is the same as counting from the start of now's second.
  return *moment - row_store_detail::FloorSeconds(now);
}

inline RowStore::RowStore(ListLimits limits) : m_limits(limits) {
  m_limits.rows = std::max(1, m_limits.rows);
  m_limits.cellCharacters = std::max(1, m_limits.cellCharacters);
}

inline int RowStore::Insert(int index) {
  if (Full()) DropOldest();
  const int count = Count();
  if (index < 0 || index > count) index = count;
  if (index == 0) {
    m_rows.emplace_front();
  } else if (index == count) {
    m_rows.emplace_back();
  } else {
    m_rows.emplace(m_rows.begin() + index);
  }
  ++m_topSerial;
  return index;
}

inline void RowStore::DropOldest() {
  if (!m_rows.empty()) m_rows.pop_back();
}

inline void RowStore::SetField(Row& target, int field, std::string_view head,
                               std::string_view tail) {
  const std::uint32_t begin = field == 0 ? 0 : target.ends[field - 1];
  const std::uint32_t end = target.ends[field];
  const std::uint32_t total = target.ends[kFields - 1];
  const std::uint32_t oldLength = end - begin;
  const auto newLength = static_cast<std::uint32_t>(head.size() + tail.size());
  const std::uint32_t newTotal = total - oldLength + newLength;

  std::unique_ptr<char[]> bytes;
  if (newTotal > 0) {
    bytes = std::make_unique_for_overwrite<char[]>(newTotal);
    if (begin > 0) std::memcpy(bytes.get(), target.bytes.get(), begin);
    if (!head.empty()) std::memcpy(bytes.get() + begin, head.data(), head.size());
    if (!tail.empty()) std::memcpy(bytes.get() + begin + head.size(), tail.data(), tail.size());
    if (total > end)
      std::memcpy(bytes.get() + begin + newLength, target.bytes.get() + end, total - end);
  }
  target.bytes = std::move(bytes);
  for (int later = field; later < kFields; ++later) {
    target.ends[later] = target.ends[later] - oldLength + newLength;
  }
}

inline std::string_view RowStore::Field(const Row& source, int field) {
  const std::uint32_t begin = field == 0 ? 0 : source.ends[field - 1];
  const std::uint32_t end = source.ends[field];
  if (end == begin) return {};
  return {source.bytes.get() + begin, end - begin};
}

inline void RowStore::SetCell(int row, int column, std::string_view text) {
  if (!Exists(row) || column < 0 || column >= rows::kColumnCount) return;
  Row& target = m_rows[static_cast<std::size_t>(row)];
  // Every character takes a byte at least: a text no longer in bytes than the cap is whole.
  if (text.size() <= static_cast<std::size_t>(m_limits.cellCharacters) ||
      FirstCharacters(text, m_limits.cellCharacters).size() == text.size()) {
    SetField(target, column, text, {});
  } else {
    SetField(target, column, FirstCharacters(text, m_limits.cellCharacters - 1), kCutMark);
  }
}

inline std::string_view RowStore::Cell(int row, int column) const {
  if (!Exists(row) || column < 0 || column >= rows::kColumnCount) return {};
  return Field(m_rows[static_cast<std::size_t>(row)], column);
}

inline void RowStore::SetId(int row, std::string_view id) {
  if (!Exists(row)) return;
  Row& target = m_rows[static_cast<std::size_t>(row)];
  const std::string_view kept = id.substr(0, static_cast<std::size_t>(m_limits.cellCharacters));
  SetField(target, kIdField, kept, {});
  target.idHash = row_store_detail::HashOf(kept);
}

inline std::string_view RowStore::Id(int row) const {
  if (!Exists(row)) return {};
  return Field(m_rows[static_cast<std::size_t>(row)], kIdField);
}

inline int RowStore::Find(std::string_view id) const {
  if (id.empty()) return -1;
  const std::string_view kept = id.substr(0, static_cast<std::size_t>(m_limits.cellCharacters));
  const std::uint32_t hash = row_store_detail::HashOf(kept);
  for (std::size_t row = 0; row < m_rows.size(); ++row) {
    if (m_rows[row].idHash == hash && Field(m_rows[row], kIdField) == kept) {
      return static_cast<int>(row);
    }
  }
  return -1;
}

inline void RowStore::SetMoments(int row, const GrabMoments& moments) {
  if (!Exists(row)) return;
  Row& target = m_rows[static_cast<std::size_t>(row)];
  target.opens = moments.opens.value_or(kNoMoment);
  target.closes = moments.ends.value_or(kNoMoment);
}

inline GrabMoments RowStore::Moments(int row) const {
  if (!Exists(row)) return {};
  const Row& source = m_rows[static_cast<std::size_t>(row)];
  GrabMoments moments;
  if (source.opens != kNoMoment) moments.opens = source.opens;
  if (source.closes != kNoMoment) moments.ends = source.closes;
  return moments;
}

inline void RowStore::SetMuted(int row, bool muted) {
  if (Exists(row)) m_rows[static_cast<std::size_t>(row)].muted = muted;
}

inline bool RowStore::Muted(int row) const {
  return Exists(row) && m_rows[static_cast<std::size_t>(row)].muted;
}

inline void OpenRows::Add(std::int64_t serial) {
  if (m_serials.empty() || serial > m_serials.back()) {
    m_serials.push_back(serial);
    return;
  }
  const auto at = std::lower_bound(m_serials.begin(), m_serials.end(), serial);
  if (at == m_serials.end() || *at != serial) m_serials.insert(at, serial);
}

inline void OpenRows::Remove(std::int64_t serial) {
  const auto at = std::lower_bound(m_serials.begin(), m_serials.end(), serial);
  if (at != m_serials.end() && *at == serial) m_serials.erase(at);
}

inline bool OpenRows::Contains(std::int64_t serial) const {
  return std::binary_search(m_serials.begin(), m_serials.end(), serial);
}

inline void OpenRows::OnInsert(const RowStore& store, int index) {
  // A top insert changes no serial; a lower one raised those of the rows above it, which held
  // the serials from the new row's up before the insert.
  if (index <= 0) return;
  const std::int64_t firstMoved = store.SerialOf(index);
  for (auto at = std::lower_bound(m_serials.begin(), m_serials.end(), firstMoved);
       at != m_serials.end(); ++at) {
    ++*at;
  }
}

}  // namespace kestrova::window
