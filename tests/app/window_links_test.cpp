// The window's links against today's platform as it stands in on loopback: why a wss:// server
// is refused, said where the user looks, and --live's servers named by the platform's gateway
// (the local configuration server's --gateway), with the built-in ports kept when it fails.
#include <gtest/gtest.h>

#include <QTcpServer>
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

// A port on which nobody listens: taken from the system, then given back.
quint16 DeadPort() {
  QTcpServer probe;
  probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
  return probe.serverPort();
}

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

// --live as the program runs it, with a loopback server standing in for the built-in ports and
// the gateway on loopback: the room's servers come from the gateway.
Options LiveOptions(const QString& builtIn, const QString& caFile) {
  Options options = DefaultOptions();
  options.barrageServer = *transport::ParseBarrageEndpoint(builtIn.toStdString());
  options.discoverLiveServers = true;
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

// The built-in ports are dead here; the server the gateway names lists the rockets, on both
// links.
TEST_F(LinksWindowTest, LiveTakesTheServersTheGatewayNames) {
  const auto barrage =
      SecureServer(m_pki->serverCertificate, m_pki->serverKey,
                   {QStringLiteral("--broadcast"), QStringLiteral("--rockets"), QStringLiteral("3"),
                    QStringLiteral("--rocket-rate"), QStringLiteral("5"),
                    QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(barrage->address.isEmpty());
  ConfigServer gateway({QStringLiteral("--gateway"), barrage->address});
  ASSERT_FALSE(gateway.url.isEmpty());
  m_timings.liveGatewayPrefix = GatewayPrefix(gateway);
  const QString deadBuiltIn = QStringLiteral("wss://127.0.0.1:") + QString::number(DeadPort());
  window::MainWindow& window = OpenTraced(LiveOptions(deadBuiltIn, m_pki->caCertificate)).Window();

  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() == 3; }, kWaitMs));
  ExpectRowsAreTheRocketsSent(window, barrage->RocketsSent());
  EXPECT_TRUE(Traced("live gateway: room 288016 is served by " + barrage->address.toStdString()));
  EXPECT_TRUE(gateway.process.Errors().contains(
      QStringLiteral("POST /lapi/live/gateway/web/288016?isH5=1 ")));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return m_session->Link(0).LoggedIn() && m_session->Link(1).LoggedIn(); }, kWaitMs));
  EXPECT_EQ(window.StatusText(ports::kMessagePane), text::Texts().monitoring);
}

// A gateway that never answers: monitoring runs on the built-in ports from the start, never
// waiting for it, and once its bound is over the built-in ports stay.
TEST_F(LinksWindowTest, LiveKeepsTheBuiltInPortsWhenTheGatewayFails) {
  const auto barrage = SecureServer(m_pki->serverCertificate, m_pki->serverKey,
                                    {QStringLiteral("--rocket-rate"), QStringLiteral("50")});
  ASSERT_FALSE(barrage->address.isEmpty());
  ConfigServer gateway({QStringLiteral("--gateway"), QStringLiteral("127.0.0.1:1"),
                        QStringLiteral("--misbehave"), QStringLiteral("silent")});
  ASSERT_FALSE(gateway.url.isEmpty());
  m_timings.liveGatewayPrefix = GatewayPrefix(gateway);
  window::MainWindow& window =
      OpenTraced(LiveOptions(QStringLiteral("wss://") + barrage->address, m_pki->caCertificate))
          .Window();

  ASSERT_TRUE(QTest::qWaitFor([&] { return window.RowCount() >= 1; }, kWaitMs));
  EXPECT_FALSE(Traced("live gateway: no answer"));  // rows came before its bound was over
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return Traced("live gateway: no answer within 5000 ms"); }, kWaitMs));
  EXPECT_TRUE(Traced("keeping the built-in ports"));
  EXPECT_EQ(m_session->Link(0).CurrentAddress().port,
            barrage->address.section(QLatin1Char(':'), 1).toUShort());
}

}  // namespace
}  // namespace kestrova::app
