// The platform's gateway as --live asks it, against HTTP stubs of the test's own on loopback:
// what is asked, what is read from the answer, and every way the answer can fail to come, each
// within the bound.
#include "transport/live_gateway.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <optional>

#include "support/loopback_clients.h"
#include "support/test_pki.h"
#include "transport/barrage_endpoint.h"

namespace kestrova::transport {
namespace {

using testing::WaitFor;

TEST(LiveGatewayAnswer, ServersAreReadFromDataWss) {
  const struct {
    const char* body;
    std::vector<barrage::ServerAddress> servers;
  } examples[] = {
      {R"({"error":0,"msg":"ok","data":{"wss":[{"domain":"danmuproxy.douyu.com","port":8506},)"
       R"({"domain":"wsproxy.douyu.com","port":"6671"}]}})",
       {{"danmuproxy.douyu.com", 8506}, {"wsproxy.douyu.com", 6671}}},
      // Entries that are not a host and a port are skipped, the others kept in order.
      {R"({"data":{"wss":[{"domain":"a.example","port":0},{"domain":"bad host","port":1},)"
       R"({"domain":"b.example"},{"port":2},{"domain":"c.example","port":70000},)"
       R"({"domain":"d.example","port":"8x"},{"domain":"e.example","port":1.5},)"
       R"({"domain":"wss://f.example","port":1},7,{"domain":"127.0.0.1","port":8501}]}})",
       {{"127.0.0.1", 8501}}},
      {R"({"data":{"wss":[]}})", {}},
      {R"({"error":1,"msg":"room not found","data":[]})", {}},
      {"not json at all", {}},
      {"", {}},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.body);
    EXPECT_EQ(ParseLiveGatewayAnswer(QByteArray(e.body)), e.servers);
  }
  // Never more than a list may hold.
  QByteArray many = R"({"data":{"wss":[)";
  for (int i = 0; i < 40; ++i) many += QByteArray(i == 0 ? "" : ",") + R"({"domain":"h","port":1})";
  many += "]}}";
  EXPECT_EQ(ParseLiveGatewayAnswer(many).size(), kMaxBarrageAddresses);
}

TEST(LiveGatewayAnswer, TheAddressIsThePrefixTheRoomAndIsH5) {
  EXPECT_EQ(LiveGatewayUrl(kLiveGatewayPrefix, "288016"),
            QStringLiteral("https://www.douyu.com/lapi/live/gateway/web/288016?isH5=1"));
  EXPECT_EQ(LiveGatewayUrl("http://127.0.0.1:1/g/", "1/2"),
            QStringLiteral("http://127.0.0.1:1/g/1%2F2?isH5=1"));
}

// One HTTP answer for every request, or none at all; each request is kept.
class HttpStub {
 public:
  explicit HttpStub(QByteArray answer, bool silent = false)
      : m_answer(std::move(answer)), m_silent(silent) {
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* peer = m_server.nextPendingConnection()) {
        QObject::connect(peer, &QTcpSocket::readyRead, [this, peer] { OnRead(peer); });
      }
    });
  }
  bool Listen() { return m_server.listen(QHostAddress(QHostAddress::LocalHost), 0); }
  std::string Prefix() const {
    return "http://127.0.0.1:" + std::to_string(m_server.serverPort()) + "/lapi/live/gateway/web/";
  }
  const QList<QByteArray>& Requests() const { return m_requests; }

 private:
  void OnRead(QTcpSocket* peer) {
    m_pending += peer->readAll();
    if (!m_pending.contains("\r\n\r\n")) return;
    m_requests.append(m_pending);
    m_pending.clear();
    if (m_silent) return;
    peer->write(m_answer);
    peer->disconnectFromHost();
  }

  QTcpServer m_server;
  QByteArray m_answer;
  bool m_silent;
  QByteArray m_pending;
  QList<QByteArray> m_requests;
};

