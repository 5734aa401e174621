#include "transport/websocket_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <map>

#include "barrage/frame_codec.h"
#include "barrage/frame_splitter.h"
#include "fakes/fakes.h"
#include "support/loopback_clients.h"
#include "support/test_pki.h"
#include "transport/client_factory.h"

namespace kestrova::transport {
namespace {

using testing::Bytes;
using testing::FromQt;
using testing::RawServer;
using testing::RecordingEvents;
using testing::ToQt;
using testing::WaitFor;

WebSocketClientSettings Plain() {
  WebSocketClientSettings settings;
  settings.kind = Transport::WebSocket;
  return settings;
}

WebSocketClientSettings Secure(QString caFile = {}) {
  WebSocketClientSettings settings;
  settings.kind = Transport::SecureWebSocket;
  settings.extraCaFile = std::move(caFile);
  return settings;
}

// A port on which nobody listens: taken from the system, then given back.
std::uint16_t DeadPort() {
  QTcpServer probe;
  probe.listen(QHostAddress(QHostAddress::LocalHost), 0);
  return probe.serverPort();
}

ByteBuffer ServerFrame(std::string_view body) {
  return barrage::BuildFrame(Bytes(body), barrage::kServerMessageType);
}

TEST(WebSocketClient, SendsEachFrameAsOneBinaryMessageInOrderAlsoWhileConnecting) {
  RawServer server(QWebSocketServer::NonSecureMode);
  ASSERT_TRUE(server.Listen());
  RecordingEvents events;
  WebSocketClient client(Plain());
  client.SetEvents(&events);

  const ByteBuffer login = barrage::EncodeMessage("type@=loginreq/roomid@=288016/");
  const ByteBuffer join = barrage::EncodeMessage("type@=joingroup/rid@=288016/gid@=-9999/");
  const ByteBuffer mrkl = barrage::EncodeMessage("type@=mrkl/");
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  EXPECT_TRUE(client.Send(login));  // both before the handshake is done
  EXPECT_TRUE(client.Send(join));
  ASSERT_TRUE(WaitFor([&] { return events.connected == 1; }));
  EXPECT_TRUE(client.Send(mrkl));

  ASSERT_TRUE(
      WaitFor([&] { return server.peers.size() == 1 && server.peers[0]->received.size() == 3; }));
  const RawServer::Peer& peer = *server.peers[0];
  EXPECT_EQ(FromQt(peer.received[0]), login);
  EXPECT_EQ(FromQt(peer.received[1]), join);
  EXPECT_EQ(FromQt(peer.received[2]), mrkl);
  EXPECT_EQ(peer.origin, QStringLiteral("https://www.douyu.com"));
  EXPECT_TRUE(peer.request.rawHeader("User-Agent").startsWith("Mozilla/5.0"));
  EXPECT_EQ(events.closed, 0);
}

TEST(WebSocketClient, EachServerMessageIsOneBlockAndTheSplitterGetsWholeFrames) {
  RawServer server(QWebSocketServer::NonSecureMode);
  ASSERT_TRUE(server.Listen());
  RecordingEvents events;
  WebSocketClient client(Plain());
  client.SetEvents(&events);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(WaitFor([&] { return events.connected == 1 && server.peers.size() == 1; }));

  const ByteBuffer first = ServerFrame("type@=spbc/sn@=a/gb@=1/");
  const ByteBuffer second = ServerFrame("type@=mrkl/");
  const ByteBuffer third = ServerFrame("type@=chatmsg/txt@=hello/");
  ByteBuffer twoFrames = first;
  twoFrames.insert(twoFrames.end(), second.begin(), second.end());
  const ByteBuffer headPart(third.begin(), third.begin() + 7);
  const ByteBuffer tailPart(third.begin() + 7, third.end());
  QWebSocket& peer = *server.peers[0]->socket;
  peer.sendBinaryMessage(ToQt(twoFrames));
  peer.sendBinaryMessage(ToQt(headPart));
  peer.sendBinaryMessage(ToQt(tailPart));

  ASSERT_TRUE(WaitFor([&] { return events.blocks.size() == 3; }));
  EXPECT_EQ(events.blocks[0], twoFrames);
  EXPECT_EQ(events.blocks[1], headPart);
  EXPECT_EQ(events.blocks[2], tailPart);

  barrage::FrameSplitter splitter;
  std::vector<ByteBuffer> frames;
  for (const ByteBuffer& block : events.blocks) {
    splitter.Feed(block, [&](std::span<const std::uint8_t> frame) {
      frames.emplace_back(frame.begin(), frame.end());
    });
  }
  EXPECT_EQ(frames, (std::vector<ByteBuffer>{first, second, third}));
}

TEST(WebSocketClient, ServerCloseIsOneOnClosedAndTheNextConnectWorks) {
  RawServer server(QWebSocketServer::NonSecureMode);
  ASSERT_TRUE(server.Listen());
  RecordingEvents events;
  WebSocketClient client(Plain());
  client.SetEvents(&events);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(WaitFor([&] { return events.connected == 1 && server.peers.size() == 1; }));

  server.peers[0]->socket->close();
  ASSERT_TRUE(WaitFor([&] { return events.closed == 1; }));
  EXPECT_FALSE(client.Send(Bytes("late")));

  // A whole second connection runs while any duplicate close of the first would have arrived.
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(WaitFor([&] { return events.connected == 2; }));
  EXPECT_TRUE(client.Send(Bytes("again")));
  ASSERT_TRUE(
      WaitFor([&] { return server.peers.size() == 2 && !server.peers[1]->received.empty(); }));
  EXPECT_EQ(events.closed, 1);
}

TEST(WebSocketClient, RefusedConnectIsOnClosedAndSendsFailAfterwards) {
  RecordingEvents events;
  WebSocketClient client(Plain());
  client.SetEvents(&events);
  ASSERT_TRUE(client.Connect("127.0.0.1", DeadPort()));
  EXPECT_TRUE(client.Send(Bytes("kept while connecting")));
  ASSERT_TRUE(WaitFor([&] { return events.closed == 1; }));
  EXPECT_EQ(events.connected, 0);
  EXPECT_FALSE(client.Send(Bytes("after the failure")));
}

TEST(WebSocketClient, ConnectThatCannotStartReturnsFalseWithoutEvents) {
  RecordingEvents events;
  WebSocketClient client(Plain());
  client.SetEvents(&events);
  EXPECT_FALSE(client.Connect("", 8080));
  EXPECT_FALSE(client.Connect("bad host", 8080));
  EXPECT_FALSE(client.Connect("127.0.0.1", 0));
  EXPECT_FALSE(client.Send(Bytes("nothing to write to")));
  QCoreApplication::processEvents();
  EXPECT_EQ(events.closed, 0);
}

TEST(WebSocketClient, DisconnectAndReplacingConnectRaiseNoEvent) {
  RawServer server(QWebSocketServer::NonSecureMode);
  ASSERT_TRUE(server.Listen());
  RecordingEvents events;
  WebSocketClient client(Plain());
  client.SetEvents(&events);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  ASSERT_TRUE(WaitFor([&] { return events.connected == 1 && server.peers.size() == 1; }));

  // A second connect closes the first connection, and nothing sent afterwards goes there.
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  EXPECT_TRUE(client.Send(Bytes("to the new one")));
  ASSERT_TRUE(WaitFor([&] { return events.connected == 2 && server.peers.size() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return server.peers[0]->gone && !server.peers[1]->received.empty(); }));
  EXPECT_TRUE(server.peers[0]->received.empty());
  EXPECT_EQ(FromQt(server.peers[1]->received[0]), Bytes("to the new one"));

  client.Disconnect();
  EXPECT_FALSE(client.Send(Bytes("after disconnect")));
  ASSERT_TRUE(WaitFor([&] { return server.peers[1]->gone; }));
  EXPECT_EQ(events.closed, 0);
  EXPECT_TRUE(events.blocks.empty());
}

TEST(WebSocketClient, ServerThatNeverAnswersTheHandshakeTimesOut) {
  QTcpServer mute;  // accepts the TCP connection and then says nothing
  ASSERT_TRUE(mute.listen(QHostAddress(QHostAddress::LocalHost), 0));
  WebSocketClientSettings settings = Plain();
  settings.connectTimeoutMs = 300;
  RecordingEvents events;
  WebSocketClient client(settings);
  client.SetEvents(&events);
  ASSERT_TRUE(client.Connect("127.0.0.1", mute.serverPort()));
  ASSERT_TRUE(WaitFor([&] { return events.closed == 1; }));
  EXPECT_EQ(events.connected, 0);
}

// The client's resident memory, from the kernel's own count.
qint64 ResidentBytes() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly)) return -1;
  const QList<QByteArray> fields = statm.readAll().split(' ');
  return fields.size() > 1 ? fields[1].toLongLong() * sysconf(_SC_PAGESIZE) : -1;
}

