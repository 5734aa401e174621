#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "barrage/barrage_link.h"
#include "barrage/frame_codec.h"
#include "barrage/link_group.h"
#include "barrage/server_clock.h"
#include "barrage/unknown_types.h"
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
    options.addresses = {{"danmu.example", 8601}};
    options.retryJitter = [] { return 0.0; };
    return options;
  }

 protected:
  explicit LinkTest(LinkOptions options = DefaultOptions())
      : group(window, clock, state,
              Parts(std::move(options), client, keepAlive, linkTimer,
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
                                      fakes::FakeTimer& keepAlive, fakes::FakeTimer& linkTimer,
                                      FrameSink sink) {
    std::vector<LinkParts> parts;
    parts.push_back(LinkParts{std::move(options), client, keepAlive, linkTimer, std::move(sink)});
    return parts;
  }
  void Click() { group.OnButtonClicked(); }

  AnsiText Status() const { return window.StatusText(ports::kMessagePane); }
  std::vector<std::string> Bodies() const { return client.SentBodies(); }
  // Plays the link timer's wait out on the clock; returns the wait it had been given.
  int FireRetry() {
    const int wait = linkTimer.period;
    clock.Advance(std::chrono::milliseconds(wait));
    EXPECT_TRUE(linkTimer.Fire());
    return wait;
  }
  // A frame as the server sends it.
  static ByteBuffer ServerFrame(const std::string& body) {
    return BuildFrame(std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                      kServerMessageType);
  }
  // The server takes the connection and answers the login.
  void AcceptAndAnswer() {
    client.Accept();
    client.Push(ServerFrame("type@=loginres/userid@=0/"));
  }

  testing::ScopedEnv zone{"TZ", "CST-8"};
  fakes::FakeWindow window;
  FakeTcpClient client;
  fakes::FakeTimer keepAlive;
  fakes::FakeTimer linkTimer;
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

// The group holds whether monitoring is on, and the caption shows it: both change with the
// click alone, and a click on any other caption changes neither.
TEST_F(LinkTest, TheGroupHoldsWhetherItMonitorsAndTheCaptionShowsIt) {
  EXPECT_FALSE(group.Monitoring());
  Click();
  EXPECT_TRUE(group.Monitoring());
  EXPECT_EQ(window.caption, Texts().stopCaption);
  Click();
  EXPECT_FALSE(group.Monitoring());
  EXPECT_EQ(window.caption, Texts().startCaption);
  window.caption = Texts().stopCaption + " ";
  Click();
  EXPECT_FALSE(group.Monitoring());
  EXPECT_EQ(client.connects.size(), 1u);
}

// A link asks its monitoring state, not a window, whether to go on: it retries while the state
// says on, and a failure once it says off (or with no state to ask) leaves the link at rest.
struct LoneLink {
  explicit LoneLink(MonitoringState monitoring)
      : link(LinkTest::DefaultOptions(), std::move(monitoring), client, keepAlive, linkTimer, clock,
             state, {}, [this](const LinkStatus& status) { shown.push_back(status.state); }) {}

  FakeTcpClient client;
  fakes::FakeTimer keepAlive;
  fakes::FakeTimer linkTimer;
  fakes::FakeClock clock;
  ProgramState state;
  std::vector<LinkState> shown;
  BarrageLink link;
};

TEST(BarrageLinkAlone, RetriesOnlyWhileItsStateSaysOn) {
  bool on = true;
  LoneLink lone([&on] { return on; });
  ASSERT_TRUE(lone.link.StartMonitoring("100"));
  lone.client.Refuse();
  EXPECT_EQ(lone.link.ConnectionState(), BarrageLink::Connection::WaitingToRetry);
  lone.clock.Advance(std::chrono::milliseconds(lone.linkTimer.period));
  ASSERT_TRUE(lone.linkTimer.Fire());
  EXPECT_EQ(lone.client.connects.size(), 2u);

  on = false;
  lone.client.Refuse();
  EXPECT_EQ(lone.link.ConnectionState(), BarrageLink::Connection::None);
  EXPECT_EQ(lone.linkTimer.period, 0);
  EXPECT_EQ(lone.shown, std::vector<LinkState>{LinkState::ConnectFailed});

  LoneLink unasked{MonitoringState()};
  ASSERT_TRUE(unasked.link.StartMonitoring("100"));
  unasked.client.Refuse();
  EXPECT_EQ(unasked.link.ConnectionState(), BarrageLink::Connection::None);
  EXPECT_TRUE(unasked.shown.empty());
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
  // Never more than 4 s while the failures are young (the waits' sum is 23 s here): a server
  // that is back must be reached at once.
  EXPECT_EQ(waits, (std::vector<int>{1000, 2000, 4000, 4000, 4000, 4000, 4000}));
  EXPECT_EQ(Status(), Texts().connectFailed);
  FireRetry();
  AcceptAndAnswer();
  EXPECT_EQ(Status(), Texts().monitoring);
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connected);
  // Logged in once: the next failure waits the first delay again.
  client.ServerCloses();
  EXPECT_EQ(Status(), Texts().connectionLost);
  EXPECT_EQ(linkTimer.period, 1000);
}

