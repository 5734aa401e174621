#include "push/row_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peers/push_fixtures.h"

namespace kestrova::push {
namespace {

std::vector<std::string> Ids(RowQueue& queue) {
  std::vector<std::string> ids;
  while (!queue.Empty()) ids.push_back(queue.PopFront().id);
  return ids;
}

// A full queue lets its oldest waiting row go; the row being handed on is not the one.
TEST(RowQueue, FullQueueLetsTheOldestWaitingRowGo) {
  RowQueue queue(3);
  for (const char* id : {"1", "2", "3"}) EXPECT_FALSE(queue.Push(testing::Row(id, 0)));
  EXPECT_TRUE(queue.Push(testing::Row("4", 0)));
  EXPECT_EQ(queue.TakeFront().id, "2");
  EXPECT_TRUE(queue.Push(testing::Row("5", 0)));  // "2" is busy: "3" goes
  queue.ReleaseFront();
  EXPECT_EQ(Ids(queue), (std::vector<std::string>{"2", "4", "5"}));

  RowQueue one(1);
  one.Push(testing::Row("busy", 0));
  one.TakeFront();
  EXPECT_TRUE(one.Push(testing::Row("new", 0)));  // nothing waiting to make room: "new" goes
  one.DoneFront();
  EXPECT_TRUE(one.Empty());
}

TEST(RowQueue, QueuedRowLearnsItsBoxsMoments) {
  RowQueue queue(10);
  queue.Push(testing::Row("a", 100));
  queue.Push(testing::Row("b", 100));
  rockets::RocketRow told = testing::Row("b", 100);
  told.boxOpens = 130;
  told.boxCloses = 190;
  queue.UpdateBoxTimes(told);
  queue.UpdateBoxTimes(testing::Row("gone", 100));
  EXPECT_FALSE(queue.PopFront().boxCloses);
  const rockets::RocketRow b = queue.PopFront();
  EXPECT_EQ(b.boxOpens, 130);
  EXPECT_EQ(b.boxCloses, 190);
}

}  // namespace
}  // namespace kestrova::push