// Speaks just enough WebSocket to open the connection, then sends one binary frame whose header
// announces `announced` bytes and streams its payload, a megabyte whenever the client has taken
// the last one, until the client goes or `most` bytes are out (the test's load stays bounded
// whatever the client does). It closes once the client says anything (its close frame).
class HugeFrameServer {
 public:
  HugeFrameServer(quint64 announced, qint64 most) : m_announced(announced), m_most(most) {
    QObject::connect(&m_server, &QTcpServer::newConnection, [this] { Accept(); });
  }
  bool Listen() { return m_server.listen(QHostAddress(QHostAddress::LocalHost), 0); }
  std::uint16_t Port() const { return m_server.serverPort(); }
  qint64 PayloadWritten() const { return m_written; }
  bool ClientGone() const { return m_gone; }

 private:
  void Accept() {
    m_peer = m_server.nextPendingConnection();
    QObject::connect(m_peer, &QTcpSocket::readyRead, [this] { OnRead(); });
    QObject::connect(m_peer, &QTcpSocket::bytesWritten, [this] { Pump(); });
    QObject::connect(m_peer, &QTcpSocket::disconnected, [this] { m_gone = true; });
  }
  void OnRead() {
    m_request += m_peer->readAll();
    if (m_upgraded) {
      m_peer->disconnectFromHost();
      return;
    }
    if (!m_request.contains("\r\n\r\n")) return;
    QByteArray key;
    for (const QByteArray& line : m_request.split('\n')) {
      if (line.toLower().startsWith("sec-websocket-key:")) key = line.mid(18).trimmed();
    }
    const QByteArray accept = QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                       QCryptographicHash::Sha1)
                                  .toBase64();
    m_peer->write(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
        "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n");
    QByteArray header("\x82\x7f", 2);  // final binary frame, 64-bit length, not masked
    for (int shift = 56; shift >= 0; shift -= 8) {
      header.append(static_cast<char>((m_announced >> shift) & 0xff));
    }
    m_peer->write(header);
    m_upgraded = true;
    Pump();
  }
  void Pump() {
    constexpr qint64 kChunk = 1024 * 1024;
    if (!m_upgraded || m_gone || m_peer->bytesToWrite() > 0 || m_written >= m_most) return;
    m_peer->write(QByteArray(kChunk, 'x'));
    m_written += kChunk;
  }

  QTcpServer m_server;
  QTcpSocket* m_peer = nullptr;  // a child of the server
  QByteArray m_request;
  quint64 m_announced;
  qint64 m_most;
  qint64 m_written = 0;
  bool m_upgraded = false;
  bool m_gone = false;
};