TEST_F(LinkTest, ConnectThatCannotStartIsShownNotOverwritten) {
  client.connectStarts = false;
  Click();
  EXPECT_EQ(window.caption, Texts().stopCaption);
  EXPECT_EQ(Status(), Texts().connectFailed);
  EXPECT_EQ(linkTimer.period, 1000);
  FireRetry();
  EXPECT_EQ(Status(), Texts().connectFailed);
  EXPECT_EQ(linkTimer.period, 2000);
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
  ASSERT_GT(linkTimer.period, 0);
  Click();  // stop while waiting to retry
  EXPECT_EQ(linkTimer.period, 0);
  EXPECT_FALSE(linkTimer.Fire());
  EXPECT_EQ(client.connects.size(), 1u);
  EXPECT_EQ(Status(), "");

  // Started again and stopped; then the server closes: no visible change, no reconnect.
  Click();
  client.Accept();
  Click();
  client.ServerCloses();
  EXPECT_EQ(Status(), "");
  EXPECT_EQ(linkTimer.period, 0);
  EXPECT_EQ(client.connects.size(), 2u);
  EXPECT_EQ(window.caption, Texts().startCaption);
}

TEST_F(LinkTest, UnreachableServerStillSwitchesCaptionAndKeepsAlive) {
  Click();
  EXPECT_EQ(window.caption, Texts().stopCaption);
  // A connect that hangs: keep-alives go out all the same (and fail), and the heartbeat alone
  // never gives the connection up; the login's deadline does (see LoginDeadline below).
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(keepAlive.Fire());
  EXPECT_EQ(Bodies().back(), kKeepLiveBody);
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connecting);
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

TEST_F(LinkTest, PingreqIsAnsweredWithMrklAtOnceOnItsConnection) {
  Click();
  AcceptAndAnswer();
  const std::size_t before = client.sent.size();
  // Two in one block, and one cut across two blocks: each answered once it is whole.
  ByteBuffer two = ServerFrame("type@=pingreq/");
  const ByteBuffer second = ServerFrame("type@=pingreq/tick@=1/");
  two.insert(two.end(), second.begin(), second.end());
  client.Push(two);
  const ByteBuffer third = ServerFrame("type@=pingreq/");
  client.Push(std::span(third).first(15));
  EXPECT_EQ(client.sent.size(), before + 2);
  client.Push(std::span(third).subspan(15));
  ASSERT_EQ(client.sent.size(), before + 3);
  for (std::size_t i = before; i < client.sent.size(); ++i) {
    EXPECT_EQ(client.SentBodies()[i], "type@=mrkl/");
    EXPECT_EQ(client.sent[i].connection, 1);
  }
  // Only the message itself: not a text that merely starts alike, nor one that mentions it.
  client.Push(ServerFrame("type@=pingreqx/"));
  client.Push(ServerFrame("type@=chatmsg/txt@=type@=pingreq//"));
  EXPECT_EQ(client.sent.size(), before + 3);
  // The rows still see every frame.
  EXPECT_EQ(frames.size(), 6u);
}

