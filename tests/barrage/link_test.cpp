#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "barrage/barrage_link.h"
#include "barrage/frame_codec.h"
#include "barrage/link_group.h"
#include "fakes/fakes.h"
#include "support/scoped_env.h"
#include "text/program_texts.h"

namespace kestrova::barrage {
namespace {

using fakes::FakeTcpClient;
using text::Texts;

class LinkTest : public ::testing::Test {
 public:
  // The described server's link, with the spread of the retry waits fixed at nothing.
  static LinkOptions DefaultOptions() {
    LinkOptions options;
    options.host = "danmu.example";
    options.port = 8601;
    options.retryJitter = [] { return 0.0; };
    return options;
  }

 protected:
  explicit LinkTest(LinkOptions options = DefaultOptions())
      : group(window, clock, state,
              Parts(std::move(options), client, keepAlive, retry,
                    [this](std::span<const std::uint8_t> frame, const BodyPass& pass) {
                      frames.emplace_back(frame.begin() + 12, frame.end() - 1);
                      passes.push_back(pass);
                    })),
        link(group.Link(0)) {
    window.caption = Texts().startCaption;
    window.buttonEnabled = true;
    state.configuredRoomId = "100";
    clock.SetUnixSeconds(1500000000);
  }

  // The clock stands at Unix 1500000000 in UTC+8, where the tick is the Unix time itself.
  static constexpr const char* kKeepLiveBody = "type@=keeplive/tick@=1500000000/";
  static std::vector<LinkParts> Parts(LinkOptions options, FakeTcpClient& client,
                                      fakes::FakeTimer& keepAlive, fakes::FakeTimer& retry,
                                      FrameSink sink) {
    std::vector<LinkParts> parts;
    parts.push_back(LinkParts{std::move(options), client, keepAlive, retry, std::move(sink)});
    return parts;
  }
  void Click() { group.OnButtonClicked(); }

  AnsiText Status() const { return window.StatusText(ports::kMessagePane); }
  std::vector<std::string> Bodies() const { return client.SentBodies(); }
  // Plays the retry timer's wait out; returns the wait it had been given.
  int FireRetry() {
    const int wait = retry.period;
    EXPECT_TRUE(retry.Fire());
    return wait;
  }

  testing::ScopedEnv zone{"TZ", "CST-8"};
  fakes::FakeWindow window;
  FakeTcpClient client;
  fakes::FakeTimer keepAlive;
  fakes::FakeTimer retry;
  fakes::FakeClock clock;
  ProgramState state;
  std::vector<std::string> frames;
  std::vector<BodyPass> passes;
  LinkGroup group;
  BarrageLink& link;
};

TEST_F(LinkTest, StartConnectsLogsInJoinsAndArmsTheTimer) {
  EXPECT_EQ(keepAlive.period, 0);
  EXPECT_FALSE(keepAlive.Fire());  // nothing before the first start
  Click();
  ASSERT_EQ(client.connects.size(), 1u);
  EXPECT_EQ(client.connects[0].host, "danmu.example");
  EXPECT_EQ(client.connects[0].port, 8601);
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"type@=loginreq/roomid@=100/",
                                                "type@=joingroup/rid@=100/gid@=-9999/"}));
  EXPECT_EQ(keepAlive.period, 45000);
  EXPECT_EQ(window.caption, Texts().stopCaption);
  EXPECT_EQ(Status(), Texts().monitoring);
  EXPECT_EQ(state.monitoredRoomId, "100");
}

TEST_F(LinkTest, StopLogsOutKeepsConnectionAndKeepAlive) {
  Click();
  client.Accept();
  Click();
  EXPECT_EQ(Bodies().back(), "type@=logout/");
  EXPECT_EQ(client.disconnects, 0);
  EXPECT_EQ(window.caption, Texts().startCaption);
  EXPECT_EQ(Status(), "");
  ASSERT_TRUE(keepAlive.Fire());
  EXPECT_EQ(Bodies().back(), kKeepLiveBody);
  // Data still arriving after a stop still reaches the rows.
  client.Push(EncodeMessage("type@=chatmsg/"));
  EXPECT_EQ(frames, std::vector<std::string>{"type@=chatmsg/"});
}

