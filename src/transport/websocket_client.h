#pragma once

#include <QList>
#include <QObject>
#include <QSslCertificate>
#include <QSslError>
#include <QString>
#include <QWebSocket>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "barrage/barrage_link.h"
#include "ports/ports.h"
#include "transport/barrage_client.h"
#include "transport/barrage_endpoint.h"

// 客户1 for today's platform: the TcpClient port over a WebSocket, so that the barrage link, the
// frame splitter and the rows work unchanged whether the frames travel in a plain TCP stream or
// in binary WebSocket messages.
namespace kestrova::transport {

// The browser the platform's own page runs in; its proxy expects a request that looks like one.
inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
inline constexpr const char* kDouyuOrigin = "https://www.douyu.com";

// The most telling of the certificate faults Qt found: untrusted first (nothing else about a
// certificate matters when no trusted CA vouches for it), then the dates, then the name.
barrage::ConnectFailure CertificateFailureOf(const QList<QSslError>& errors);

// The client's three timers, for whoever makes them.
enum class ClientTimer { Connect, Ping, Pong };
// Makes one of the client's timers, called once for each in the constructor. The program leaves
// it empty and gets QTimers; tests hand in fakes, so that pings and their timeouts are played
// out without waiting for them.
using TimerFactory = std::function<std::unique_ptr<ports::Timer>(ClientTimer which)>;

// Barrage messages are a few hundred bytes; anything near this bound is not the platform talking,
// and refusing it keeps a broken or hostile peer from filling the memory. It bounds a message and
// each frame of it: a frame's header announces its length, and one that announces more is
// refused as it arrives, before its payload is read, while the message bound alone is checked
// only once a frame is complete.
inline constexpr quint64 kMaxIncomingMessageBytes = quint64{8} * 1024 * 1024;

struct WebSocketClientSettings {
  // WebSocket or SecureWebSocket; Tcp is taken as WebSocket.
  Transport kind = Transport::SecureWebSocket;
  // A PEM file of CA certificates trusted in addition to the system's, for tests and
  // self-hosted servers. Empty: the system's only. Peer verification is never switched off.
  QString extraCaFile;
  // An attempt that is not up by then (TCP connect, TLS and WebSocket handshakes) is given up
  // and reported as closed, so that a server that accepts and then says nothing cannot stall
  // the link.
  int connectTimeoutMs = 20000;
  // While open, a ping goes out every pingIntervalMs; when neither its pong nor any message
  // comes within pongTimeoutMs, the connection is taken as lost (OnClosed), as a proxy that
  // hangs without closing never says so itself. 0 switches the pings off.
  int pingIntervalMs = 10000;
  int pongTimeoutMs = 10000;
  // Where the timers come from; empty: the real ones.
  TimerFactory makeTimer;

  // The settings for a parsed WebSocket endpoint: its kind.
  static WebSocketClientSettings ForEndpoint(const BarrageEndpoint& endpoint,
                                             QString extraCaFile = {});
};

// Thread and ownership: lives on the GUI thread and raises every event there, from Qt's event
// loop, never from inside one of its own calls. The events object is not owned and must outlive
// the client. Each Connect makes a fresh QWebSocket, so that nothing of an earlier connection
// (late messages, its close) can reach the events after it was replaced.
//
// What the port's operations mean here:
// - Connect(host, port) opens ws://host:port/ or wss://host:port/ with the headers
//   "Origin: https://www.douyu.com" and a browser User-Agent. False when the host is empty or
//   not ASCII, the address is not valid, or the extra CA file could not be read.
// - Send(bytes) is one binary message. While connecting, messages are kept and written in
//   order once the handshake is done, before OnConnected.
// - OnData receives each binary message whole, as one block. The link's splitter handles
//   several frames in one message and frames split across messages. Text messages are not
//   part of the protocol and are dropped.
// - OnClosed is raised exactly once per attempt that started: a refused or timed-out connect,
//   a failed TLS verification or handshake, a close by the server, any socket error, a message
//   or frame beyond kMaxIncomingMessageBytes, or a ping that brought neither a pong nor data in
//   time. LastFailure() then says why a connect failed: a certificate, a server that refused our
//   TLS handshake, a refused connection, a name that did not resolve, or the connect's timeout.
// - Disconnect closes without an event; a Connect replaces the previous connection the same way.
class WebSocketClient final : public QObject, public BarrageClient {
 public:
  explicit WebSocketClient(WebSocketClientSettings settings, QObject* parent = nullptr);
  ~WebSocketClient() override;

  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;
  WebSocketClient(WebSocketClient&&) = delete;
  WebSocketClient& operator=(WebSocketClient&&) = delete;

  void SetEvents(ports::TcpEvents* events) override;
  bool Connect(const AnsiText& host, std::uint16_t port) override;
  bool Send(std::span<const std::uint8_t> bytes) override;
  void Disconnect() override;
  barrage::ConnectFailure LastFailure() const override { return m_lastFailure; }

  // False when the extra CA file named in the settings held no readable certificate; every
  // Connect then fails. Lets the option parser refuse such a file at start.
  bool ExtraCaLoaded() const { return m_caLoaded; }

 private:
  enum class State { Idle, Connecting, Open };

  void HandleConnected(std::uint64_t attempt);
  void HandleMessage(std::uint64_t attempt, const QByteArray& message);
  void HandleFailure(std::uint64_t attempt);
  void SendPing();
  void StopTimers();
  // Detaches the current socket from us and lets it go, closing it politely when it is open.
  void DropSocket();

  WebSocketClientSettings m_settings;
  QList<QSslCertificate> m_extraCas;
  bool m_caLoaded = true;
  ports::TcpEvents* m_events = nullptr;

  QWebSocket* m_socket = nullptr;                // A child of this; replaced at each Connect.
  std::unique_ptr<ports::Timer> m_connectTimer;  // fires once: the connect took too long
  std::unique_ptr<ports::Timer> m_pingTimer;
  std::unique_ptr<ports::Timer> m_pongTimer;  // fires once: a ping went unanswered
  State m_state = State::Idle;
  std::uint64_t m_attempt = 0;  // Tags the events of each socket so stale ones are dropped.
  std::vector<QByteArray> m_pending;
  // What the current attempt's certificate check found; Other when it passed or never ran.
  barrage::ConnectFailure m_certificateFailure = barrage::ConnectFailure::Other;
  // What the socket's error said of the current attempt (refused, no such name, TLS alert, the
  // connect timer); a certificate's fault is the better reason when there is one.
  barrage::ConnectFailure m_socketFailure = barrage::ConnectFailure::Other;
  barrage::ConnectFailure m_lastFailure = barrage::ConnectFailure::Other;
};

}  // namespace kestrova::transport