// What counts as the answer to the login, and what happens without one: the connection is
// given up at the deadline, the pane says so, and the next address is tried at once.
struct DeadlineCase {
  const char* name;
  LoginAnswer answer;
  bool connects;      // the server takes the connection
  const char* sends;  // what it sends after that (nullptr: nothing)
  bool givenUp;
  bool timedOut = false;  // the connection never came up: the pane says the connect timed out
};

class LoginDeadline : public LinkTest, public ::testing::WithParamInterface<DeadlineCase> {
 protected:
  LoginDeadline() : LinkTest(Options()) {}
  static LinkOptions Options() {
    LinkOptions options = DefaultOptions();
    options.addresses = {{"first.example", 8601}, {"second.example", 8602}};
    options.loginAnswer = GetParam().answer;
    return options;
  }
};

TEST_P(LoginDeadline, AnUnansweredLoginIsGivenUpForTheNextAddress) {
  const DeadlineCase& c = GetParam();
  Click();
  ASSERT_EQ(linkTimer.period, 6000);  // 6 s from the connect on
  if (c.connects) client.Accept();
  if (c.sends != nullptr) client.Push(ServerFrame(c.sends));
  EXPECT_EQ(link.LoggedIn(), !c.givenUp);
  if (!c.givenUp) {
    // The deadline is over, and nothing else watches a link without a silence limit.
    EXPECT_EQ(linkTimer.period, 0);
    EXPECT_EQ(Status(), Texts().monitoring);
    return;
  }
  clock.Advance(std::chrono::milliseconds(kLoginAnswerMs));
  ASSERT_TRUE(linkTimer.Fire());
  EXPECT_EQ(client.disconnects, 1);
  EXPECT_EQ(Status(), c.timedOut ? Texts().linkDown.timedOut : Texts().noAnswer);
  EXPECT_EQ(window.caption, Texts().stopCaption);
  // The six seconds were the wait: the next address comes at once, with login and join.
  EXPECT_EQ(linkTimer.period, 1);
  ASSERT_TRUE(linkTimer.Fire());
  ASSERT_EQ(client.connects.size(), 2u);
  EXPECT_EQ(client.connects[1].host, "second.example");
  EXPECT_EQ(client.connects[1].port, 8602);
  EXPECT_EQ(Bodies().back(), "type@=joingroup/rid@=100/gid@=-9999/");
  AcceptAndAnswer();
  EXPECT_EQ(Status(), Texts().monitoring);
  EXPECT_TRUE(link.LoggedIn());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginDeadline,
    ::testing::Values(
        DeadlineCase{"WebSocketLoginres", LoginAnswer::LoginRes, true, "type@=loginres/x@=1/",
                     false},
        DeadlineCase{"WebSocketOtherData", LoginAnswer::LoginRes, true, "type@=mrkl/", true},
        DeadlineCase{"WebSocketNothing", LoginAnswer::LoginRes, true, nullptr, true},
        DeadlineCase{"TcpAnyData", LoginAnswer::AnyData, true, "type@=chatmsg/", false},
        DeadlineCase{"TcpNothing", LoginAnswer::AnyData, true, nullptr, true},
        DeadlineCase{"ConnectHangs", LoginAnswer::AnyData, false, nullptr, true, true}),
    [](const ::testing::TestParamInfo<DeadlineCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(LinkTest, TheDeadlineSleepsOnceTheUserStopped) {
  Click();
  client.Accept();
  Click();
  EXPECT_EQ(linkTimer.period, 0);
  EXPECT_EQ(client.disconnects, 0);  // the described stop keeps the connection
}

// The failures' waits as the user meets them: attempts over five minutes of a refusing server,
// and how soon a server that comes back is reached.
class RefusingServer : public LinkTest {
 protected:
  // Refuses every attempt until `until` on the clock (from the first attempt); the attempts
  // made, and the moment of the one that got through.
  struct Run {
    int attempts = 0;
    std::chrono::milliseconds reachedAt{0};
  };
  Run RefuseUntil(std::chrono::milliseconds until, std::chrono::milliseconds horizon) {
    const auto start = clock.now;
    Run run;
    for (;;) {
      ++run.attempts;
      if (clock.now - start >= until) {
        AcceptAndAnswer();
        run.reachedAt = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now - start);
        return run;
      }
      client.Refuse();
      if (clock.now - start + std::chrono::milliseconds(linkTimer.period) >= horizon) return run;
      FireRetry();
    }
  }
};

TEST_F(RefusingServer, FiveMinutesOfRefusalCostSixteenAttemptsNotSeventySeven) {
  Click();
  const Run run = RefuseUntil(std::chrono::hours(1), std::chrono::minutes(5));
  // At 0, 1, 3, 7, 11, ... 27 s (young failures, 4 s apart), then 31, 39, 55, 87 s and once a
  // minute: 147, 207, 267 s. Waits of at most 4 s throughout would have made 77.
  EXPECT_EQ(run.attempts, 16);
  EXPECT_EQ(linkTimer.period, 60000);
  EXPECT_EQ(Status(), Texts().connectFailed);
}

TEST_F(RefusingServer, AServerBackWithinHalfAMinuteIsReachedWithinFiveSeconds) {
  for (const double draw : {-1.0, 0.0, 1.0}) {
    for (const int outageMs : {500, 3500, 10000, 21000, 29999, 30000}) {
      SCOPED_TRACE(std::to_string(outageMs) + " ms away, draw " + std::to_string(draw));
      LinkOptions options = DefaultOptions();
      options.retryJitter = [draw] { return draw; };
      LinkGroup group(window, clock, state,
                      Parts(options, client, keepAlive, linkTimer,
                            [](std::span<const std::uint8_t>, const BodyPass&) {}));
      window.caption = Texts().startCaption;
      group.OnButtonClicked();
      const Run run = RefuseUntil(std::chrono::milliseconds(outageMs), std::chrono::minutes(5));
      EXPECT_GE(run.reachedAt.count(), outageMs);
      EXPECT_LE(run.reachedAt.count(), outageMs + 4800);
      EXPECT_EQ(window.StatusText(ports::kMessagePane), Texts().monitoring);
      group.Shutdown();
    }
  }
}

TEST_F(LinkTest, AConnectionThatHeldIsRetriedAtOnceAShortOneAfterTheFirstWait) {
  const struct {
    int upMs;
    int wait;
  } examples[] = {{kHeldConnectionMs, 1},
                  {kHeldConnectionMs + 600000, 1},
                  {kHeldConnectionMs - 1, 1000},
                  {0, 1000}};
  Click();
  for (const auto& e : examples) {
    SCOPED_TRACE(e.upMs);
    AcceptAndAnswer();
    clock.Advance(std::chrono::milliseconds(e.upMs));
    client.ServerCloses();
    EXPECT_EQ(Status(), Texts().connectionLost);
    EXPECT_EQ(linkTimer.period, e.wait);
    FireRetry();
    // The same address again: it worked.
    EXPECT_EQ(client.connects.back().host, "danmu.example");
  }
  // After the retry at once the waits are young and short again.
  AcceptAndAnswer();
  clock.Advance(std::chrono::minutes(1));
  client.ServerCloses();
  EXPECT_EQ(FireRetry(), 1);
  client.Refuse();
  EXPECT_EQ(FireRetry(), 1000);
  client.Refuse();
  EXPECT_EQ(linkTimer.period, 2000);
}

class SilentServer : public LinkTest {
 protected:
  static constexpr int kLimitMs = 50000;
  SilentServer() : LinkTest(Options()) {}
  static LinkOptions Options() {
    LinkOptions options = DefaultOptions();
    options.silenceLimitMs = kLimitMs;
    return options;
  }
};

TEST_F(SilentServer, ASilentConnectionIsLostAtTheLimitAfterItsLastByte) {
  Click();
  AcceptAndAnswer();
  EXPECT_EQ(linkTimer.period, kLimitMs);
  clock.Advance(std::chrono::seconds(20));
  client.Push(ServerFrame("type@=chatmsg/"));
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(linkTimer.Fire());  // 30 s after the last byte: sleeps on until its limit
  EXPECT_EQ(linkTimer.period, 20000);
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connected);
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(linkTimer.Fire());
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::WaitingToRetry);
  EXPECT_EQ(client.disconnects, 1);
  EXPECT_EQ(Status(), Texts().linkDown.silent);
  // It had been up for 70 s: back at once, and the new connection is watched afresh.
  EXPECT_EQ(FireRetry(), 1);
  AcceptAndAnswer();
  EXPECT_EQ(linkTimer.period, kLimitMs);
  EXPECT_EQ(Status(), Texts().monitoring);
}