TEST_F(LinkTest, SecondStartReplacesSocketKeepsTimerPhaseAndTakesTheRoomAnew) {
  Click();
  client.Accept();
  Click();
  state.configuredRoomId = "200";
  Click();
  EXPECT_EQ(client.connects.size(), 2u);
  EXPECT_EQ(keepAlive.restarts, 1);
  EXPECT_EQ(state.monitoredRoomId, "200");
  const auto bodies = Bodies();
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[3], "type@=loginreq/roomid@=200/");
  EXPECT_EQ(bodies[4], "type@=joingroup/rid@=200/gid@=-9999/");
  EXPECT_EQ(client.sent.back().connection, 2);
}

TEST_F(LinkTest, RoomIsTakenAtTheStart) {
  Click();
  client.Accept();
  state.configuredRoomId = "999";
  client.ServerCloses();
  FireRetry();
  EXPECT_EQ(Bodies().back(), "type@=joingroup/rid@=100/gid@=-9999/");
}

TEST_F(LinkTest, OtherCaptionsDoNothing) {
  for (const AnsiText& caption : {AnsiText(""), AnsiText("start"), Texts().stopCaption + " "}) {
    window.caption = caption;
    Click();
    EXPECT_EQ(window.caption, caption);
  }
  EXPECT_TRUE(client.connects.empty());
  EXPECT_TRUE(client.sent.empty());
}

TEST_F(LinkTest, EmptyRoomStillSendsLoginAndJoin) {
  state.configuredRoomId.clear();
  Click();
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"type@=loginreq/roomid@=/",
                                                "type@=joingroup/rid@=/gid@=-9999/"}));
}

TEST_F(LinkTest, FailedConnectIsShownAndRetriedWithBackoff) {
  Click();
  client.Refuse();
  EXPECT_EQ(window.caption, Texts().stopCaption);
  EXPECT_EQ(Status(), Texts().connectFailed);
  std::vector<int> waits;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(FireRetry());
    // Each attempt is a new connection with login and join of its own.
    EXPECT_EQ(client.sent.back().connection, static_cast<int>(client.connects.size()));
    EXPECT_EQ(client.SentBodies().back(), "type@=joingroup/rid@=100/gid@=-9999/");
    client.Refuse();
  }
  // Never more than 4 s: the platform does not replay, so a server that is back must be
  // reached at once, however long it was away.
  EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 4000, 4000, 4000, 4000}));
  EXPECT_EQ(Status(), Texts().connectFailed);
  FireRetry();
  client.Accept();
  EXPECT_EQ(Status(), Texts().monitoring);
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connected);
  // Connected once: the next failure waits the first delay again.
  client.ServerCloses();
  EXPECT_EQ(Status(), Texts().connectionLost);
  EXPECT_EQ(retry.period, 1000);
}

TEST_F(LinkTest, ConnectThatCannotStartIsShownNotOverwritten) {
  client.connectStarts = false;
  Click();
  EXPECT_EQ(window.caption, Texts().stopCaption);
  EXPECT_EQ(Status(), Texts().connectFailed);
  EXPECT_EQ(retry.period, 1000);
  FireRetry();
  EXPECT_EQ(Status(), Texts().connectFailed);
  EXPECT_EQ(retry.period, 2000);
  client.connectStarts = true;
  FireRetry();
  client.Accept();
  EXPECT_EQ(Status(), Texts().monitoring);
}

TEST_F(LinkTest, ServerCloseWhileMonitoringReconnectsWithLoginAndJoin) {
  Click();
  client.Accept();
  // Half a frame from the old connection must not spoil the new one.
  const ByteBuffer frame = EncodeMessage("type@=chatmsg/txt@=x/");
  client.Push(std::span(frame).first(10));
  client.ServerCloses();
  EXPECT_EQ(Status(), Texts().connectionLost);
  EXPECT_EQ(window.caption, Texts().stopCaption);
  EXPECT_EQ(FireRetry(), 1000);
  EXPECT_EQ(client.connects.size(), 2u);
  const auto bodies = Bodies();
  EXPECT_EQ(bodies[bodies.size() - 2], "type@=loginreq/roomid@=100/");
  EXPECT_EQ(bodies.back(), "type@=joingroup/rid@=100/gid@=-9999/");
  client.Accept();
  EXPECT_EQ(Status(), Texts().monitoring);
  client.Push(EncodeMessage("type@=uenter/"));
  EXPECT_EQ(frames, std::vector<std::string>{"type@=uenter/"});
}

