// The --verbose stall watch times the turns of the real event loop: a handler that keeps the
// loop busy is a stall of its length, while time the loop spends waiting for work is none.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include "adapters/console.h"

namespace kestrova::adapters {
namespace {

void Busy(int milliseconds) {
  QElapsedTimer busy;
  busy.start();
  while (busy.elapsed() < milliseconds) {
  }
}

TEST(StallWatchTest, CountsBusyTurnsAndNotTheWaitsBetweenThem) {
  StallWatch watch;
  QEventLoop loop;
  // 300 ms of waiting with three short turns in it, then one busy turn of 80 ms.
  for (const int at : {50, 120, 200}) QTimer::singleShot(at, &loop, [] { Busy(5); });
  QTimer::singleShot(300, &loop, [] { Busy(80); });
  QTimer::singleShot(450, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_GE(watch.LongestStallMs(), 80);
  EXPECT_LT(watch.LongestStallMs(), 200);
  EXPECT_EQ(watch.NoticeableStalls(), 1);
}

TEST(StallWatchTest, AnIdleLoopHasNoStall) {
  StallWatch watch;
  QEventLoop loop;
  QTimer::singleShot(250, &loop, &QEventLoop::quit);
  loop.exec();
  EXPECT_LT(watch.LongestStallMs(), 50);
  EXPECT_EQ(watch.NoticeableStalls(), 0);
}

}  // namespace
}  // namespace kestrova::adapters