TEST_F(SilentServer, AStreamingConnectionWakesTheWatchdogAboutOncePerLimit) {
  Click();
  AcceptAndAnswer();
  int wakeUps = 0;
  // Ten minutes of a frame every 200 ms, the watchdog fired whenever its wait is over.
  auto due = clock.now + std::chrono::milliseconds(linkTimer.period);
  for (int i = 0; i < 3000; ++i) {
    clock.Advance(std::chrono::milliseconds(200));
    client.Push(ServerFrame("type@=chatmsg/"));
    if (clock.now >= due) {
      ASSERT_TRUE(linkTimer.Fire());
      ++wakeUps;
      due = clock.now + std::chrono::milliseconds(linkTimer.period);
    }
  }
  EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::Connected);
  EXPECT_LE(wakeUps, 600 / 50 + 1);
}

TEST_F(SilentServer, TheWatchdogSleepsAfterAStop) {
  Click();
  AcceptAndAnswer();
  Click();
  EXPECT_EQ(linkTimer.period, 0);
  clock.Advance(std::chrono::minutes(10));
  for (int i = 0; i < 6; ++i) keepAlive.Fire();
  EXPECT_EQ(client.disconnects, 0);
  EXPECT_EQ(Bodies().back(), "type@=keeplive/tick@=1500000600/");
}

