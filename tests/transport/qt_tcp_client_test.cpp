// The plain TCP client against a QTcpServer of the test's own, on loopback.
#include "transport/qt_tcp_client.h"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>
#include <string>

#include "support/loopback_clients.h"

namespace kestrova::transport {
namespace {

using kestrova::testing::Bytes;
using kestrova::testing::RecordingEvents;
using kestrova::testing::WaitFor;

class TcpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_server.listen(QHostAddress::LocalHost, 0));
    m_client.SetEvents(&m_events);
  }

  // Both ends live on this thread, so every wait spins the event loop: the client's side of
  // the connection only moves forward inside it.
  QTcpSocket* AcceptPeer() {
    if (!WaitFor([&] { return m_server.hasPendingConnections(); })) return nullptr;
    return m_server.nextPendingConnection();
  }

  static QByteArray ReadAtLeast(QTcpSocket* peer, int bytes) {
    QByteArray got;
    static_cast<void>(WaitFor([&] {
      got += peer->readAll();
      return got.size() >= bytes;
    }));
    return got;
  }

  QTcpServer m_server;
  RecordingEvents m_events;
  QtTcpClient m_client;
};

TEST_F(TcpClientTest, WritesMadeWhileConnectingLeaveInOrderOnceUp) {
  ASSERT_TRUE(m_client.Connect("127.0.0.1", m_server.serverPort()));
  // Both writes happen before the connection can be up: the link writes login and join at once.
  EXPECT_TRUE(m_client.Send(Bytes("login|")));
  EXPECT_TRUE(m_client.Send(Bytes("join|")));
  QTcpSocket* peer = AcceptPeer();
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(ReadAtLeast(peer, 11), QByteArray("login|join|"));
  ASSERT_TRUE(WaitFor([&] { return m_events.connected == 1; }));
  EXPECT_EQ(m_events.closed, 0);
}

TEST_F(TcpClientTest, DeliversWhatArrivedAsBlocksAndReportsThePeersClose) {
  ASSERT_TRUE(m_client.Connect("127.0.0.1", m_server.serverPort()));
  QTcpSocket* peer = AcceptPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitFor([&] { return m_events.connected == 1; }));

  std::string sent;
  for (int i = 0; i < 50; ++i) {
    const std::string piece = "piece" + std::to_string(i) + ";";
    sent += piece;
    peer->write(piece.data(), static_cast<qint64>(piece.size()));
    peer->flush();
  }
  ASSERT_TRUE(WaitFor([&] { return m_events.All().size() == sent.size(); }));
  EXPECT_EQ(m_events.All(), sent);
  EXPECT_LE(m_events.blocks.size(), 50U);

  peer->write("last", 4);
  peer->flush();
  peer->disconnectFromHost();
  ASSERT_TRUE(WaitFor([&] { return m_events.closed == 1; }));
  // What the peer sent just before closing is not lost.
  EXPECT_EQ(m_events.All(), sent + "last");
  QTest::qWait(50);
  EXPECT_EQ(m_events.closed, 1);
}

TEST_F(TcpClientTest, FailedConnectRaisesClosedOnceAndSendsFailAfterwards) {
  const quint16 port = m_server.serverPort();
  m_server.close();  // nothing listens there now
  ASSERT_TRUE(m_client.Connect("127.0.0.1", port));
  ASSERT_TRUE(WaitFor([&] { return m_events.closed == 1; }));
  EXPECT_EQ(m_events.connected, 0);
  EXPECT_EQ(m_client.LastFailure(), barrage::ConnectFailure::Refused);
  EXPECT_FALSE(m_client.Send(Bytes("x")));
  QTest::qWait(50);
  EXPECT_EQ(m_events.closed, 1);
}

// What the status says of a failed connect comes from the socket's own error.
TEST(TcpConnectFailure, SocketErrorsNameTheirReason) {
  EXPECT_EQ(ConnectFailureOf(QAbstractSocket::HostNotFoundError),
            barrage::ConnectFailure::NameLookup);
  EXPECT_EQ(ConnectFailureOf(QAbstractSocket::ConnectionRefusedError),
            barrage::ConnectFailure::Refused);
  EXPECT_EQ(ConnectFailureOf(QAbstractSocket::SocketTimeoutError),
            barrage::ConnectFailure::TimedOut);
  EXPECT_EQ(ConnectFailureOf(QAbstractSocket::NetworkError), barrage::ConnectFailure::Other);
}

// What Qt says while a test runs, to see that the client never makes it complain.
class QtMessages {
 public:
  QtMessages() { s_previous = qInstallMessageHandler(&QtMessages::Record); }
  ~QtMessages() { qInstallMessageHandler(s_previous); }
  QtMessages(const QtMessages&) = delete;
  QtMessages& operator=(const QtMessages&) = delete;
  static const QStringList& Lines() { return s_lines; }

