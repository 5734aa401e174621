#include "rockets/duplicate_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alerts/alert_sinks.h"
#include "barrage/frame_codec.h"
#include "fakes/fakes.h"
#include "fakes/window_rows.h"
#include "rockets/first_arrivals.h"

namespace kestrova::rockets {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using TimePoint = DuplicateFilter::TimePoint;

const TimePoint kStart{seconds(1700000000)};

// Arrivals as (link, body, seconds after the start); the expected verdict of each.
struct Arrival {
  int link;
  const char* body;
  int at;
  bool first;
};

void ExpectVerdicts(DuplicateFilter& filter, const std::vector<Arrival>& arrivals) {
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    const Arrival& a = arrivals[i];
    EXPECT_EQ(filter.FirstArrival(a.link, a.body, kStart + seconds(a.at)), a.first)
        << "arrival " << i << ": link " << a.link << " " << a.body;
  }
}

TEST(DuplicateFilter, TheKthArrivalOnOneLinkPairsWithTheKthOnAnother) {
  DuplicateFilter filter;
  ExpectVerdicts(filter, {
                             {0, "A", 0, true},   // first anywhere
                             {1, "A", 0, false},  // the same broadcast on the other link
                             {1, "B", 1, true},   // the other link may be the faster one
                             {0, "B", 1, false},
                             // The same body sent twice: two broadcasts, each once.
                             {0, "C", 2, true},
                             {0, "C", 2, true},
                             {1, "C", 2, false},
                             {1, "C", 3, false},
                             // A link that missed a copy (it was down) pairs only what it saw.
                             {0, "D", 4, true},
                             {1, "D", 4, false},
                             {0, "D", 5, true},   // link 1 was down for this one
                             {1, "D", 9, false},  // its next D pairs with link 0's second
                             {1, "D", 10, true},  // and a third one is new
                         });
}

TEST(DuplicateFilter, ThreeAndFourLinksAndStrayLinkNumbers) {
  DuplicateFilter filter;
  ExpectVerdicts(filter, {{2, "A", 0, true},
                          {0, "A", 0, false},
                          {3, "A", 0, false},
                          {1, "A", 0, false},
                          {7, "B", 0, true},
                          {0, "B", 0, true}});
}

TEST(DuplicateFilter, ForgetsAfterItsMemoryAndStaysWithinItsCapacity) {
  DuplicateFilter filter(DuplicateFilter::Limits{.memory = minutes(10), .capacity = 3});
  // Link 0 brings the body twice: two broadcasts, which link 1's copies would pair with.
  ExpectVerdicts(filter, {{0, "A", 0, true}, {0, "A", 0, true}});
  // Nine minutes later link 1's late copy of the first still pairs; ten minutes after the last
  // arrival the body is forgotten, so link 1's second copy is no longer held back.
  ExpectVerdicts(filter, {{1, "A", 9 * 60, false}, {1, "A", 19 * 60, true}});
  for (int i = 0; i < 100; ++i) {
    filter.FirstArrival(0, "body " + std::to_string(i), kStart + minutes(30) + seconds(i));
  }
  EXPECT_LE(filter.Remembered(), 3u);
  // Well within the memory, the most recent ones are the ones kept and the oldest are gone.
  ExpectVerdicts(filter, {{1, "body 99", 30 * 60 + 100, false},
                          {1, "body 98", 30 * 60 + 100, false},
                          {1, "body 0", 30 * 60 + 100, true}});
}

// The limits the program runs with: a late copy from a slow link is still held back just before
// ten minutes have passed, and a body is forgotten just after.
TEST(DuplicateFilter, DefaultMemoryHoldsLateCopiesForTenMinutes) {
  DuplicateFilter filter;
  fakes::FakeClock clock;
  EXPECT_TRUE(filter.FirstArrival(0, "A", clock.Now()));
  EXPECT_TRUE(filter.FirstArrival(0, "B", clock.Now()));
  clock.Advance(minutes(10) - seconds(1));
  EXPECT_FALSE(filter.FirstArrival(1, "A", clock.Now()));
  clock.Advance(seconds(2));
  EXPECT_TRUE(filter.FirstArrival(1, "B", clock.Now()));
}

TEST(DuplicateFilter, ABodyRepeatedForeverKeepsItsMemoryBounded) {
  DuplicateFilter filter(DuplicateFilter::Limits{.memory = minutes(10), .capacity = 4});
  for (int i = 0; i < 100000; ++i) filter.FirstArrival(i % 2, "same", kStart + seconds(i % 60));
  EXPECT_EQ(filter.Remembered(), 1u);
}

ByteBuffer Frame(const std::string& body) {
  return barrage::BuildFrame(std::span<const std::uint8_t>(
                                 reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                             barrage::kServerMessageType);
}

TEST(FirstArrivals, EachRocketOnceFromWhicheverLinkIsFirst) {
  fakes::FakeWindow window;
  fakes::FakeClock clock;
  fakes::WindowRows list(window);
  RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&list});
  FirstArrivals merge(rows, clock);
  const std::string rocket =
      "type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=5/bid@=1_1500000000_2/gb@=1/";
  const std::string other = "type@=spbc/sn@=X/dn@=B/gn@=C/gc@=1/drid@=5/bid@=1_1500000001_2/gb@=1/";
  merge.OnFrame(1, Frame(rocket));
  merge.OnFrame(0, Frame("type@=chatmsg/txt@=hi/"));
  merge.OnFrame(0, Frame(rocket));
  merge.OnFrame(0, Frame(other));
  merge.OnFrame(1, Frame(other));
  ASSERT_EQ(window.rows.size(), 2u);
  EXPECT_EQ(window.rows[0][1], "X");
  EXPECT_EQ(window.rows[1][1], "A");
}

}  // namespace
}  // namespace kestrova::rockets