class MrklLinkTest : public LinkTest {
 protected:
  MrklLinkTest() : LinkTest(MrklOptions()) {}
  static LinkOptions MrklOptions() {
    LinkOptions options = DefaultOptions();
    options.keepAlive = KeepAlive::Mrkl;
    return options;
  }
};

TEST_F(MrklLinkTest, HeartbeatIsMrkl) {
  Click();
  ASSERT_TRUE(keepAlive.Fire());
  EXPECT_EQ(Bodies().back(), "type@=mrkl/");
}

// The reason a connect failed, as the client tells it, on status pane 1.
TEST_F(LinkTest, ACertificateReasonIsShownWithTheFailedConnect) {
  ConnectFailure reason = ConnectFailure::Other;
  LinkOptions options = DefaultOptions();
  options.connectFailure = [&reason] { return reason; };
  LinkGroup group(window, clock, state,
                  Parts(options, client, keepAlive, linkTimer,
                        [](std::span<const std::uint8_t>, const BodyPass&) {}));
  const struct {
    ConnectFailure why;
    AnsiText status;
  } examples[] = {
      {ConnectFailure::Other, Texts().connectFailed},
      {ConnectFailure::CertificateUntrusted, Texts().connectFailedUntrusted},
      {ConnectFailure::CertificateExpired, Texts().connectFailedExpired},
      {ConnectFailure::CertificateNotYetValid, Texts().connectFailedNotYetValid},
      {ConnectFailure::CertificateWrongName, Texts().connectFailedWrongName},
      {ConnectFailure::CertificateInvalid, Texts().connectFailedCertificate},
  };
  group.OnButtonClicked();
  for (const auto& e : examples) {
    reason = e.why;
    client.Refuse();
    EXPECT_EQ(Status(), e.status) << static_cast<int>(e.why);
    FireRetry();
  }
  // Without CA certificates every server is untrusted, and the better text says what to do.
  group.SetConnectFailedText("no CA store");
  reason = ConnectFailure::CertificateUntrusted;
  client.Refuse();
  EXPECT_EQ(Status(), "no CA store");
  group.Shutdown();
}