 private:
  static void Record(QtMsgType, const QMessageLogContext&, const QString& message) {
    s_lines.append(message);
  }
  static inline QtMessageHandler s_previous = nullptr;
  static inline QStringList s_lines;
};

// The link writes login and join while the connect runs. When the connect is refused, none of
// it may be written to the socket that never connected: Qt then complains that it was asked to
// write outside the connected state, on every refused attempt.
TEST_F(TcpClientTest, NothingIsWrittenToASocketThatNeverConnected) {
  const quint16 port = m_server.serverPort();
  m_server.close();  // nothing listens there now
  const QtMessages messages;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(m_client.Connect("127.0.0.1", port));
    EXPECT_TRUE(m_client.Send(Bytes("login|")));
    EXPECT_TRUE(m_client.Send(Bytes("join|")));
    ASSERT_TRUE(WaitFor([&] { return m_events.closed == attempt; }));
    // The failed socket stays until the next connect, as the link waits before it retries;
    // Qt's own attempt to flush what it was given came in this time.
    QTest::qWait(50);
  }
  ASSERT_TRUE(m_server.listen(QHostAddress::LocalHost, port));
  ASSERT_TRUE(m_client.Connect("127.0.0.1", port));
  ASSERT_TRUE(WaitFor([&] { return m_events.connected == 1; }));
  for (const QString& line : QtMessages::Lines()) {
    EXPECT_FALSE(line.contains(QStringLiteral("write"))) << line.toStdString();
  }
}

TEST_F(TcpClientTest, EmptyHostDoesNotStartAndDisconnectIsSilent) {
  EXPECT_FALSE(m_client.Connect("", 8601));
  EXPECT_FALSE(m_client.Send(Bytes("x")));
  m_client.Disconnect();  // harmless without a connection

  ASSERT_TRUE(m_client.Connect("127.0.0.1", m_server.serverPort()));
  QTcpSocket* peer = AcceptPeer();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(WaitFor([&] { return m_events.connected == 1; }));
  m_client.Disconnect();
  EXPECT_FALSE(m_client.Send(Bytes("x")));
  ASSERT_TRUE(WaitFor([&] { return peer->state() == QAbstractSocket::UnconnectedState; }));
  QTest::qWait(50);
  EXPECT_EQ(m_events.closed, 0);  // a disconnect we asked for raises no event
}

TEST_F(TcpClientTest, ReconnectReplacesTheSocketAndOldEventsStayAway) {
  ASSERT_TRUE(m_client.Connect("127.0.0.1", m_server.serverPort()));
  QTcpSocket* first = AcceptPeer();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitFor([&] { return m_events.connected == 1; }));

  ASSERT_TRUE(m_client.Connect("127.0.0.1", m_server.serverPort()));
  EXPECT_TRUE(m_client.Send(Bytes("second")));
  QTcpSocket* second = AcceptPeer();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ReadAtLeast(second, 6), QByteArray("second"));
  // The first connection was closed by us; its peer sees the close and nothing more.
  ASSERT_TRUE(WaitFor([&] { return first->state() == QAbstractSocket::UnconnectedState; }));
  EXPECT_TRUE(first->readAll().isEmpty());
  first->write("stale", 5);
  ASSERT_TRUE(WaitFor([&] { return m_events.connected == 2; }));
  second->write("fresh", 5);
  ASSERT_TRUE(WaitFor([&] { return m_events.All() == "fresh"; }));
  EXPECT_EQ(m_events.closed, 0);
}

// A handler that reconnects from inside OnClosed, as the link's retry does on a later tick.
TEST_F(TcpClientTest, ReconnectFromInsideClosedHandlerWorks) {
  struct Reconnecting : RecordingEvents {
    QtTcpClient* client = nullptr;
    quint16 port = 0;
    void OnClosed() override {
      RecordingEvents::OnClosed();
      if (closed == 1) client->Connect("127.0.0.1", port);
    }
  } events;
  events.client = &m_client;
  events.port = m_server.serverPort();
  m_client.SetEvents(&events);

  ASSERT_TRUE(m_client.Connect("127.0.0.1", m_server.serverPort()));
  QTcpSocket* first = AcceptPeer();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(WaitFor([&] { return events.connected == 1; }));
  first->disconnectFromHost();
  QTcpSocket* second = AcceptPeer();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(WaitFor([&] { return events.connected == 2; }));
  EXPECT_EQ(events.closed, 1);
}

}  // namespace
}  // namespace kestrova::transport
