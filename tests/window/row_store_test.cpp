#include "window/row_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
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

TEST(RowStoreTest, RewritingACellKeepsItsNeighbours) {
  RowStore rows;
  rows.Insert(0);
  for (int column = 0; column < rockets::kColumnCount; ++column) {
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

TEST(RowStoreTest, GrabEndsMoveWithTheirRows) {
  RowStore rows;
  rows.Insert(0);
  rows.SetGrabEnd(0, 1'800'000'120);
  rows.Insert(0);  // no moment
  rows.Insert(1);
  rows.SetGrabEnd(1, 0);
  EXPECT_EQ(rows.GrabEnd(0), std::nullopt);
  EXPECT_EQ(rows.GrabEnd(1), 0);
  EXPECT_EQ(rows.GrabEnd(2), 1'800'000'120);
  rows.SetGrabEnd(2, std::nullopt);
  EXPECT_EQ(rows.GrabEnd(2), std::nullopt);
  rows.SetGrabEnd(3, 5);
  EXPECT_EQ(rows.GrabEnd(3), std::nullopt);
  EXPECT_EQ(rows.GrabEnd(-1), std::nullopt);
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

TEST(OpenRowsTest, ListsARowOnceFollowsInsertsAndForgetsClosedRowsAfterTouchingThem) {
  RowStore rows;
  for (int i = 0; i < 4; ++i) rows.Insert(0);
  rows.SetGrabEnd(1, 100);
  rows.SetGrabEnd(3, 200);
  OpenRows open;
  open.Add(1);
  open.Add(1);
  open.Add(3);
  EXPECT_EQ(open.Count(), 2);
  rows.Insert(2);
  open.OnInsert(2);  // below row 1, above row 3
  EXPECT_TRUE(open.Contains(1));
  EXPECT_TRUE(open.Contains(4));

  std::vector<int> touched;
  open.Tick(rows, At(100), [&](int row) { touched.push_back(row); });
  EXPECT_EQ(touched, (std::vector<int>{1, 4}));
  EXPECT_EQ(open.Count(), 1);
  EXPECT_TRUE(open.Contains(4));
  open.Remove(4);
  EXPECT_TRUE(open.Empty());
}

}  // namespace
}  // namespace kestrova::window