// Today's servers (--live, --barrage-server): the join waits for loginres, the server's word on
// why it lets us go ends the connection, and its clock and our address are heard.
class MaintainedLinkTest : public LinkTest {
 protected:
  MaintainedLinkTest() : LinkTest(Options(*this)) {}
  static LinkOptions Options(MaintainedLinkTest& test) {
    LinkOptions options = DefaultOptions();
    options.addresses = {{"first.example", 8601}, {"second.example", 8602}};
    options.dialect = Dialect::Maintained;
    options.loginAnswer = LoginAnswer::LoginRes;
    options.trace = [&test](const std::string& line) { test.said.push_back(line); };
    options.unknownTypes = std::make_shared<UnknownTypes>();
    options.serverTime = [&test](std::int64_t serverMs, std::chrono::system_clock::time_point at) {
      test.serverTimes.emplace_back(
          serverMs,
          std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
    };
    return options;
  }
  bool Said(const std::string& part) const {
    return std::any_of(said.begin(), said.end(),
                       [&part](const std::string& line) { return line.find(part) != line.npos; });
  }
  long SaidCount(const std::string& part) const {
    return std::count_if(said.begin(), said.end(),
                         [&part](const std::string& line) { return line.find(part) != line.npos; });
  }

  std::vector<std::string> said;
  std::vector<std::pair<std::int64_t, std::int64_t>> serverTimes;
};

TEST_F(MaintainedLinkTest, TheJoinWaitsForLoginresAndGoesOnce) {
  Click();
  client.Accept();
  EXPECT_EQ(Bodies(), std::vector<std::string>{"type@=loginreq/roomid@=100/"});
  client.Push(ServerFrame("type@=chatmsg/"));  // not the answer
  EXPECT_EQ(Bodies().size(), 1u);
  client.Push(ServerFrame("type@=loginres/userid@=0/ip@=203.0.113.9/now@=0/"));
  EXPECT_EQ(Bodies(), (std::vector<std::string>{"type@=loginreq/roomid@=100/",
                                                "type@=joingroup/rid@=100/gid@=-9999/"}));
  client.Push(ServerFrame("type@=loginres/userid@=0/ip@=203.0.113.9/"));
  EXPECT_EQ(Bodies().size(), 2u);
  EXPECT_EQ(SaidCount("the server sees us as 203.0.113.9"), 1);
  // A zero "now" is no moment; the rows still see both answers.
  EXPECT_TRUE(serverTimes.empty());
  EXPECT_EQ(frames.size(), 3u);
}

TEST_F(MaintainedLinkTest, WithoutLoginresNoJoinAndTheNextAddressOnTheBackoff) {
  Click();
  client.Accept();
  clock.Advance(std::chrono::milliseconds(kLoginAnswerMs));
  ASSERT_TRUE(linkTimer.Fire());
  EXPECT_EQ(Status(), Texts().noAnswer);
  EXPECT_EQ(Bodies(), std::vector<std::string>{"type@=loginreq/roomid@=100/"});
  ASSERT_TRUE(linkTimer.Fire());
  ASSERT_EQ(client.connects.size(), 2u);
  EXPECT_EQ(client.connects[1].host, "second.example");
  client.Accept();
  client.Push(ServerFrame("type@=loginres/"));
  EXPECT_EQ(Bodies().back(), "type@=joingroup/rid@=100/gid@=-9999/");
  EXPECT_EQ(Status(), Texts().monitoring);
}

// The server's word on why it lets us go: the connection ends there, nothing after it in the
// same read reaches the rows, the pane shows the type and code, and the retry waits its turn.
TEST_F(MaintainedLinkTest, AServerWordEndsTheConnectionWithItsCode) {
  const struct {
    const char* body;
    const char* shown;
  } cases[] = {
      {"type@=error/code@=51/", "error 51"},
      {"type@=killuser/rid@=100/", "killuser"},
      {"type@=sysalert/code@=7/txt@=x/", "sysalert 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    if (link.ConnectionState() == BarrageLink::Connection::None) Click();
    AcceptAndAnswer();
    frames.clear();
    const ByteBuffer word = ServerFrame(c.body);
    const ByteBuffer after = ServerFrame("type@=spbc/sn@=x/");
    std::string block(word.begin(), word.end());
    block.append(after.begin(), after.end());
    const int disconnects = client.disconnects;
    client.Push(block);
    EXPECT_EQ(client.disconnects, disconnects + 1);
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(link.ConnectionState(), BarrageLink::Connection::WaitingToRetry);
    EXPECT_EQ(Status(), Texts().linkDown.kickedHead + c.shown + Texts().linkDown.kickedTail);
    EXPECT_GT(linkTimer.period, 1);  // not at once: the server did not want us
    FireRetry();
  }
}

TEST_F(MaintainedLinkTest, TheServersMomentsReachTheClockWithTheirArrival) {
  Click();
  client.Accept();
  client.Push(ServerFrame("type@=loginres/now@=1500000030/"));
  clock.Advance(std::chrono::milliseconds(250));
  client.Push(ServerFrame("type@=pingreq/tick@=1500000030400/"));
  client.Push(ServerFrame("type@=pingreq/tick@=15x0000030400/"));  // no moment
  EXPECT_EQ(serverTimes, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                             {1500000030000, 1500000000000}, {1500000030400, 1500000000250}}));
  EXPECT_EQ(Bodies().back(), "type@=mrkl/");  // each pingreq is still answered
}

