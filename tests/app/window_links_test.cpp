// The window's links against today's platform as it stands in on loopback: why a wss:// server
// is refused, said where the user looks; --live's two kinds of link against one server serving
// both, with the platform's gateway (the local configuration server's --gateway) asked only to
// say what it names; and the join that waits for loginres.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <memory>
#include <string>

#include "local_servers.h"
#include "support/test_pki.h"
#include "text/program_texts.h"
#include "window_fixture.h"

namespace kestrova::app {
namespace {

class LinksWindowTest : public WindowTest {
 protected:
  void SetUp() override {
    QString error;
    m_pki = SharedTestPki(&error);
    ASSERT_NE(m_pki, nullptr) << error.toStdString();
  }

  // A session as the program makes it, with the --verbose lines kept.
  Session& OpenTraced(const Options& options) {
    SessionPlatform platform{.urlOpener = m_opener,
                             .soundPlayer = m_sound,
                             .clock = m_clock,
                             .attachSkin = {},
                             .detachSkin = {},
                             .outputs = {},
                             .trace = [this](const std::string& line) { m_trace.append(line); },
                             .timings = m_timings};
    m_session = std::make_unique<Session>(options, m_state, std::move(platform));
    m_session->RunCreatedHandler();
    return Show();
  }

  bool Traced(const std::string& part) const {
    return std::any_of(m_trace.begin(), m_trace.end(), [&part](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  }

  bool WaitForStatus(const AnsiText& text) {
    return QTest::qWaitFor(
        [&] { return m_session->Window().StatusText(ports::kMessagePane) == text; }, kWaitMs);
  }

  // The local barrage server over wss:// with the given certificate and key.
  static std::unique_ptr<BarrageServer> SecureServer(const QString& certificate, const QString& key,
                                                     QStringList arguments = {}) {
    return std::make_unique<BarrageServer>(QStringList{QStringLiteral("--ws"),
                                                       QStringLiteral("--tls-cert"), certificate,
                                                       QStringLiteral("--tls-key"), key} +
                                           arguments);
  }

  const TestPki* m_pki = nullptr;
  QList<std::string> m_trace;
};

struct RefusedCertificate {
  const char* name;
  const char* certificate;  // server, wrong-name or expired
  bool otherCa;             // the client trusts a CA that signed nothing here
  AnsiText text::ProgramTexts::*status;
  const char* verbose;
};

class CertificateRefused : public LinksWindowTest,
                           public ::testing::WithParamInterface<RefusedCertificate> {};

TEST_P(CertificateRefused, ThePaneAndVerboseSayWhy) {
  const RefusedCertificate& c = GetParam();
  const std::string which = c.certificate;
  const QString certificate = which == "expired"      ? m_pki->expiredCertificate
                              : which == "wrong-name" ? m_pki->wrongNameCertificate
                                                      : m_pki->serverCertificate;
  const QString key = which == "expired"      ? m_pki->expiredKey
                      : which == "wrong-name" ? m_pki->wrongNameKey
                                              : m_pki->serverKey;
  const auto barrage = SecureServer(certificate, key);
  ASSERT_FALSE(barrage->address.isEmpty());
  Options options =
      OptionsFor(QStringLiteral("127.0.0.1:9/config"), QStringLiteral("wss://") + barrage->address);
  options.barrageCaFile = c.otherCa ? m_pki->otherCaCertificate : m_pki->caCertificate;
  options.room = "9999";
  options.start = true;
  OpenTraced(options);
  ASSERT_TRUE(WaitForStatus(text::Texts().*c.status));
  EXPECT_TRUE(Traced(std::string("failed: ") + c.verbose));
  EXPECT_EQ(m_session->Window().RowCount(), 0);
  // Nothing but the handshake reached the server.
  EXPECT_TRUE(barrage->process.LinesStartingWith(QStringLiteral("recv")).isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, CertificateRefused,
    ::testing::Values(RefusedCertificate{"UntrustedCa", "server", true,
                                         &text::ProgramTexts::connectFailedUntrusted,
                                         "the server's certificate is not trusted"},
                      RefusedCertificate{"Expired", "expired", false,
                                         &text::ProgramTexts::connectFailedExpired,
                                         "the server's certificate has expired"},
                      RefusedCertificate{"WrongName", "wrong-name", false,
                                         &text::ProgramTexts::connectFailedWrongName,
                                         "the server's certificate is for another name"}),
    [](const ::testing::TestParamInfo<RefusedCertificate>& info) {
      return std::string(info.param.name);
    });

// --live as the program runs it, with one loopback server standing in for the platform's
// barrage proxy: wss:// on one port and plain TCP on another, one link of each kind, today's
// dialect, and the gateway asked only to say what it names.
Options LiveOptions(const QString& wss, const QString& tcp, const QString& caFile) {
  Options options = DefaultOptions();
  options.barrageServers = *transport::ParseBarrageServerList(
      (QStringLiteral("wss://") + wss + QLatin1Char(',') + tcp).toStdString());
  options.dialect = barrage::Dialect::Maintained;
  options.probeLiveGateway = true;
  options.links = 2;
  options.barrageCaFile = caFile;
  options.room = "288016";
  options.start = true;
  return options;
}

std::string GatewayPrefix(const ConfigServer& gateway) {
  const QString port = gateway.url.section(QLatin1Char(':'), 1).section(QLatin1Char('/'), 0, 0);
  return "http://127.0.0.1:" + port.toStdString() + "/lapi/live/gateway/web/";
}

quint16 PortOf(const QString& address) {
  return address.section(QLatin1Char(':'), -1).toUShort();
}

// Both kinds from one server: the links keep one kind each for the run, each rocket is listed
// once while the server cuts first the one and then the other, and the server the gateway names
// is never connected to, though it stands there ready. The server loses a join that comes before
// its loginres: today's dialect never sends one.
TEST_F(LinksWindowTest, LiveKeepsOneLinkOfEachKindAndListsEachRocketOnceWhileEitherIsCut) {
  const auto barrage = SecureServer(
      m_pki->serverCertificate, m_pki->serverKey,
      {QStringLiteral("--tcp-port"), QStringLiteral("0"), QStringLiteral("--broadcast"),
       QStringLiteral("--lose-early-join"), QStringLiteral("--pingreq"), QStringLiteral("1"),
       QStringLiteral("--rockets"), QStringLiteral("8"), QStringLiteral("--rocket-rate"),
       QStringLiteral("4"), QStringLiteral("--giftbox-share"), QStringLiteral("1"),
       QStringLiteral("--close"), QStringLiteral("1:2"), QStringLiteral("--close"),
       QStringLiteral("2:5"), QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(barrage->address.isEmpty());
  ASSERT_TRUE(barrage->process.WaitForLine(QStringLiteral("listening tcp ")));
  const QString tcp =
      barrage->process.LinesStartingWith(QStringLiteral("listening tcp ")).front().mid(14);
  const auto decoy = SecureServer(m_pki->serverCertificate, m_pki->serverKey);
  ASSERT_FALSE(decoy->address.isEmpty());
  ConfigServer gateway({QStringLiteral("--gateway"), decoy->address});
  ASSERT_FALSE(gateway.url.isEmpty());
  m_timings.liveGatewayPrefix = GatewayPrefix(gateway);
  window::MainWindow& window =
      OpenTraced(LiveOptions(barrage->address, tcp, m_pki->caCertificate)).Window();

  ASSERT_TRUE(barrage->process.WaitForLine(QStringLiteral("done rockets"), kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 8; }, kWaitMs));
  ExpectRowsAreTheRocketsSent(window, barrage->RocketsSent());
  // Both cuts happened, and each link came back on its own kind.
  EXPECT_EQ(barrage->process.LinesStartingWith(QStringLiteral("drop ")).size(), 2);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return m_session->Link(0).LoggedIn() && m_session->Link(1).LoggedIn(); }, kWaitMs));
  EXPECT_EQ(m_session->Link(0).CurrentAddress().port, PortOf(barrage->address));
  EXPECT_EQ(m_session->Link(1).CurrentAddress().port, PortOf(tcp));
  EXPECT_TRUE(barrage->process.LinesStartingWith(QStringLiteral("lost join")).isEmpty());
  EXPECT_TRUE(Traced("the server sees us as"));
  // The gateway was asked and said what it names; nothing ever connected there.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Traced("live gateway: room 288016 names"); }, kWaitMs));
  EXPECT_TRUE(Traced("not connected to"));
  EXPECT_TRUE(decoy->process.LinesStartingWith(QStringLiteral("client ")).isEmpty());
}

// A TCP server that loses a join sent in the same breath as the login: a --barrage-server run
// joins after loginres and lists every rocket; the described road keeps its bytes, and so its
// join is lost there, as the server shows.
TEST_F(LinksWindowTest, AJoinAfterLoginresIsNeverLostAndTheDescribedBytesStay) {
  for (const barrage::Dialect dialect :
       {barrage::Dialect::Maintained, barrage::Dialect::Described}) {
    SCOPED_TRACE(dialect == barrage::Dialect::Maintained ? "maintained" : "described");
    BarrageServer barrage({QStringLiteral("--lose-early-join"), QStringLiteral("--rockets"),
                           QStringLiteral("3"), QStringLiteral("--rocket-rate"),
                           QStringLiteral("20"), QStringLiteral("--linger"), QStringLiteral("60")});
    ASSERT_FALSE(barrage.address.isEmpty());
    Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"), barrage.address);
    options.dialect = dialect;
    options.room = "9999";
    options.start = true;
    window::MainWindow& window = OpenTraced(options).Window();
    ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("recv 1 loginreq")));
    if (dialect == barrage::Dialect::Described) {
      ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("lost join 1")));
      // The described login and join, back to back, as before.
      const QStringList received = barrage.process.LinesStartingWith(QStringLiteral("recv 1 "));
      ASSERT_GE(received.size(), 2);
      EXPECT_TRUE(
          received[0].startsWith(QStringLiteral("recv 1 loginreq type@=loginreq/roomid@=9999/")));
      EXPECT_TRUE(received[1].startsWith(
          QStringLiteral("recv 1 joingroup type@=joingroup/rid@=9999/gid@=-9999/")));
      EXPECT_EQ(window.RowCount(), 0);
    } else {
      ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 3; }, kWaitMs));
      ExpectRowsAreTheRocketsSent(window, barrage.RocketsSent());
      EXPECT_TRUE(barrage.process.LinesStartingWith(QStringLiteral("lost join")).isEmpty());
    }
    m_session.reset();
  }
}

}  // namespace
}  // namespace kestrova::app