TEST_F(LinkTest, NothingReconnectsAfterAStop) {
  Click();
  client.Refuse();
  ASSERT_GT(retry.period, 0);
  Click();  // stop while waiting to retry
  EXPECT_EQ(retry.period, 0);
  EXPECT_FALSE(retry.Fire());
  EXPECT_EQ(client.connects.size(), 1u);
  EXPECT_EQ(Status(), "");

  // Started again and stopped; then the server closes: no visible change, no reconnect.
  Click();
  client.Accept();
  Click();
  client.ServerCloses();
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(retry.period, 0);
  EXPECT_EQ(client.connects.size(), 2u);
  EXPECT_EQ(window.caption, Texts().startCaption);
}

TEST_F(LinkTest, UnreachableServerStillSwitchesCaptionAndKeepsAlive) {
  Click();
  EXPECT_EQ(window.caption, Texts().stopCaption);
  // A server that answers nothing: keep-alives go out all the same.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(keepAlive.Fire());
  EXPECT_EQ(Bodies().back(), kKeepLiveBody);
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connecting);  // no watchdog
}

TEST_F(LinkTest, KeepAliveTickCountsTheLocalWallClockFromEightOClock) {
  // The tick is the machine's wall clock read as if it were UTC+8: the server's own convention.
  const struct {
    const char* zone;
    std::int64_t unixSeconds;
    int milliseconds;
    const char* body;
  } examples[] = {
      {"CST-8", 1500000000, 999, "type@=keeplive/tick@=1500000000/"},
      {"UTC0", 1500000000, 0, "type@=keeplive/tick@=1499971200/"},
      {"EST5EDT", 1500000000, 500, "type@=keeplive/tick@=1499956800/"},
  };
  Click();
  for (const auto& e : examples) {
    SCOPED_TRACE(e.zone);
    const testing::ScopedEnv otherZone("TZ", e.zone);
    clock.now = std::chrono::system_clock::time_point(std::chrono::seconds(e.unixSeconds) +
                                                      std::chrono::milliseconds(e.milliseconds));
    link.SendKeepAlive();
    ASSERT_FALSE(Bodies().empty());
    EXPECT_EQ(Bodies().back(), e.body);
  }
}

TEST_F(LinkTest, StopWhileConnectingLeavesTheStatusEmptyWhenTheConnectionComesUp) {
  Click();
  Click();  // stopped before the server accepted
  client.Accept();
  EXPECT_EQ(window.caption, Texts().startCaption);
  EXPECT_EQ(Status(), "");
}

TEST_F(LinkTest, ShutdownDisconnectsWithoutLogout) {
  Click();
  client.Accept();
  const std::size_t sentBefore = client.sent.size();
  link.Shutdown();
  EXPECT_EQ(client.disconnects, 1);
  EXPECT_EQ(client.sent.size(), sentBefore);
  EXPECT_EQ(keepAlive.period, 0);
}

// The reader given in the options reads each body, and its word reaches the sink with the frame.
class BodyReaderLinkTest : public LinkTest {
 protected:
  BodyReaderLinkTest() : LinkTest(ReaderOptions()) {}
  static BodyPass CountingReader(std::span<const std::uint8_t> body) {
    BodyPass pass = FindZeroByte(body);
    pass.reader = CountingReader;
    pass.word = static_cast<std::uint8_t>(body.size());
    return pass;
  }
  static LinkOptions ReaderOptions() {
    LinkOptions options = DefaultOptions();
    options.bodyReader = CountingReader;
    return options;
  }
};

TEST_F(BodyReaderLinkTest, TheReadersPassComesWithEachFrame) {
  Click();
  client.Accept();
  ByteBuffer two = EncodeMessage("type@=chatmsg/");
  const ByteBuffer second = EncodeMessage("type@=uenter/x/");
  two.insert(two.end(), second.begin(), second.end());
  client.Push(two);
  ASSERT_EQ(frames, (std::vector<std::string>{"type@=chatmsg/", "type@=uenter/x/"}));
  ASSERT_EQ(passes.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(passes[i].reader, &CountingReader);
    EXPECT_EQ(passes[i].word, frames[i].size());
    EXPECT_EQ(passes[i].firstZero, frames[i].size());
  }
}

class MrklWatchdogLinkTest : public LinkTest {
 protected:
  MrklWatchdogLinkTest() : LinkTest(MrklOptions()) {}
  static LinkOptions MrklOptions() {
    LinkOptions options = DefaultOptions();
    options.host = "h";
    options.port = 8501;
    options.keepAlive = KeepAlive::Mrkl;
    options.watchdog = SilenceWatchdog::Always;
    return options;
  }
};

