#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTcpSocket>

#include "transport/barrage_client.h"

namespace kestrova::transport {

// 客户1 over QTcpSocket. The connect is asynchronous, so a start never freezes the window; what
// is written while it connects is kept here and handed to the socket in order once it is
// connected, so login and join leave in the order they were written, and nothing is ever written
// to a socket that is not connected (QTcpSocket would keep it too, but try to flush it after a
// refused connect, which Qt reports as a write outside the connected state). Every readyRead
// becomes one OnData block holding everything readable at that moment. GUI thread only; the
// events object is not owned.
class QtTcpClient final : public QObject, public BarrageClient {
  Q_OBJECT

 public:
  explicit QtTcpClient(QObject* parent = nullptr);
  ~QtTcpClient() override;
  QtTcpClient(const QtTcpClient&) = delete;
  QtTcpClient& operator=(const QtTcpClient&) = delete;
  QtTcpClient(QtTcpClient&&) = delete;
  QtTcpClient& operator=(QtTcpClient&&) = delete;

  void SetEvents(ports::TcpEvents* events) override;
  bool Connect(const AnsiText& host, std::uint16_t port) override;
  bool Send(std::span<const std::uint8_t> bytes) override;
  void Disconnect() override;
  barrage::ConnectFailure LastFailure() const override { return m_lastFailure; }

 private:
  void DropSocket();
  void DeliverReadable();
  void RaiseClosed();

  ports::TcpEvents* m_events = nullptr;
  QPointer<QTcpSocket> m_socket;
  // Written while connecting; handed to the socket once connected, dropped with a failure.
  QByteArray m_pending;
  bool m_connected = false;
  // One OnClosed per connection attempt, whichever of Qt's signals reports the end first.
  bool m_closedRaised = false;
  // Why the latest attempt never came up: the name, the refusal or the network's timeout.
  barrage::ConnectFailure m_lastFailure = barrage::ConnectFailure::Other;
};

// What a socket error says of a connect that failed, as far as a user can act on it.
barrage::ConnectFailure ConnectFailureOf(QAbstractSocket::SocketError error);

}  // namespace kestrova::transport
