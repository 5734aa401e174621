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

#include "rockets/rocket_row.h"

// The cells of 超级列表框1 and the grab windows of its rows, kept apart from Qt so that their
// cost can be measured on their own.
namespace kestrova::window {

// Whether a grab window that ends at endSeconds (Unix seconds) is still open at now. A row
// without a moment has no window, open or closed.
inline bool GrabWindowOpen(std::optional<std::int64_t> endSeconds,
                           std::chrono::system_clock::time_point now) {
  // Whole seconds on both sides: the end is a whole second, so now < end exactly when the
  // second now falls in is before it, and no moment can overflow the clock's finer ticks.
  const auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  return endSeconds && nowSeconds < *endSeconds;
}

// The seconds still left to grab, rounded up so that an open window never reads 0; 0 once it
// has closed or when there is no window.
inline std::int64_t GrabSecondsLeft(std::optional<std::int64_t> endSeconds,
                                    std::chrono::system_clock::time_point now) {
  if (!GrabWindowOpen(endSeconds, now)) return 0;
  // Rounding up the time left is the same as counting from the start of now's second.
  return *endSeconds - std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

// Rows of eight cells of code page 936 text. A row is one small heap block holding all its
// cells back to back plus the cell ends, so a typical rocket row costs about 150 bytes. Rows
// live in a deque: inserting at the top, the only insert the program makes, is O(1) whether the
// list holds ten rows or a million, and index i is still reached in O(1). Not thread-safe; the
// window uses it on the GUI thread only.
class RowStore {
 public:
  // An index outside 0..Count() inserts at the end, as the list control does. Returns the index
  // the new, empty row received.
  int Insert(int index) {
    const int count = Count();
    if (index < 0 || index > count) index = count;
    if (index == 0) {
      m_rows.emplace_front();
    } else if (index == count) {
      m_rows.emplace_back();
    } else {
      m_rows.emplace(m_rows.begin() + index);
    }
    return index;
  }

  // Out-of-range rows or columns are ignored, as the list control ignores them.
  void SetCell(int row, int column, std::string_view text) {
    if (row < 0 || row >= Count() || column < 0 || column >= rockets::kColumnCount) return;
    Row& target = m_rows[static_cast<std::size_t>(row)];
    const std::uint32_t begin = column == 0 ? 0 : target.ends[column - 1];
    const std::uint32_t end = target.ends[column];
    const std::uint32_t total = target.ends[rockets::kColumnCount - 1];
    const std::uint32_t oldLength = end - begin;
    const auto newLength = static_cast<std::uint32_t>(text.size());
    const std::uint32_t newTotal = total - oldLength + newLength;

    std::unique_ptr<char[]> bytes;
    if (newTotal > 0) {
      bytes = std::make_unique_for_overwrite<char[]>(newTotal);
      if (begin > 0) std::memcpy(bytes.get(), target.bytes.get(), begin);
      if (newLength > 0) std::memcpy(bytes.get() + begin, text.data(), newLength);
      if (total > end)
        std::memcpy(bytes.get() + begin + newLength, target.bytes.get() + end, total - end);
    }
    target.bytes = std::move(bytes);
    for (int later = column; later < rockets::kColumnCount; ++later) {
      target.ends[later] = target.ends[later] - oldLength + newLength;
    }
  }

  // Empty for a row or column that does not exist. The view is valid until the row changes.
  std::string_view Cell(int row, int column) const {
    if (row < 0 || row >= Count() || column < 0 || column >= rockets::kColumnCount) return {};
    const Row& source = m_rows[static_cast<std::size_t>(row)];
    const std::uint32_t begin = column == 0 ? 0 : source.ends[column - 1];
    const std::uint32_t end = source.ends[column];
    if (end == begin) return {};
    return {source.bytes.get() + begin, end - begin};
  }

  int Count() const { return static_cast<int>(m_rows.size()); }

  // The end of the row's grab window in Unix seconds, kept as a number beside the cells: the
  // end cell's text is only a display (12-hour clocks lose the half of the day). Nothing for a
  // row that does not exist or whose gift time stood for no moment.
  void SetGrabEnd(int row, std::optional<std::int64_t> endSeconds) {
    if (row < 0 || row >= Count()) return;
    m_rows[static_cast<std::size_t>(row)].grabEnd = endSeconds.value_or(kNoMoment);
  }
  std::optional<std::int64_t> GrabEnd(int row) const {
    if (row < 0 || row >= Count()) return std::nullopt;
    const std::int64_t end = m_rows[static_cast<std::size_t>(row)].grabEnd;
    if (end == kNoMoment) return std::nullopt;
    return end;
  }

 private:
  // A plain number with one value set aside keeps a row 8 bytes smaller than an optional would.
  static constexpr std::int64_t kNoMoment = std::numeric_limits<std::int64_t>::min();

  struct Row {
    std::unique_ptr<char[]> bytes;
    std::array<std::uint32_t, rockets::kColumnCount> ends{};
    std::int64_t grabEnd = kNoMoment;
  };
  std::deque<Row> m_rows;
};

// The rows whose grab window was still open at the last look. A box lasts two minutes, so this
// holds a handful of rows however long the list grows, and the one-second tick walks these and
// never the whole list. Indices follow the rows: whoever inserts into the store reports the
// insert here. Not thread-safe; GUI thread only.
class OpenRows {
 public:
  void Add(int row) {
    if (!Contains(row)) m_rows.push_back(row);
  }
  void Remove(int row) { std::erase(m_rows, row); }

  // A row inserted at index pushes the rows at or below it one down.
  void OnInsert(int index) {
    for (int& row : m_rows) {
      if (row >= index) ++row;
    }
  }

  // Calls touch(row) for every listed row, those still open (their countdown moved) and those
  // that closed since the last tick (they turn grey now), then forgets the closed ones.
  template <typename Touch>
  void Tick(const RowStore& store, std::chrono::system_clock::time_point now, Touch&& touch) {
    std::size_t kept = 0;
    for (const int row : m_rows) {
      touch(row);
      if (GrabWindowOpen(store.GrabEnd(row), now)) m_rows[kept++] = row;
    }
    m_rows.resize(kept);
  }

  bool Empty() const { return m_rows.empty(); }
  int Count() const { return static_cast<int>(m_rows.size()); }
  bool Contains(int row) const {
    return std::find(m_rows.begin(), m_rows.end(), row) != m_rows.end();
  }

 private:
  std::vector<int> m_rows;
};

}  // namespace kestrova::window