// One frame that claims 256 MiB: the client refuses it by its header, before its payload
// arrives, instead of reading on until the message bound can judge the finished frame.
TEST(WebSocketClient, AFrameBeyondTheBoundIsRefusedByItsHeader) {
  constexpr qint64 kMost = 64 * 1024 * 1024;
  HugeFrameServer server(256ull * 1024 * 1024, kMost);
  ASSERT_TRUE(server.Listen());
  RecordingEvents events;
  WebSocketClient client(Plain());
  client.SetEvents(&events);
  const qint64 before = ResidentBytes();
  ASSERT_GT(before, 0);
  qint64 peak = before;
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  // The peak while it lasts: what a dropped connection held is given back at once.
  ASSERT_TRUE(WaitFor([&] {
    peak = std::max(peak, ResidentBytes());
    return events.closed == 1;
  }));
  const qint64 grown = peak - before;
  RecordProperty("residentGrowthBytes", std::to_string(grown));
  RecordProperty("payloadWrittenBytes", std::to_string(server.PayloadWritten()));
  EXPECT_EQ(events.connected, 1);
  EXPECT_TRUE(events.blocks.empty());
  // The bound's 8 MiB at most, with room for what the loopback had in flight; reading the frame
  // would have taken all of the server's 64 MiB.
  EXPECT_LT(grown, static_cast<qint64>(kMaxIncomingMessageBytes) + 8 * 1024 * 1024) << grown;
  EXPECT_LT(server.PayloadWritten(), kMost);
  ASSERT_TRUE(WaitFor([&] { return server.ClientGone(); }));
}

// The client's timers as fakes: the socket is real, on loopback, but the pings and their
// timeouts happen when the test says so. The client owns the timers.
class FakeClientTimers {
 public:
  TimerFactory Factory() {
    return [this](ClientTimer which) {
      auto timer = std::make_unique<fakes::FakeTimer>();
      m_timers[which] = timer.get();
      return timer;
    };
  }
  fakes::FakeTimer& operator[](ClientTimer which) { return *m_timers.at(which); }