TEST_F(MaintainedLinkTest, AConnectionSilentAfterItsJoinIsGivenUpAsSilent) {
  LinkOptions options = Options(*this);
  options.silenceLimitMs = 30000;
  FakeTcpClient other;
  fakes::FakeTimer otherKeepAlive;
  fakes::FakeTimer otherTimer;
  LinkGroup silentGroup(window, clock, state,
                        Parts(options, other, otherKeepAlive, otherTimer,
                              [](std::span<const std::uint8_t>, const BodyPass&) {}));
  silentGroup.OnButtonClicked();
  other.Accept();
  other.Push(ServerFrame("type@=loginres/"));
  EXPECT_EQ(otherTimer.period, 30000);
  clock.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(otherTimer.Fire());
  EXPECT_EQ(other.disconnects, 1);
  EXPECT_EQ(Status(), Texts().linkDown.silent);
  silentGroup.Shutdown();
}

TEST(UnknownTypes, AFewSamplesOfEachUnknownTypeAndNoneOfTheKnown) {
  UnknownTypes sampler;
  EXPECT_EQ(MessageType("type@=newthing/a@=1/"), "newthing");
  EXPECT_EQ(MessageType("a@=1/type@=x/"), "");
  int taken = 0;
  for (int i = 0; i < 20; ++i) taken += sampler.Take("newthing") ? 1 : 0;
  EXPECT_EQ(taken, kSamplesPerType);
  EXPECT_FALSE(sampler.Take("chatmsg"));
  EXPECT_FALSE(sampler.Take(""));
  // However many types a server invents, the record stays bounded.
  for (std::size_t i = 0; i < 2 * kMaxSampledTypes; ++i) sampler.Take("t" + std::to_string(i));
  EXPECT_FALSE(sampler.Take("one-more-type"));
}

TEST_F(MaintainedLinkTest, UnknownTypesAreSampledInTheTrace) {
  Click();
  AcceptAndAnswer();
  for (int i = 0; i < 8; ++i) client.Push(ServerFrame("type@=mystery/n@=" + std::to_string(i)));
  client.Push(ServerFrame("type@=chatmsg/txt@=hi/"));
  EXPECT_EQ(SaidCount("a message of a type we do not read: type@=mystery/"), kSamplesPerType);
  EXPECT_FALSE(Said("type@=chatmsg"));
}

