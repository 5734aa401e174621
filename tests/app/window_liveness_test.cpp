// A dead connection noticed fast and a returning server reached fast, on a real clock against the
// local barrage server: one test per transport for a server that falls silent without closing,
// one for a server that is away for eight seconds, and one for a server that takes a
// connection and never answers it.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>
#include <memory>
#include <optional>

#include "local_servers.h"
#include "text/program_texts.h"
#include "window_fixture.h"

namespace kestrova::app {
namespace {

using barrage::BarrageLink;

class LivenessTest : public WindowTest {
 protected:
  // The program's options for the server with the room given, 按钮1 clicked once enabled.
  window::MainWindow& Monitor(Options options) {
    options.room = "9999";
    options.start = true;
    return Open(options).Window();
  }
  bool WaitForStatus(const AnsiText& text, int timeoutMs = kWaitMs) {
    return QTest::qWaitFor(
        [&] { return m_session->Window().StatusText(ports::kMessagePane) == text; }, timeoutMs);
  }
};

// Over WebSocket the pings find a silent server, however long the heartbeat: the heartbeat here
// is far too long for the watchdog to act within the test.
TEST_F(LivenessTest, ASilentWebSocketServerIsNoticedByItsMissingPong) {
  BarrageServer barrage({QStringLiteral("--ws"), QStringLiteral("--rockets"), QStringLiteral("4"),
                         QStringLiteral("--silent-after"), QStringLiteral("2"),
                         QStringLiteral("--rocket-rate"), QStringLiteral("20"),
                         QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(barrage.address.isEmpty());
  Options options =
      OptionsFor(QStringLiteral("127.0.0.1:9/config"), QStringLiteral("ws://") + barrage.address);
  m_timings.keepAlivePeriodMs = 600000;
  m_timings.pingIntervalMs = 300;
  m_timings.pongTimeoutMs = 300;
  window::MainWindow& window = Monitor(options);
  ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("silent 1"), kWaitMs));
  ASSERT_TRUE(WaitForStatus(text::Texts().connectionLost));
  // The second connection brings the rest.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 4; }, kWaitMs));
  ExpectRowsAreTheRocketsSent(window, barrage.RocketsSent());
}

// Over TCP, a connection that has streamed and then says nothing for its silence limit is lost;
// the heartbeat here is far too long to play any part.
TEST_F(LivenessTest, ASilentTcpServerIsNoticedAtItsSilenceLimit) {
  BarrageServer barrage({QStringLiteral("--rockets"), QStringLiteral("4"),
                         QStringLiteral("--silent-after"), QStringLiteral("2"),
                         QStringLiteral("--rocket-rate"), QStringLiteral("20"),
                         QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(barrage.address.isEmpty());
  Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"), barrage.address);
  m_timings.keepAlivePeriodMs = 600000;
  m_timings.tcpSilenceLimitMs = 600;
  window::MainWindow& window = Monitor(options);
  ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("silent 1"), kWaitMs));
  ASSERT_TRUE(WaitForStatus(text::Texts().linkDown.silent));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 4; }, kWaitMs));
  ExpectRowsAreTheRocketsSent(window, barrage.RocketsSent());
}

// A server away for eight seconds is reached again within five of its return: the waits between
// attempts never grow beyond four seconds and a bit.
TEST_F(LivenessTest, AServerBackAfterEightSecondsIsReachedWithinFive) {
  auto barrage = std::make_unique<BarrageServer>(
      QStringList{QStringLiteral("--rocket-rate"), QStringLiteral("0")});
  ASSERT_FALSE(barrage->address.isEmpty());
  const QString address = barrage->address;
  window::MainWindow& window = Monitor(OptionsFor(QStringLiteral("127.0.0.1:9/config"), address));
  ASSERT_TRUE(WaitForStatus(text::Texts().monitoring));
  ASSERT_TRUE(barrage->process.WaitForLine(QStringLiteral("recv 1 joingroup"), kWaitMs));

  barrage.reset();  // the server goes away, closing the connection
  ASSERT_TRUE(WaitForStatus(text::Texts().connectionLost));
  QTest::qWait(8000);
  barrage = std::make_unique<BarrageServer>(
      QStringList{QStringLiteral("--listen"), address, QStringLiteral("--rockets"),
                  QStringLiteral("1"), QStringLiteral("--rocket-rate"), QStringLiteral("50"),
                  QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_EQ(barrage->address, address);
  QElapsedTimer back;
  back.start();
  ASSERT_TRUE(barrage->process.WaitForLine(QStringLiteral("recv 1 joingroup"), 10000));
  EXPECT_LT(back.elapsed(), 5000);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 1; }, kWaitMs));
  EXPECT_EQ(window.StatusText(ports::kMessagePane), text::Texts().monitoring);
}

struct IgnoringCase {
  const char* name;
  const char* scheme;  // of both addresses
  const char* mode;    // the servers' transport option, if any
};