TEST_F(MrklWatchdogLinkTest, HeartbeatIsMrkl) {
  Click();
  ASSERT_TRUE(keepAlive.Fire());
  EXPECT_EQ(Bodies().back(), "type@=mrkl/");
}

TEST_F(MrklWatchdogLinkTest, ThreeSilentPeriodsCountAsLost) {
  Click();
  client.Accept();
  keepAlive.Fire();  // the period in which the connection came up
  for (int i = 0; i < 5; ++i) {
    client.Push(EncodeMessage("type@=mrkl/"));
    keepAlive.Fire();
  }
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connected);
  keepAlive.Fire();
  keepAlive.Fire();
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connected);
  keepAlive.Fire();
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::WaitingToRetry);
  EXPECT_EQ(client.disconnects, 1);
  EXPECT_EQ(Status(), Texts().connectionLost);
  FireRetry();
  client.Accept();
  EXPECT_EQ(Status(), Texts().monitoring);
  EXPECT_EQ(Bodies().back(), "type@=joingroup/rid@=100/gid@=-9999/");
}

TEST_F(MrklWatchdogLinkTest, WatchdogSleepsAfterAStop) {
  Click();
  client.Accept();
  Click();
  for (int i = 0; i < 6; ++i) keepAlive.Fire();
  EXPECT_EQ(client.disconnects, 0);
  EXPECT_EQ(retry.period, 0);
  EXPECT_EQ(Bodies().back(), "type@=mrkl/");
}

TEST(ExponentialBackoff, DoublesUpToTheCapWithinTheSpreadAndResets) {
  const struct {
    double draw;
    std::vector<long> waits;
  } examples[] = {
      {0.0, {1000, 2000, 4000, 4000, 4000}},
      {1.0, {1200, 2400, 4800, 4800, 4800}},  // never more than 4.8 s: back within 5 s
      {-1.0, {800, 1600, 3200, 3200, 3200}},
      {7.0, {1200, 2400, 4800, 4800, 4800}},  // a draw beyond the range is taken as its end
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.draw);
    ExponentialBackoff backoff(std::chrono::seconds(1), std::chrono::seconds(4), 0.2,
                               [&] { return e.draw; });
    std::vector<long> waits;
    for (int i = 0; i < 5; ++i) waits.push_back(static_cast<long>(backoff.Next().count()));
    EXPECT_EQ(waits, e.waits);
    backoff.Reset();
    EXPECT_EQ(backoff.Next().count(), e.waits[0]);
  }
  // Drawn at random, each wait stays within the spread of its own step: 1 s, 2 s, then 4 s;
  // and the draws do spread.
  ExponentialBackoff random;
  const long steps[] = {1000, 2000, 4000, 4000, 4000};
  std::vector<long> firstWaits;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 5; ++i) {
      const long wait = static_cast<long>(random.Next().count());
      EXPECT_GE(wait, steps[i] * 8 / 10) << "wait " << i;
      EXPECT_LE(wait, steps[i] * 12 / 10) << "wait " << i;
      if (i == 0) firstWaits.push_back(wait);
    }
    random.Reset();
  }
  EXPECT_NE(*std::min_element(firstWaits.begin(), firstWaits.end()),
            *std::max_element(firstWaits.begin(), firstWaits.end()));
}

class TcpWatchdogLinkTest : public LinkTest {
 protected:
  TcpWatchdogLinkTest() : LinkTest(TcpOptions()) {}
  static LinkOptions TcpOptions() {
    LinkOptions options = DefaultOptions();
    options.watchdog = SilenceWatchdog::AfterFirstData;
    options.silentPeriodsBeforeLost = 2;
    return options;
  }
};

TEST_F(TcpWatchdogLinkTest, AServerThatNeverSpokeKeepsTheDescribedBehaviour) {
  Click();
  client.Accept();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(keepAlive.Fire());
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connected);
  EXPECT_EQ(client.disconnects, 0);
  EXPECT_EQ(Status(), Texts().monitoring);
}