// The clock the rows read: the computer's plus the median of what the servers said, so that one
// late frame moves nothing and a hostile moment is refused.
TEST(ServerClock, TheMedianOffsetCorrectsTheLocalClock) {
  fakes::FakeClock local(1500000000);
  ServerClock clock(local);
  EXPECT_EQ(clock.Now(), local.Now());
  const auto at = local.Now();
  EXPECT_TRUE(clock.Observe(1500000030000, at));
  EXPECT_TRUE(clock.Observe(1500000030100, at));
  EXPECT_TRUE(clock.Observe(1500000000000, at));  // one stuck behind a flood
  EXPECT_EQ(clock.OffsetMs(), 30000);
  EXPECT_EQ(clock.Now(), local.Now() + std::chrono::seconds(30));
  EXPECT_FALSE(clock.Observe(1500000000000 + 2 * kLargestOffsetMs, at));
  EXPECT_EQ(clock.OffsetMs(), 30000);
  EXPECT_EQ(&clock.Local(), &local);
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
      options.addresses = {{"danmu.example", static_cast<std::uint16_t>(8601 + i)}};
      parts.push_back(
          LinkParts{options, clients[i], keepAlives[i], linkTimers[i],
                    [this, i](std::span<const std::uint8_t>, const BodyPass&) { ++frames[i]; }});
    }
    return parts;
  }
  AnsiText Status() const { return window.StatusText(ports::kMessagePane); }
  // "1/2 reconnecting", naming the link that is down and why.
  static AnsiText Reconnecting(const char* counts, int link, const AnsiText& why) {
    const auto& down = Texts().linkDown;
    return Texts().monitoring + " " + counts + " " + Texts().linksReconnecting + down.openLink +
           std::to_string(link) + down.colon + why + down.close;
  }

  fakes::FakeWindow window;
  fakes::FakeClock clock;
  ProgramState state;
  std::array<FakeTcpClient, 2> clients;
  std::array<fakes::FakeTimer, 2> keepAlives;
  std::array<fakes::FakeTimer, 2> linkTimers;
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
  EXPECT_EQ(Status(), Reconnecting("1/2", 1, Texts().linkDown.shortLost));
  clients[1].ServerCloses();
  EXPECT_EQ(Status(), Texts().connectionLost);  // only when all are down
  ASSERT_TRUE(linkTimers[1].Fire());
  clients[1].Accept();
  EXPECT_EQ(Status(), Reconnecting("1/2", 1, Texts().linkDown.shortLost));
  ASSERT_TRUE(linkTimers[0].Fire());
  clients[0].Accept();
  EXPECT_EQ(Status(), Texts().monitoring);
}

TEST_F(TwoLinksTest, ALinkThatCannotStartIsShownAfterTheCaption) {
  clients[1].connectStarts = false;
  group.OnButtonClicked();
  EXPECT_EQ(window.caption, Texts().stopCaption);
  EXPECT_EQ(Status(), Reconnecting("1/2", 2, Texts().linkDown.shortConnectFailed));
  EXPECT_EQ(group.Link(0).ConnectionState(), BarrageLink::Connection::Connecting);
  EXPECT_EQ(group.Link(1).ConnectionState(), BarrageLink::Connection::WaitingToRetry);
}

TEST_F(TwoLinksTest, ABetterReasonForFailedConnectsIsShownWhenAllFail) {
  group.SetConnectFailedText("no CA store");
  group.OnButtonClicked();
  clients[0].Refuse();
  EXPECT_EQ(Status(), Reconnecting("1/2", 1, Texts().linkDown.shortConnectFailed));
  clients[1].Refuse();
  EXPECT_EQ(Status(), "no CA store");
}

TEST_F(TwoLinksTest, AnUnansweredLoginIsSaidBeforeAFailedConnect) {
  group.OnButtonClicked();
  clients[0].Refuse();
  clients[1].Accept();
  ASSERT_TRUE(linkTimers[1].Fire());  // the login's deadline
  EXPECT_EQ(Status(), Texts().noAnswer);
  // A link that keeps its connection while the other has none is "reconnecting", not silent:
  // --links 2 never quietly runs on one.
  ASSERT_TRUE(linkTimers[1].Fire());
  clients[1].Accept();
  clients[1].Push(EncodeMessage("type@=loginres/"));
  EXPECT_EQ(Status(), Reconnecting("1/2", 1, Texts().linkDown.shortConnectFailed));
}

}  // namespace
}  // namespace kestrova::barrage
