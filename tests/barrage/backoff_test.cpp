// The two pure values behind reconnecting: the back-off's waits over the time failures have
// lasted, and the order in which a link takes its addresses.
#include "barrage/backoff.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "barrage/address_rotation.h"

namespace kestrova::barrage {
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

std::vector<ServerAddress> Addresses(int count) {
  std::vector<ServerAddress> addresses;
  for (int i = 0; i < count; ++i) {
    addresses.push_back({"h" + std::to_string(i), static_cast<std::uint16_t>(8501 + i)});
  }
  return addresses;
}

std::vector<std::string> Hosts(const std::vector<ServerAddress>& addresses) {
  std::vector<std::string> hosts;
  for (const ServerAddress& a : addresses) hosts.push_back(a.host);
  return hosts;
}

TEST(AddressRotation, EachLinkHasItsOwnShareFirstThenTheOthers) {
  const struct {
    int addresses;
    std::size_t link;
    std::size_t links;
    std::vector<std::string> order;
    std::size_t own;
  } examples[] = {
      {1, 0, 1, {"h0"}, 1},
      {2, 0, 1, {"h0", "h1"}, 2},
      {6, 0, 2, {"h0", "h2", "h4", "h1", "h3", "h5"}, 3},
      {6, 1, 2, {"h1", "h3", "h5", "h2", "h4", "h0"}, 3},
      {2, 1, 2, {"h1", "h0"}, 1},
      {2, 2, 3, {"h0", "h1"}, 1},  // fewer addresses than links: start at link modulo the list
      {3, 1, 4, {"h1", "h2", "h0"}, 1},
      {0, 0, 2, {}, 0},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(std::to_string(e.addresses) + " addresses, link " + std::to_string(e.link) +
                 " of " + std::to_string(e.links));
    const AddressRotation rotation(Addresses(e.addresses), e.link, e.links,
                                   AddressRotation::Start::InOrder);
    EXPECT_EQ(Hosts(rotation.Order()), e.order);
    EXPECT_EQ(rotation.OwnShare(), e.own);
  }
}

TEST(AddressRotation, InOrderStaysOnWhatWorkedAndMovesOnAfterAFailure) {
  AddressRotation rotation(Addresses(3), 0, 1, AddressRotation::Start::InOrder);
  EXPECT_EQ(rotation.Next().host, "h0");
  EXPECT_EQ(rotation.Next().host, "h0");  // it came up: a fresh attempt stays
  rotation.MarkFailed();
  EXPECT_EQ(rotation.Next().host, "h1");
  EXPECT_EQ(rotation.Next().host, "h1");
  rotation.MarkFailed();
  EXPECT_EQ(rotation.Next().host, "h2");
  rotation.MarkFailed();
  EXPECT_EQ(rotation.Next().host, "h0");  // wraps around
  EXPECT_EQ(rotation.Current().host, "h0");

  rotation.Replace(Addresses(2), AddressRotation::Start::InOrder);
  rotation.MarkFailed();  // about the old list: forgotten with it
  EXPECT_EQ(rotation.Next().host, "h0");
  rotation.Replace({}, AddressRotation::Start::InOrder);
  EXPECT_TRUE(rotation.Next().host.empty());
}

TEST(AddressRotation, AtRandomDrawsFreshAttemptsFromTheOwnShareOnly) {
  auto answers = std::make_shared<std::vector<std::size_t>>(std::vector<std::size_t>{2, 0, 1});
  AddressRotation scripted(Addresses(6), 1, 2, AddressRotation::Start::AtRandom,
                           [answers](std::size_t count) {
                             EXPECT_EQ(count, 3u);  // the own share: h1, h3, h5
                             const std::size_t answer = answers->front();
                             answers->erase(answers->begin());
                             return answer;
                           });
  EXPECT_EQ(scripted.Next().host, "h5");
  scripted.MarkFailed();
  EXPECT_EQ(scripted.Next().host, "h2");  // after a failure: the next in the link's order
  EXPECT_EQ(scripted.Next().host, "h1");  // that one came up: drawn again
  EXPECT_EQ(scripted.Next().host, "h3");

  AddressRotation random(Addresses(6), 0, 2, AddressRotation::Start::AtRandom);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) seen.insert(random.Next().host);
  // 200 draws missing one of three has a chance of about 3 * (2/3)^200: never.
  EXPECT_EQ(seen, (std::set<std::string>{"h0", "h2", "h4"}));
}

}  // namespace
}  // namespace kestrova::barrage
