#include "rows/row_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "text/code_page.h"

namespace kestrova::rows {
namespace {

// `fat` bytes more in the giver's name than an ordinary row.
RocketRow Row(const std::string& id, std::int64_t giftSeconds, std::size_t fat = 0) {
  RocketRow row;
  row.cells = {"[有礼包]", "giver " + id, "anchor",   "rocket",
               "1",        "12:00:00",    "12:02:00", "5201314"};
  for (AnsiText& cell : row.cells) cell = text::Utf8ToGbk(cell);
  row.cells[static_cast<std::size_t>(Column::Giver)] += std::string(fat, 'x');
  row.giftSeconds = giftSeconds;
  row.receivedAt = std::chrono::system_clock::time_point(std::chrono::seconds(giftSeconds));
  row.bid = id;
  row.id = id;
  return row;
}

std::vector<std::string> Ids(RowQueue& queue) {
  std::vector<std::string> ids;
  while (!queue.Empty()) ids.push_back(queue.PopFront().id);
  EXPECT_EQ(queue.Load().bytes, 0u);
  return ids;
}

constexpr std::size_t kFat = 10000;
constexpr std::size_t kRoomy = std::size_t{1} << 30;

// Which element a full queue lets go, and which bound filled it: oldest first drops the oldest,
// newest first the new one; fat rows reach the bytes bound before the count bound, and ordinary
// rows under the same bound never do.
TEST(RowQueue, FullQueueLetsGoWhatItsPolicySays) {
  // Ids of one character each, so that rows of one kind are all of one size.
  const std::size_t thinRow = RowBytes(Row("1", 0));
  const std::size_t fatRow = RowBytes(Row("1", 0, kFat));
  const QueueBound fewRows{.count = 3, .bytes = kRoomy};
  const QueueBound fewFatRows{.count = 10, .bytes = 3 * fatRow};
  const std::string fatFull = "queue full (" + std::to_string(3 * fatRow) + " bytes), dropped the ";
  struct Push {
    const char* id;
    std::size_t fat;
  };
  const std::vector<Push> thin = {{"1", 0}, {"2", 0}, {"3", 0}, {"4", 0}};
  const std::vector<Push> fat = {{"1", kFat}, {"2", kFat}, {"3", kFat}, {"4", kFat}};
  struct Case {
    const char* name;
    WhenFull whenFull;
    QueueBound bound;
    std::vector<Push> pushes;
    std::vector<std::string> kept;  // every other row pushed was let go
    std::string lastTrace;          // the words for the last push
  };
  const Case cases[] = {
      {"oldest first, count",
       WhenFull::DropOldest,
       fewRows,
       thin,
       {"2", "3", "4"},
       "queue full (3 rows), dropped the oldest row"},
      {"newest first, count",
       WhenFull::DropNewest,
       fewRows,
       thin,
       {"1", "2", "3"},
       "queue full (3 rows), dropped the new row"},
      {"oldest first, fat rows",
       WhenFull::DropOldest,
       fewFatRows,
       fat,
       {"2", "3", "4"},
       fatFull + "oldest row"},
      {"newest first, fat rows",
       WhenFull::DropNewest,
       fewFatRows,
       fat,
       {"1", "2", "3"},
       fatFull + "new row"},
      {"ordinary rows, same bytes",
       WhenFull::DropOldest,
       {.count = 3, .bytes = 3 * fatRow},
       thin,
       {"2", "3", "4"},
       "queue full (3 rows), dropped the oldest row"},
      {"a fat row makes room of two",
       WhenFull::DropOldest,
       {.count = 10, .bytes = fatRow + thinRow},
       {{"1", 0}, {"2", 0}, {"3", 0}, {"f", kFat}},
       {"3", "f"},
       "queue full (" + std::to_string(fatRow + thinRow) + " bytes), dropped the 2 oldest rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RowQueue queue(c.bound, c.whenFull);
    std::size_t dropped = 0;
    Overflow last;
    for (const Push& push : c.pushes) {
      last = queue.Push(Row(push.id, 0, push.fat));
      dropped += last.dropped;
    }
    EXPECT_EQ(dropped, c.pushes.size() - c.kept.size());
    EXPECT_EQ(FullQueueTrace(c.bound, last), c.lastTrace);
    EXPECT_EQ(Ids(queue), c.kept);
  }
}

// A queue that overflows on every row of a flood is said once a second, with what went since,
// not once a row.
TEST(OverflowPacer, SaysTheFirstAtOnceThenWhatWentSinceOnceASecond) {
  using std::chrono::milliseconds;
  OverflowPacer pacer;
  const auto start = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  const Overflow oldest{.dropped = 1, .newOne = false, .byBytes = false};
  const QueueBound bound{.count = 3, .bytes = kRoomy};
  EXPECT_EQ(FullQueueTrace(bound, pacer.Take(oldest, start)),
            "queue full (3 rows), dropped the oldest row");
  for (int i = 1; i <= 999; ++i) {
    EXPECT_FALSE(pacer.Take(oldest, start + milliseconds(i))) << i;
  }
  EXPECT_EQ(FullQueueTrace(bound, pacer.Take(oldest, start + milliseconds(1000))),
            "queue full (3 rows), dropped the 1000 oldest rows");
  // New rows let go alone are said as new; a gathering of both kinds as the oldest.
  const Overflow newOne{.dropped = 1, .newOne = true, .byBytes = false};
  EXPECT_FALSE(pacer.Take(newOne, start + milliseconds(1500)));
  EXPECT_EQ(FullQueueTrace(bound, pacer.Take(newOne, start + milliseconds(2000))),
            "queue full (3 rows), dropped the 2 new rows");
  EXPECT_FALSE(pacer.Take(newOne, start + milliseconds(2100)));
  EXPECT_EQ(FullQueueTrace(bound, pacer.Take(oldest, start + milliseconds(3000))),
            "queue full (3 rows), dropped the 2 oldest rows");
}

// What waits elsewhere for the same taker (the history's batch handed to its writer) counts
// against the bound, and none of it is let go from here.
TEST(RowQueue, WhatWaitsElsewhereCountsAgainstTheBound) {
  for (const WhenFull whenFull : {WhenFull::DropOldest, WhenFull::DropNewest}) {
    RowQueue queue({.count = 3, .bytes = kRoomy}, whenFull);
    const QueueLoad elsewhere{.count = 2, .bytes = 0};
    EXPECT_FALSE(queue.Push(Row("1", 0), elsewhere));
    const Overflow overflow = queue.Push(Row("2", 0), elsewhere);
    EXPECT_EQ(overflow.dropped, 1u);
    EXPECT_EQ(Ids(queue), (std::vector<std::string>{whenFull == WhenFull::DropOldest ? "2" : "1"}));
  }
}

// A full queue lets its oldest waiting row go; the row being handed on is not the one.
TEST(RowQueue, FullQueueLetsTheOldestWaitingRowGo) {
  RowQueue queue({.count = 3, .bytes = kRoomy}, WhenFull::DropOldest);
  for (const char* id : {"1", "2", "3"}) EXPECT_FALSE(queue.Push(Row(id, 0)));
  EXPECT_TRUE(queue.Push(Row("4", 0)));
  EXPECT_EQ(queue.TakeFront().id, "2");
  EXPECT_TRUE(queue.Push(Row("5", 0)));  // "2" is busy: "3" goes
  queue.ReleaseFront();
  EXPECT_EQ(Ids(queue), (std::vector<std::string>{"2", "4", "5"}));

  RowQueue one({.count = 1, .bytes = kRoomy}, WhenFull::DropOldest);
  one.Push(Row("busy", 0));
  one.TakeFront();
  EXPECT_TRUE(one.Push(Row("new", 0)).newOne);  // nothing waiting to make room: "new" goes
  one.DoneFront();
  EXPECT_TRUE(one.Empty());

  // A row too fat to fit beside the busy one goes alone, not with the rows waiting behind it.
  const RocketRow busy = Row("busy", 0);
  const RocketRow fatRow = Row("fat", 0, kFat);
  RowQueue fat({.count = 10, .bytes = RowBytes(busy) + RowBytes(fatRow) - 1}, WhenFull::DropOldest);
  fat.Push(busy);
  fat.Push(Row("a", 0));
  fat.TakeFront();
  const Overflow overflow = fat.Push(fatRow);
  EXPECT_EQ(overflow.dropped, 1u);
  EXPECT_TRUE(overflow.newOne);
  fat.ReleaseFront();
  EXPECT_EQ(Ids(fat), (std::vector<std::string>{"busy", "a"}));
}

// An empty queue takes a row whatever its size, so that no row is refused for its size alone.
TEST(RowQueue, EmptyQueueTakesARowLargerThanItsBytes) {
  for (const WhenFull whenFull : {WhenFull::DropOldest, WhenFull::DropNewest}) {
    RowQueue queue({.count = 10, .bytes = 1}, whenFull);
    EXPECT_FALSE(queue.Push(Row("big", 0, kFat)));
    EXPECT_TRUE(queue.Push(Row("next", 0)));
    EXPECT_EQ(Ids(queue),
              (std::vector<std::string>{whenFull == WhenFull::DropOldest ? "next" : "big"}));
  }
}

TEST(RowQueue, QueuedRowLearnsItsBoxsMoments) {
  RowQueue queue({.count = 10, .bytes = kRoomy}, WhenFull::DropOldest);
  queue.Push(Row("a", 100));
  queue.Push(Row("b", 100));
  RocketRow told = Row("b", 100);
  told.boxOpens = 130;
  told.boxCloses = 190;
  UpdateBoxTimes(queue, told);
  UpdateBoxTimes(queue, Row("gone", 100));
  EXPECT_FALSE(queue.PopFront().boxCloses);
  const RocketRow b = queue.PopFront();
  EXPECT_EQ(b.boxOpens, 130);
  EXPECT_EQ(b.boxCloses, 190);
}

}  // namespace
}  // namespace kestrova::rows
