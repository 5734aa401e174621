#include "rows/row_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/code_page.h"

namespace kestrova::rows {
namespace {

RocketRow Row(const std::string& id, std::int64_t giftSeconds) {
  RocketRow row;
  row.cells = {"[有礼包]", "giver " + id, "anchor",   "rocket",
               "1",        "12:00:00",    "12:02:00", "5201314"};
  for (AnsiText& cell : row.cells) cell = text::Utf8ToGbk(cell);
  row.giftSeconds = giftSeconds;
  row.receivedAt = std::chrono::system_clock::time_point(std::chrono::seconds(giftSeconds));
  row.bid = id;
  row.id = id;
  return row;
}

std::vector<std::string> Ids(RowQueue& queue) {
  std::vector<std::string> ids;
  while (!queue.Empty()) ids.push_back(queue.PopFront().id);
  return ids;
}

// A full queue lets its oldest waiting row go; the row being handed on is not the one.
TEST(RowQueue, FullQueueLetsTheOldestWaitingRowGo) {
  RowQueue queue(3);
  for (const char* id : {"1", "2", "3"}) EXPECT_FALSE(queue.Push(Row(id, 0)));
  EXPECT_TRUE(queue.Push(Row("4", 0)));
  EXPECT_EQ(queue.TakeFront().id, "2");
  EXPECT_TRUE(queue.Push(Row("5", 0)));  // "2" is busy: "3" goes
  queue.ReleaseFront();
  EXPECT_EQ(Ids(queue), (std::vector<std::string>{"2", "4", "5"}));

  RowQueue one(1);
  one.Push(Row("busy", 0));
  one.TakeFront();
  EXPECT_TRUE(one.Push(Row("new", 0)));  // nothing waiting to make room: "new" goes
  one.DoneFront();
  EXPECT_TRUE(one.Empty());
}

TEST(RowQueue, QueuedRowLearnsItsBoxsMoments) {
  RowQueue queue(10);
  queue.Push(Row("a", 100));
  queue.Push(Row("b", 100));
  RocketRow told = Row("b", 100);
  told.boxOpens = 130;
  told.boxCloses = 190;
  queue.UpdateBoxTimes(told);
  queue.UpdateBoxTimes(Row("gone", 100));
  EXPECT_FALSE(queue.PopFront().boxCloses);
  const RocketRow b = queue.PopFront();
  EXPECT_EQ(b.boxOpens, 130);
  EXPECT_EQ(b.boxCloses, 190);
}

}  // namespace
}  // namespace kestrova::rows
