#include "window/row_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrova::window {
namespace {

TEST(RowStoreTest, TopInsertsPushRowsDownAndCellsStayApart) {
  RowStore rows;
  EXPECT_EQ(rows.Insert(0), 0);
  rows.SetCell(0, 7, "111");
  rows.SetCell(0, 0, "[mark]");
  rows.SetCell(0, 3, "gift");
  EXPECT_EQ(rows.Insert(0), 0);
  rows.SetCell(0, 7, "222");
  ASSERT_EQ(rows.Count(), 2);
  EXPECT_EQ(rows.Cell(0, 7), "222");
  EXPECT_EQ(rows.Cell(1, 7), "111");
  EXPECT_EQ(rows.Cell(1, 0), "[mark]");
  EXPECT_EQ(rows.Cell(1, 3), "gift");
  EXPECT_EQ(rows.Cell(1, 1), "");
  EXPECT_EQ(rows.Cell(0, 0), "");
}

// Every other test sets a cap of its own; this one holds the shipped list to the newest 100,000
// rows, which the README promises and which keeps a day of floods within memory.
TEST(RowStoreTest, TheShippedListKeepsTheNewestHundredThousandRows) {
  RowStore rows;
  for (int n = 0; n <= 100'000; ++n) rows.SetCell(rows.Insert(0), 7, std::to_string(n));
  ASSERT_EQ(rows.Count(), 100'000);
  EXPECT_EQ(rows.Cell(0, 7), "100000");
  EXPECT_EQ(rows.Cell(99'999, 7), "1");
}

TEST(RowStoreTest, RewritingACellKeepsItsNeighbours) {
  RowStore rows;
  rows.Insert(0);
  for (int column = 0; column < rows::kColumnCount; ++column) {
    rows.SetCell(
        0, column,
        std::string(static_cast<std::size_t>(column + 1), static_cast<char>('a' + column)));
  }
  rows.SetCell(0, 4, "longer than before");
  rows.SetCell(0, 2, "");
  EXPECT_EQ(rows.Cell(0, 1), "bb");
  EXPECT_EQ(rows.Cell(0, 2), "");
  EXPECT_EQ(rows.Cell(0, 3), "dddd");
  EXPECT_EQ(rows.Cell(0, 4), "longer than before");
  EXPECT_EQ(rows.Cell(0, 7), "hhhhhhhh");
  // Bytes of code page 936, including zero bytes, are kept as they are.
  rows.SetCell(0, 0, std::string("\xBB\xF0\0\xBC\xFD", 5));
  EXPECT_EQ(rows.Cell(0, 0), std::string_view("\xBB\xF0\0\xBC\xFD", 5));
}

TEST(RowStoreTest, OutOfRangeIsHarmless) {
  RowStore rows;
  EXPECT_EQ(rows.Insert(5), 0);   // past the end: at the end
  EXPECT_EQ(rows.Insert(-1), 1);  // negative: at the end
  EXPECT_EQ(rows.Insert(1), 1);   // in the middle
  rows.SetCell(3, 0, "x");
  rows.SetCell(0, 8, "x");
  rows.SetCell(-1, 0, "x");
  EXPECT_EQ(rows.Cell(3, 0), "");
  EXPECT_EQ(rows.Cell(0, -1), "");
  EXPECT_EQ(rows.Count(), 3);
}

TEST(RowStoreTest, MomentsIdsAndFlagsMoveWithTheirRows) {
  RowStore rows;
  rows.Insert(0);
  rows.SetMoments(0, {.opens = 1'800'000'030, .ends = 1'800'000'120});
  rows.SetId(0, "bid-1");
  rows.SetMuted(0, true);
  rows.Insert(0);  // no moment, no id
  rows.Insert(1);
  rows.SetMoments(1, {.opens = std::nullopt, .ends = 0});
  rows.SetId(1, "bid-2");
  EXPECT_EQ(rows.GrabEnd(0), std::nullopt);
  EXPECT_EQ(rows.GrabEnd(1), 0);
  EXPECT_EQ(rows.Moments(1).opens, std::nullopt);
  EXPECT_EQ(rows.GrabEnd(2), 1'800'000'120);
  EXPECT_EQ(rows.Moments(2).opens, 1'800'000'030);
  EXPECT_TRUE(rows.Muted(2));
  EXPECT_FALSE(rows.Muted(1));
  // The id sits beside the cells without touching them.
  rows.SetCell(2, 7, "123456");
  EXPECT_EQ(rows.Id(2), "bid-1");
  EXPECT_EQ(rows.Cell(2, 7), "123456");
  EXPECT_EQ(rows.Find("bid-1"), 2);
  EXPECT_EQ(rows.Find("bid-2"), 1);
  EXPECT_EQ(rows.Find("bid-3"), -1);
  EXPECT_EQ(rows.Find(""), -1);  // rows without an id are never found
  rows.SetMoments(2, {});
  EXPECT_EQ(rows.GrabEnd(2), std::nullopt);
  rows.SetMoments(3, {.opens = 1, .ends = 5});
  EXPECT_EQ(rows.GrabEnd(3), std::nullopt);
  EXPECT_EQ(rows.GrabEnd(-1), std::nullopt);
}

// A name sent to fill memory is cut to the cap, and the cut never splits a character: two-byte
// and GB18030 four-byte characters of code page 936 stay whole, and the cut shows as "…".
TEST(RowStoreTest, CellsAreCutAtTheCapWithoutSplittingACharacter) {
  RowStore rows({.rows = 10, .cellCharacters = 4});
  rows.Insert(0);
  const std::string twoByte = "\xD0\xA1";           // 小
  const std::string fourByte = "\x95\x32\x82\x36";  // a character 936 lacks, as GB18030 writes it
  struct Case {
    std::string text;
    std::string kept;
  };
  for (const Case& c : {
           Case{"abcd", "abcd"},  // exactly the cap: whole
           Case{"abcde", "abc\xA1\xAD"},
           Case{twoByte + twoByte + twoByte + twoByte, twoByte + twoByte + twoByte + twoByte},
           Case{twoByte + "a" + fourByte + twoByte + "b", twoByte + "a" + fourByte + "\xA1\xAD"},
           Case{"ab" + fourByte + fourByte, "ab" + fourByte + fourByte},
           Case{"abc" + fourByte + "d", "abc\xA1\xAD"},
           // A lead byte cut off at the end is a character of its own.
           Case{"abc\xD0", "abc\xD0"},
           Case{std::string(100 * 1024, 'x'), "xxx\xA1\xAD"},
       }) {
    rows.SetCell(0, 1, c.text);
    EXPECT_EQ(rows.Cell(0, 1), c.kept) << c.text.substr(0, 16);
  }
}

// Past the row cap the oldest rows go first, one per insert, and serials keep naming the rows
// that stay.
TEST(RowStoreTest, TheOldestRowsGoPastTheCapAndSerialsFollowTheRows) {
  RowStore rows({.rows = 3, .cellCharacters = 256});
  std::vector<std::int64_t> serials;
  for (const char* room : {"1", "2", "3", "4", "5"}) {
    rows.SetCell(rows.Insert(0), 7, room);
    serials.push_back(rows.SerialOf(0));
  }
  ASSERT_EQ(rows.Count(), 3);
  EXPECT_EQ(rows.Cell(0, 7), "5");
  EXPECT_EQ(rows.Cell(2, 7), "3");
  EXPECT_EQ(rows.IndexOf(serials[4]), 0);
  EXPECT_EQ(rows.IndexOf(serials[2]), 2);
  EXPECT_EQ(rows.IndexOf(serials[1]), -1);  // gone
  // An insert at the end of a full store lets the bottom row go first and keeps the new one.
  EXPECT_EQ(rows.Insert(3), 2);
  EXPECT_EQ(rows.Cell(1, 7), "4");
  EXPECT_EQ(rows.Cell(2, 7), "");
  // An insert in the middle raises the serials above it.
  const std::int64_t top = rows.SerialOf(0);
  EXPECT_EQ(rows.Insert(1), 1);
  EXPECT_EQ(rows.SerialOf(0), top + 1);
  EXPECT_EQ(rows.Cell(0, 7), "5");
}

std::chrono::system_clock::time_point At(std::int64_t seconds, int milliseconds = 0) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) +
                                               std::chrono::milliseconds(milliseconds));
}

TEST(GrabWindowOpenTest, OpenBeforeTheEndSecondWithTheSecondsLeftRoundedUp) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::optional<std::int64_t> end;
    std::chrono::system_clock::time_point now;
    bool open;
    std::int64_t left;
  };
  for (const Case& c : {
           Case{1000, At(880), true, 120},
           Case{1000, At(880, 1), true, 120},
           Case{1000, At(999, 999), true, 1},
           Case{1000, At(1000), false, 0},
           Case{1000, At(5000), false, 0},
           Case{std::nullopt, At(0), false, 0},
           // Moments far beyond what the clock's ticks can hold neither overflow nor close.
           Case{kMax, At(1'800'000'000), true, kMax - 1'800'000'000},
           Case{-kMax, At(1'800'000'000), false, 0},
           // Before 1970 the second still starts at its floor.
           Case{-10, At(-11, 500), true, 1},
       }) {
    EXPECT_EQ(GrabWindowOpen(c.end, c.now), c.open) << c.end.value_or(-1);
    EXPECT_EQ(GrabSecondsLeft(c.end, c.now), c.left) << c.end.value_or(-1);
  }
}

// The box's own opening moment, when known, comes first: before it the box waits.
TEST(GrabStateTest, WaitingUntilTheBoxOpensThenOpenUntilItEnds) {
  struct Case {
    GrabMoments moments;
    std::int64_t now;
    GrabState state;
  };
  for (const Case& c : {
           Case{{.opens = 1000, .ends = 1100}, 999, GrabState::Waiting},
           Case{{.opens = 1000, .ends = 1100}, 1000, GrabState::Open},
           Case{{.opens = 1000, .ends = 1100}, 1100, GrabState::Closed},
           Case{{.opens = std::nullopt, .ends = 1100}, 0, GrabState::Open},
           Case{{.opens = 1000, .ends = std::nullopt}, 0, GrabState::None},
           // Moments that contradict each other never read as open.
           Case{{.opens = 1200, .ends = 1100}, 1150, GrabState::Waiting},
           Case{{.opens = 1200, .ends = 1100}, 1200, GrabState::Closed},
       }) {
    EXPECT_EQ(GrabStateAt(c.moments, At(c.now)), c.state) << c.now;
  }
  EXPECT_EQ(SecondsUntil(1000, At(976, 300)), 24);
}

TEST(OpenRowsTest, TouchesRunsOfOpenRowsFollowsInsertsAndForgetsClosedOrGoneRows) {
  RowStore rows({.rows = 8, .cellCharacters = 256});
  for (int i = 0; i < 6; ++i) rows.Insert(0);
  // Rows 0, 1 and 3 are open until 200, row 4 until 100, row 5 waits for 300 to open.
  OpenRows open;
  for (const int row : {0, 1, 3, 4, 5}) {
    rows.SetMoments(row, {.opens = row == 5 ? std::optional<std::int64_t>(300) : std::nullopt,
                          .ends = row == 4 ? 100 : (row == 5 ? 400 : 200)});
    open.Add(rows.SerialOf(row));
  }
  open.Add(rows.SerialOf(0));
  EXPECT_EQ(open.Count(), 5);

  // An insert between rows 1 and 3 pushes 3, 4 and 5 down; one at the top pushes all down: the
  // listed rows are now 1, 2, 5, 6 and 7.
  rows.Insert(2);
  open.OnInsert(rows, 2);
  rows.Insert(0);
  open.OnInsert(rows, 0);
  using Runs = std::vector<std::pair<int, int>>;
  Runs touched;
  const auto tick = [&](std::int64_t now) {
    touched.clear();
    open.Tick(rows, At(now), [&](int first, int last) { touched.emplace_back(first, last); });
  };
  tick(100);
  EXPECT_EQ(touched, (Runs{{1, 2}, {5, 7}}));
  EXPECT_EQ(open.Count(), 4);  // row 6 (until 100) is forgotten after its last touch
  tick(150);
  EXPECT_EQ(touched, (Runs{{1, 2}, {5, 5}, {7, 7}}));

  // The cap lets the two bottom rows go: the waiting row leaves with them.
  rows.Insert(0);
  open.OnInsert(rows, 0);
  ASSERT_EQ(rows.Count(), 8);
  rows.Insert(0);
  open.OnInsert(rows, 0);
  tick(150);
  EXPECT_EQ(touched, (Runs{{3, 4}, {7, 7}}));
  EXPECT_EQ(open.Count(), 3);
  tick(200);
  EXPECT_TRUE(open.Empty());
  open.Add(rows.SerialOf(3));
  open.Remove(rows.SerialOf(3));
  EXPECT_TRUE(open.Empty());
}

}  // namespace
}  // namespace kestrova::window