class IgnoredFirstAddress : public LivenessTest,
                            public ::testing::WithParamInterface<IgnoringCase> {};

// The first address takes the connection and never answers (over WebSocket it even answers the
// pings, but sends no loginres): at most the login's six seconds go by before the second
// address lists the rockets.
TEST_P(IgnoredFirstAddress, TheSecondAddressListsRocketsWithinSixSeconds) {
  const IgnoringCase& c = GetParam();
  QStringList mode;
  if (*c.mode != '\0') mode << QString::fromLatin1(c.mode);
  BarrageServer ignoring(mode +
                         QStringList{QStringLiteral("--ignore-first"), QStringLiteral("100")});
  BarrageServer serving(mode + QStringList{QStringLiteral("--rockets"), QStringLiteral("3"),
                                           QStringLiteral("--rocket-rate"), QStringLiteral("50"),
                                           QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(ignoring.address.isEmpty());
  ASSERT_FALSE(serving.address.isEmpty());
  const QString scheme = QString::fromLatin1(c.scheme);
  const std::optional<transport::BarrageServers> list = transport::ParseBarrageServerList(
      (scheme + ignoring.address + QLatin1Char(',') + scheme + serving.address).toStdString());
  ASSERT_TRUE(list.has_value());
  Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"));
  options.barrageServers = *list;
  QElapsedTimer sinceStart;
  sinceStart.start();
  window::MainWindow& window = Monitor(options);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() >= 1; }, kWaitMs));
  EXPECT_LT(sinceStart.elapsed(), 6000 + 1500);
  EXPECT_TRUE(ignoring.process.WaitForLine(QStringLiteral("recv 1 loginreq")));
  EXPECT_TRUE(ignoring.process.LinesStartingWith(QStringLiteral("client 2")).isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 3; }, kWaitMs));
  ExpectRowsAreTheRocketsSent(window, serving.RocketsSent());
  EXPECT_EQ(window.StatusText(ports::kMessagePane), text::Texts().monitoring);
}

INSTANTIATE_TEST_SUITE_P(Transports, IgnoredFirstAddress,
                         ::testing::Values(IgnoringCase{"Tcp", "", ""},
                                           IgnoringCase{"WebSocket", "ws://", "--ws"}),
                         [](const ::testing::TestParamInfo<IgnoringCase>& info) {
                           return std::string(info.param.name);
                         });

// Two links to one address whose server ignores the first connection: the ignored link is not
// left standing, so --links 2 does not quietly run on one.
TEST_F(LivenessTest, AnIgnoredLinkTriesAgainAndBothEndUpServed) {
  BarrageServer barrage({QStringLiteral("--ignore-first"), QStringLiteral("1"),
                         QStringLiteral("--rocket-rate"), QStringLiteral("0")});
  ASSERT_FALSE(barrage.address.isEmpty());
  Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"), barrage.address);
  options.links = 2;
  m_timings.loginAnswerMs = 500;
  Monitor(options);
  ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("ignore 1"), kWaitMs));
  ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("recv 3 joingroup"), kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return m_session->Link(0).LoggedIn() && m_session->Link(1).LoggedIn() &&
               m_session->Window().StatusText(ports::kMessagePane) == text::Texts().monitoring;
      },
      kWaitMs));
  EXPECT_TRUE(barrage.process.LinesStartingWith(QStringLiteral("client 4")).isEmpty());
}

// The server asks pingreq every 300 ms and closes a connection that leaves one unanswered: the
// link answers each with mrkl, and keeps its connection and its rows.
TEST_F(LivenessTest, ThePlatformsPingreqIsAnsweredAndTheConnectionKept) {
  BarrageServer barrage({QStringLiteral("--pingreq"), QStringLiteral("0.3"),
                         QStringLiteral("--rockets"), QStringLiteral("4"),
                         QStringLiteral("--rocket-rate"), QStringLiteral("2"),
                         QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(barrage.address.isEmpty());
  window::MainWindow& window =
      Monitor(OptionsFor(QStringLiteral("127.0.0.1:9/config"), barrage.address));
  ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("done rockets"), kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 4; }, kWaitMs));
  ExpectRowsAreTheRocketsSent(window, barrage.RocketsSent());
  const int pings =
      static_cast<int>(barrage.process.LinesStartingWith(QStringLiteral("pingreq 1")).size());
  EXPECT_GE(pings, 3);
  // Over TCP the heartbeat is keeplive: every mrkl the server got answered a pingreq.
  EXPECT_GE(barrage.process.LinesStartingWith(QStringLiteral("recv 1 mrkl")).size(), pings - 1);
  EXPECT_TRUE(barrage.process.LinesStartingWith(QStringLiteral("unanswered")).isEmpty());
  EXPECT_TRUE(barrage.process.LinesStartingWith(QStringLiteral("client 2")).isEmpty());
}

}  // namespace
}  // namespace kestrova::app