 private:
  std::map<ClientTimer, fakes::FakeTimer*> m_timers;
};

// The client as the program makes it for a ws:// server, with the shipped ping settings.
TEST(WebSocketClientPings, ShippedSettingsPingWhileOpenAndTakeAnUnansweredPingAsLost) {
  RawServer server(QWebSocketServer::NonSecureMode);  // answers each ping with a pong
  ASSERT_TRUE(server.Listen());
  const std::optional<BarrageEndpoint> endpoint =
      ParseBarrageEndpoint("ws://127.0.0.1:" + std::to_string(server.Port()));
  ASSERT_TRUE(endpoint.has_value());
  FakeClientTimers timers;
  const std::unique_ptr<ports::TcpClient> client =
      MakeBarrageClient(*endpoint, ClientSettings{}, nullptr, timers.Factory());
  RecordingEvents events;
  client->SetEvents(&events);
  fakes::FakeTimer& ping = timers[ClientTimer::Ping];
  fakes::FakeTimer& pong = timers[ClientTimer::Pong];

  ASSERT_TRUE(client->Connect(endpoint->host, endpoint->ports.front()));
  EXPECT_EQ(ping.period, 0);  // nothing to ping before the handshake is done
  ASSERT_TRUE(WaitFor([&] { return events.connected == 1 && server.peers.size() == 1; }));
  ASSERT_EQ(ping.period, kPingIntervalMs);
  EXPECT_EQ(pong.period, 0);

  // A ping goes out at the interval; the server's pong comes back and ends the wait for it.
  ASSERT_TRUE(ping.Fire());
  EXPECT_EQ(pong.period, kPongTimeoutMs);
  // A proxy that falls silent right after answering goes unnoticed for at most an interval and
  // a timeout: the half minute the users were promised.
  EXPECT_LE(ping.period + pong.period, 30000);
  ASSERT_TRUE(WaitFor([&] { return pong.period == 0; }));
  EXPECT_FALSE(pong.Fire());
  EXPECT_EQ(events.closed, 0);

  // The next ping's timeout comes before its pong: the connection counts as lost, once, and
  // the client lets go of it.
  ASSERT_TRUE(ping.Fire());
  ASSERT_TRUE(pong.Fire());
  EXPECT_EQ(events.closed, 1);
  EXPECT_EQ(ping.period, 0);
  EXPECT_FALSE(client->Send(Bytes("after the loss")));
  ASSERT_TRUE(WaitFor([&] { return server.peers[0]->gone; }));
  EXPECT_EQ(events.closed, 1);
}

class SecureWebSocketClient : public ::testing::Test {
 protected:
  void SetUp() override {
    QString error;
    m_pki = SharedTestPki(&error);
    ASSERT_NE(m_pki, nullptr) << error.toStdString();
  }
  const TestPki* m_pki = nullptr;
};

TEST_F(SecureWebSocketClient, TrustingTheCaFileMakesItWork) {
  RawServer server(QWebSocketServer::SecureMode);
  ASSERT_TRUE(server.ListenSecure(m_pki->serverCertificate, m_pki->serverKey));
  RecordingEvents events;
  WebSocketClient client(Secure(m_pki->caCertificate));
  ASSERT_TRUE(client.ExtraCaLoaded());
  client.SetEvents(&events);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  EXPECT_TRUE(client.Send(Bytes("hello")));
  ASSERT_TRUE(WaitFor([&] { return events.connected == 1 && server.peers.size() == 1; }));
  server.peers[0]->socket->sendBinaryMessage(QByteArrayLiteral("welcome"));
  ASSERT_TRUE(
      WaitFor([&] { return events.blocks.size() == 1 && !server.peers[0]->received.empty(); }));
  EXPECT_EQ(events.blocks[0], Bytes("welcome"));
  EXPECT_EQ(FromQt(server.peers[0]->received[0]), Bytes("hello"));
  EXPECT_EQ(events.closed, 0);
}

struct UntrustedCase {
  const char* name;
  // Which certificate the server shows: the good one, one for another name, an expired one.
  enum class Certificate { Good, WrongName, Expired } certificate;
  // Which CA file the client gets: none (system only), the other CA, or the right one.
  enum class Ca { None, Other, Right } ca;
  barrage::ConnectFailure reason;  // what the client then says of its failure
};