TEST_F(TcpWatchdogLinkTest, TwoSilentPeriodsAfterDataCountAsLost) {
  Click();
  client.Accept();
  keepAlive.Fire();
  keepAlive.Fire();  // silent before the first byte: not counted
  client.Push(EncodeMessage("type@=chatmsg/txt@=x/"));
  keepAlive.Fire();  // the period the data came in
  keepAlive.Fire();
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connected);
  keepAlive.Fire();
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::WaitingToRetry);
  EXPECT_EQ(Status(), Texts().connectionLost);
  EXPECT_EQ(client.disconnects, 1);
  // The new connection starts counting afresh: a quiet server is not dropped again at once.
  FireRetry();
  client.Accept();
  for (int i = 0; i < 4; ++i) keepAlive.Fire();
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connected);
}

// Two links behind the one button, as --links 2 runs them.
class TwoLinksTest : public ::testing::Test {
 protected:
  TwoLinksTest() : group(window, clock, state, Parts()) {
    window.caption = Texts().startCaption;
    state.configuredRoomId = "100";
  }
  std::vector<LinkParts> Parts() {
    std::vector<LinkParts> parts;
    for (int i = 0; i < 2; ++i) {
      LinkOptions options = LinkTest::DefaultOptions();
      options.port = static_cast<std::uint16_t>(8601 + i);
      parts.push_back(
          LinkParts{options, clients[i], keepAlives[i], retries[i],
                    [this, i](std::span<const std::uint8_t>, const BodyPass&) { ++frames[i]; }});
    }
    return parts;
  }
  AnsiText Status() const { return window.StatusText(ports::kMessagePane); }
  static AnsiText Reconnecting(const char* counts) {
    return Texts().monitoring + " " + counts + " " + Texts().linksReconnecting;
  }

  fakes::FakeWindow window;
  fakes::FakeClock clock;
  ProgramState state;
  std::array<FakeTcpClient, 2> clients;
  std::array<fakes::FakeTimer, 2> keepAlives;
  std::array<fakes::FakeTimer, 2> retries;
  std::array<int, 2> frames{};
  LinkGroup group;
};

TEST_F(TwoLinksTest, TheButtonStartsAndStopsEveryLink) {
  group.OnButtonClicked();
  EXPECT_EQ(window.caption, Texts().stopCaption);
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(clients[i].connects.size(), 1u) << i;
    EXPECT_EQ(clients[i].connects[0].port, 8601 + i);
    EXPECT_EQ(clients[i].SentBodies(),
              (std::vector<std::string>{"type@=loginreq/roomid@=100/",
                                        "type@=joingroup/rid@=100/gid@=-9999/"}));
    EXPECT_EQ(keepAlives[i].period, 45000);
    clients[i].Accept();
  }
  clients[1].Push(EncodeMessage("type@=uenter/"));
  EXPECT_EQ(frames, (std::array<int, 2>{0, 1}));
  group.OnButtonClicked();
  EXPECT_EQ(window.caption, Texts().startCaption);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(clients[i].SentBodies().back(), "type@=logout/");
  group.Shutdown();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(clients[i].disconnects, 1);
}

TEST_F(TwoLinksTest, ThePaneSaysHowManyLinksAreReconnecting) {
  group.OnButtonClicked();
  clients[0].Accept();
  clients[1].Accept();
  EXPECT_EQ(Status(), Texts().monitoring);
  clients[0].ServerCloses();
  EXPECT_EQ(Status(), Reconnecting("1/2"));
  clients[1].ServerCloses();
  EXPECT_EQ(Status(), Texts().connectionLost);  // only when all are down
  ASSERT_TRUE(retries[1].Fire());
  clients[1].Accept();
  EXPECT_EQ(Status(), Reconnecting("1/2"));
  ASSERT_TRUE(retries[0].Fire());
  clients[0].Accept();
  EXPECT_EQ(Status(), Texts().monitoring);
}

TEST_F(TwoLinksTest, ALinkThatCannotStartIsShownAfterTheCaption) {
  clients[1].connectStarts = false;
  group.OnButtonClicked();
  EXPECT_EQ(window.caption, Texts().stopCaption);
  EXPECT_EQ(Status(), Reconnecting("1/2"));
  EXPECT_GT(retries[1].period, 0);
  EXPECT_EQ(retries[0].period, 0);
}

TEST_F(TwoLinksTest, ABetterReasonForFailedConnectsIsShownWhenAllFail) {
  group.SetConnectFailedText("no CA store");
  group.OnButtonClicked();
  clients[0].Refuse();
  EXPECT_EQ(Status(), Reconnecting("1/2"));
  clients[1].Refuse();
  EXPECT_EQ(Status(), "no CA store");
}

}  // namespace
}  // namespace kestrova::barrage
