// The back-off's waits over the time failures have lasted.
#include "ports/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

namespace kestrova::ports {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReconnectBackoff::TimePoint;

// The waits of a run of failures, each failure coming when the wait before it is over (a
// refused connect takes no time): the moment of each is the sum of the waits before it.
std::vector<long> Waits(ReconnectBackoff& backoff, int count, TimePoint start = TimePoint{}) {
  std::vector<long> waits;
  TimePoint now = start;
  for (int i = 0; i < count; ++i) {
    const auto wait = backoff.Next(now);
    waits.push_back(static_cast<long>(wait.count()));
    now += wait;
  }
  return waits;
}

TEST(ReconnectBackoff, ShortWhileFailuresAreYoungThenGrowingToAMinute) {
  const struct {
    double draw;
    std::vector<long> waits;
  } examples[] = {
      // Young: 1, 2, 4, 4 ... until 30 s have passed since the first failure (at 31 s here),
      // then on from 4 s: 8, 16, 32, then the minute.
      {0.0,
       {1000, 2000, 4000, 4000, 4000, 4000, 4000, 4000, 4000, 8000, 16000, 32000, 60000, 60000}},
      // Never more than 4.8 s while young: a server back within 30 s is reached within 5 s.
      {1.0, {1200, 2400, 4800, 4800, 4800, 4800, 4800, 4800, 9600, 19200, 38400, 72000, 72000}},
      {-1.0,
       {800, 1600, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 3200, 6400, 12800, 25600, 48000,
        48000}},
      // A draw beyond the range is taken as its end.
      {7.0, {1200, 2400, 4800, 4800, 4800, 4800, 4800, 4800, 9600}},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.draw);
    ReconnectBackoff backoff({}, [&] { return e.draw; });
    EXPECT_EQ(Waits(backoff, static_cast<int>(e.waits.size())), e.waits);
    backoff.Reset();
    EXPECT_EQ(backoff.Next(TimePoint{} + 1h).count(), e.waits[0]);
  }
}

TEST(ReconnectBackoff, AHeldConnectionRetriesAtOnceALoggedInOneFromTheFirstWait) {
  ReconnectBackoff backoff({}, [] { return 0.0; });
  static_cast<void>(Waits(backoff, 12));  // old failures: the waits have grown
  backoff.Held();
  EXPECT_EQ(Waits(backoff, 4, TimePoint{} + 1h), (std::vector<long>{0, 1000, 2000, 4000}));
  backoff.LoggedIn();
  EXPECT_EQ(Waits(backoff, 3, TimePoint{} + 2h), (std::vector<long>{1000, 2000, 4000}));
  // The failures after the at-once retry are young from the loss on.
  backoff.Held();
  std::vector<long> waits = Waits(backoff, 10, TimePoint{} + 3h);
  EXPECT_EQ(waits.back(), 4000);
}

TEST(ReconnectBackoff, RandomDrawsStayWithinTheSpreadAndDoSpread) {
  ReconnectBackoff random;
  const long steps[] = {1000, 2000, 4000, 4000, 4000};
  std::vector<long> firstWaits;
  for (int round = 0; round < 40; ++round) {
    const std::vector<long> waits = Waits(random, 5);
    for (int i = 0; i < 5; ++i) {
      EXPECT_GE(waits[static_cast<std::size_t>(i)], steps[i] * 8 / 10) << "wait " << i;
      EXPECT_LE(waits[static_cast<std::size_t>(i)], steps[i] * 12 / 10) << "wait " << i;
    }
    firstWaits.push_back(waits[0]);
    random.Reset();
  }
  EXPECT_NE(*std::min_element(firstWaits.begin(), firstWaits.end()),
            *std::max_element(firstWaits.begin(), firstWaits.end()));
}

}  // namespace
}  // namespace kestrova::ports