class SecureWebSocketRefusal : public SecureWebSocketClient,
                               public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(SecureWebSocketRefusal, EndsInOnClosedWithItsReasonAndNothingIsExchanged) {
  const UntrustedCase& c = GetParam();
  RawServer server(QWebSocketServer::SecureMode);
  switch (c.certificate) {
    case UntrustedCase::Certificate::Good:
      ASSERT_TRUE(server.ListenSecure(m_pki->serverCertificate, m_pki->serverKey));
      break;
    case UntrustedCase::Certificate::WrongName:
      ASSERT_TRUE(server.ListenSecure(m_pki->wrongNameCertificate, m_pki->wrongNameKey));
      break;
    case UntrustedCase::Certificate::Expired:
      ASSERT_TRUE(server.ListenSecure(m_pki->expiredCertificate, m_pki->expiredKey));
      break;
  }
  QString caFile;
  if (c.ca == UntrustedCase::Ca::Other) caFile = m_pki->otherCaCertificate;
  if (c.ca == UntrustedCase::Ca::Right) caFile = m_pki->caCertificate;
  RecordingEvents events;
  WebSocketClient client(Secure(caFile));
  client.SetEvents(&events);
  ASSERT_TRUE(client.Connect("127.0.0.1", server.Port()));
  EXPECT_TRUE(client.Send(Bytes("secret")));
  ASSERT_TRUE(WaitFor([&] { return events.closed == 1; }));
  EXPECT_EQ(events.connected, 0);
  EXPECT_EQ(client.LastFailure(), c.reason);
  for (const auto& peer : server.peers) EXPECT_TRUE(peer->received.empty());
  // The next attempt starts without the old reason, and has its own.
  ASSERT_TRUE(client.Connect("127.0.0.1", DeadPort()));
  ASSERT_TRUE(WaitFor([&] { return events.closed == 2; }));
  EXPECT_EQ(client.LastFailure(), barrage::ConnectFailure::Refused);
}

// A server that answers our ClientHello with a fatal handshake_failure alert, as a network that
// blocks what our TLS looks like does: that is not a server that is down.
TEST(SecureWebSocketAlert, ATlsAlertIsTheServerRefusingOurHandshake) {
  QTcpServer alerting;
  ASSERT_TRUE(alerting.listen(QHostAddress(QHostAddress::LocalHost), 0));
  QObject::connect(&alerting, &QTcpServer::newConnection, &alerting, [&alerting] {
    QTcpSocket* peer = alerting.nextPendingConnection();
    QObject::connect(peer, &QTcpSocket::readyRead, peer, [peer] {
      peer->readAll();
      peer->write(QByteArray("\x15\x03\x03\x00\x02\x02\x28", 7));
      peer->flush();
      peer->disconnectFromHost();
    });
  });
  RecordingEvents events;
  WebSocketClient client(Secure());
  client.SetEvents(&events);
  ASSERT_TRUE(client.Connect("127.0.0.1", alerting.serverPort()));
  ASSERT_TRUE(WaitFor([&] { return events.closed == 1; }));
  EXPECT_EQ(events.connected, 0);
  EXPECT_EQ(client.LastFailure(), barrage::ConnectFailure::TlsRefused);
}

using Certificate = UntrustedCase::Certificate;
using Ca = UntrustedCase::Ca;
INSTANTIATE_TEST_SUITE_P(
    Table, SecureWebSocketRefusal,
    ::testing::Values(UntrustedCase{"SystemCasOnly", Certificate::Good, Ca::None,
                                    barrage::ConnectFailure::CertificateUntrusted},
                      UntrustedCase{"AnotherCa", Certificate::Good, Ca::Other,
                                    barrage::ConnectFailure::CertificateUntrusted},
                      UntrustedCase{"RightCaWrongName", Certificate::WrongName, Ca::Right,
                                    barrage::ConnectFailure::CertificateWrongName},
                      UntrustedCase{"RightCaExpired", Certificate::Expired, Ca::Right,
                                    barrage::ConnectFailure::CertificateExpired}),
    [](const ::testing::TestParamInfo<UntrustedCase>& info) {
      return std::string(info.param.name);
    });

TEST(SecureWebSocketCaFile, UnreadableFileRefusesEveryConnect) {
  RecordingEvents events;
  WebSocketClient client(Secure(QStringLiteral("/nonexistent/kestrova-ca.pem")));
  client.SetEvents(&events);
  EXPECT_FALSE(client.ExtraCaLoaded());
  EXPECT_FALSE(client.Connect("127.0.0.1", 443));
  QCoreApplication::processEvents();
  EXPECT_EQ(events.closed, 0);
}

}  // namespace
}  // namespace kestrova::transport