QByteArray Answer(const char* status, const QByteArray& body) {
  return QByteArray("HTTP/1.1 ") + status +
         "\r\nContent-Type: application/json\r\nContent-Length: " +
         QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Asks once and waits for the answer; nullopt when none came within the bound and some slack.
std::optional<LiveGatewayResult> AskOnce(LiveGateway& gateway, const AnsiText& room,
                                         qint64* elapsedMs = nullptr) {
  std::optional<LiveGatewayResult> result;
  QElapsedTimer clock;
  clock.start();
  gateway.Ask(room, [&result](const LiveGatewayResult& r) { result = r; });
  static_cast<void>(WaitFor([&] { return result.has_value(); }));
  if (elapsedMs != nullptr) *elapsedMs = clock.elapsed();
  return result;
}

TEST(LiveGateway, PostsForTheRoomAsTheWebClientAndReadsTheServers) {
  HttpStub stub(
      Answer("200 OK", R"({"error":0,"data":{"wss":[{"domain":"127.0.0.1","port":8501}]}})"));
  ASSERT_TRUE(stub.Listen());
  LiveGateway gateway(stub.Prefix());
  const std::optional<LiveGatewayResult> result = AskOnce(gateway, "288016");
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->failure, "");
  EXPECT_EQ(result->servers, (std::vector<barrage::ServerAddress>{{"127.0.0.1", 8501}}));
  ASSERT_EQ(stub.Requests().size(), 1);
  const QByteArray& request = stub.Requests()[0];
  EXPECT_TRUE(request.startsWith("POST /lapi/live/gateway/web/288016?isH5=1 HTTP/1.1\r\n"))
      << request.toStdString();
  EXPECT_TRUE(request.contains("\r\nOrigin: https://www.douyu.com\r\n"));
  EXPECT_TRUE(request.contains("\r\nReferer: https://www.douyu.com/288016\r\n"));
  EXPECT_TRUE(request.contains("\r\nUser-Agent: Mozilla/5.0"));
  EXPECT_FALSE(gateway.Busy());
}

TEST(LiveGateway, EveryFailureAnswersWithinTheBoundAndSaysWhy) {
  constexpr int kBoundMs = 800;
  const QByteArray huge(kMaxGatewayAnswerBytes + 1, ' ');
  const struct {
    const char* name;
    QByteArray answer;
    bool silent;
    const char* failure;  // how the reason starts
  } examples[] = {
      {"silent", {}, true, "no answer within 800 ms"},
      {"http 500", Answer("500 Internal Server Error", "{}"), false, ""},
      {"no servers", Answer("200 OK", R"({"error":0,"data":{"wss":[]}})"), false,
       "the answer names no server"},
      {"garbage", Answer("200 OK", "<html>"), false, "the answer names no server"},
      {"too large", Answer("200 OK", huge), false, "the answer is larger than 65536 bytes"},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.name);
    HttpStub stub(e.answer, e.silent);
    ASSERT_TRUE(stub.Listen());
    LiveGateway gateway(stub.Prefix(), kBoundMs);
    qint64 elapsed = 0;
    const std::optional<LiveGatewayResult> result = AskOnce(gateway, "1", &elapsed);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->servers.empty());
    EXPECT_FALSE(result->failure.empty());
    EXPECT_EQ(result->failure.rfind(e.failure, 0), 0u) << result->failure;
    EXPECT_LT(elapsed, kBoundMs + 2000);
  }
}

TEST(LiveGateway, ACancelledRequestNeverAnswers) {
  HttpStub stub({}, true);
  ASSERT_TRUE(stub.Listen());
  LiveGateway gateway(stub.Prefix(), 300);
  bool answered = false;
  gateway.Ask("1", [&answered](const LiveGatewayResult&) { answered = true; });
  ASSERT_TRUE(WaitFor([&] { return !stub.Requests().isEmpty(); }));
  gateway.Cancel();
  EXPECT_FALSE(gateway.Busy());
  QTest::qWait(600);  // past the bound: its deadline must not answer either
  EXPECT_FALSE(answered);
}

// The gateway is reached over TLS, verified against the system's CAs, which never signed the
// test's certificate: the request fails, and says that the certificate was the reason.
TEST(LiveGateway, AnUntrustedCertificateIsRefused) {
  QString error;
  const TestPki* pki = SharedTestPki(&error);
  ASSERT_NE(pki, nullptr) << error.toStdString();
  QFile keyFile(pki->serverKey);
  ASSERT_TRUE(keyFile.open(QIODevice::ReadOnly));
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.setLocalCertificateChain(QSslCertificate::fromPath(pki->serverCertificate));
  tls.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec));
  QSslServer server;
  server.setSslConfiguration(tls);
  int handshakes = 0;
  QObject::connect(&server, &QSslServer::startedEncryptionHandshake, [&] { ++handshakes; });
  ASSERT_TRUE(server.listen(QHostAddress(QHostAddress::LocalHost), 0));
  LiveGateway gateway("https://127.0.0.1:" + std::to_string(server.serverPort()) + "/g/", 5000);
  const std::optional<LiveGatewayResult> result = AskOnce(gateway, "1");
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->servers.empty());
  EXPECT_EQ(result->failure, "the server's certificate is not trusted");
  EXPECT_GE(handshakes, 1);
}

}  // namespace
}  // namespace kestrova::transport
