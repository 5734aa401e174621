#include "transport/websocket_client.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <initializer_list>
#include <utility>

#include "adapters/qt_timer.h"
#include "transport/qt_tcp_client.h"

namespace kestrova::transport {
namespace {

// How long a replaced connection may take to finish its closing handshake before it is dropped.
constexpr int kCloseGraceMs = 5000;

std::unique_ptr<ports::Timer> MakeTimer(const TimerFactory& factory, ClientTimer which) {
  if (factory) return factory(which);
  return std::make_unique<adapters::QtTimer>();
}

bool IsPlainAsciiHost(const AnsiText& host) {
  return std::ranges::all_of(host, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7f;
  });
}

}  // namespace

barrage::ConnectFailure CertificateFailureOf(const QList<QSslError>& errors) {
  using barrage::ConnectFailure;
  const auto has = [&errors](std::initializer_list<QSslError::SslError> kinds) {
    return std::any_of(errors.begin(), errors.end(), [&kinds](const QSslError& error) {
      return std::find(kinds.begin(), kinds.end(), error.error()) != kinds.end();
    });
  };
  if (has({QSslError::UnableToGetIssuerCertificate, QSslError::UnableToGetLocalIssuerCertificate,
           QSslError::UnableToVerifyFirstCertificate, QSslError::SelfSignedCertificate,
           QSslError::SelfSignedCertificateInChain, QSslError::CertificateUntrusted,
           QSslError::CertificateRejected, QSslError::InvalidCaCertificate})) {
    return ConnectFailure::CertificateUntrusted;
  }
  if (has({QSslError::CertificateExpired})) return ConnectFailure::CertificateExpired;
  if (has({QSslError::CertificateNotYetValid})) return ConnectFailure::CertificateNotYetValid;
  if (has({QSslError::HostNameMismatch})) return ConnectFailure::CertificateWrongName;
  return ConnectFailure::CertificateInvalid;
}

WebSocketClientSettings WebSocketClientSettings::ForEndpoint(const BarrageEndpoint& endpoint,
                                                             QString extraCaFile) {
  WebSocketClientSettings settings;
  settings.kind = endpoint.kind;
  settings.extraCaFile = std::move(extraCaFile);
  return settings;
}

WebSocketClient::WebSocketClient(WebSocketClientSettings settings, QObject* parent)
    : QObject(parent), m_settings(std::move(settings)) {
  if (!m_settings.extraCaFile.isEmpty()) {
    m_extraCas = QSslCertificate::fromPath(m_settings.extraCaFile, QSsl::Pem,
                                           QSslCertificate::PatternSyntax::FixedString);
    m_caLoaded = !m_extraCas.isEmpty();
  }
  m_connectTimer = MakeTimer(m_settings.makeTimer, ClientTimer::Connect);
  m_pingTimer = MakeTimer(m_settings.makeTimer, ClientTimer::Ping);
  m_pongTimer = MakeTimer(m_settings.makeTimer, ClientTimer::Pong);
  // The port's timers repeat; the connect and pong timers are stopped at their first tick.
  m_connectTimer->SetTick([this] {
    m_connectTimer->SetPeriod(0);
    m_socketFailure = barrage::ConnectFailure::TimedOut;
    HandleFailure(m_attempt);
  });
  m_pingTimer->SetTick([this] { SendPing(); });
  m_pongTimer->SetTick([this] {
    m_pongTimer->SetPeriod(0);
    HandleFailure(m_attempt);
  });
}

WebSocketClient::~WebSocketClient() {
  DropSocket();
}

void WebSocketClient::SetEvents(ports::TcpEvents* events) {
  m_events = events;
}

bool WebSocketClient::Connect(const AnsiText& host, std::uint16_t port) {
  DropSocket();
  m_pending.clear();
  StopTimers();
  m_state = State::Idle;
  ++m_attempt;
  m_certificateFailure = barrage::ConnectFailure::Other;
  m_socketFailure = barrage::ConnectFailure::Other;
  m_lastFailure = barrage::ConnectFailure::Other;

  if (!m_caLoaded || host.empty() || !IsPlainAsciiHost(host) || port == 0) return false;
  const Transport kind = m_settings.kind == Transport::SecureWebSocket ? Transport::SecureWebSocket
                                                                       : Transport::WebSocket;
  const QUrl url(QString::fromStdString(WebSocketAddress(kind, host, port)), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return false;

  m_socket =
      new QWebSocket(QString::fromLatin1(kDouyuOrigin), QWebSocketProtocol::VersionLatest, this);
  m_socket->setMaxAllowedIncomingMessageSize(kMaxIncomingMessageBytes);
  m_socket->setMaxAllowedIncomingFrameSize(kMaxIncomingMessageBytes);
  if (kind == Transport::SecureWebSocket) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!m_extraCas.isEmpty()) {
      // Naming CA certificates switches off Qt's on-demand loading of the system's, so they
      // are listed explicitly: the extra file adds trust, it never replaces it.
      tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + m_extraCas);
    }
    m_socket->setSslConfiguration(tls);
  }

  // Queued, so that no event of ours runs inside QWebSocket's own code (the handler may well
  // replace the socket), and so that none is raised from inside Connect itself. The attempt
  // number drops whatever was already queued when the socket was replaced.
  const std::uint64_t attempt = m_attempt;
  QObject::connect(
      m_socket, &QWebSocket::connected, this, [this, attempt] { HandleConnected(attempt); },
      Qt::QueuedConnection);
  QObject::connect(
      m_socket, &QWebSocket::binaryMessageReceived, this,
      [this, attempt](const QByteArray& message) { HandleMessage(attempt, message); },
      Qt::QueuedConnection);
  QObject::connect(
      m_socket, &QWebSocket::disconnected, this, [this, attempt] { HandleFailure(attempt); },
      Qt::QueuedConnection);
  QObject::connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
                   [this, attempt](QAbstractSocket::SocketError error) {
                     if (attempt == m_attempt) m_socketFailure = ConnectFailureOf(error);
                   });
  QObject::connect(
      m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
      [this, attempt] { HandleFailure(attempt); }, Qt::QueuedConnection);
  // The reason is taken as the errors are reported (a plain record, safe inside Qt's code); the
  // failure itself is raised from the event loop like every other.
  QObject::connect(m_socket, &QWebSocket::sslErrors, this,
                   [this, attempt](const QList<QSslError>& errors) {
                     if (attempt == m_attempt) m_certificateFailure = CertificateFailureOf(errors);
                   });
  QObject::connect(
      m_socket, &QWebSocket::sslErrors, this, [this, attempt] { HandleFailure(attempt); },
      Qt::QueuedConnection);
  QObject::connect(
      m_socket, &QWebSocket::pong, this,
      [this, attempt] {
        if (attempt == m_attempt) m_pongTimer->SetPeriod(0);
      },
      Qt::QueuedConnection);

  QNetworkRequest request(url);
  request.setRawHeader(QByteArrayLiteral("User-Agent"), QByteArray(kBrowserUserAgent));
  m_state = State::Connecting;
  m_connectTimer->SetPeriod(m_settings.connectTimeoutMs);
  m_socket->open(request);
  return true;
}

bool WebSocketClient::Send(std::span<const std::uint8_t> bytes) {
  if (m_state == State::Idle || m_socket == nullptr) return false;
  QByteArray message(reinterpret_cast<const char*>(bytes.data()),
                     static_cast<qsizetype>(bytes.size()));
  if (m_state == State::Connecting) {
    m_pending.push_back(std::move(message));
    return true;
  }
  return m_socket->sendBinaryMessage(message) == message.size();
}

void WebSocketClient::Disconnect() {
  DropSocket();
  m_pending.clear();
  StopTimers();
  m_state = State::Idle;
  ++m_attempt;
}

void WebSocketClient::HandleConnected(std::uint64_t attempt) {
  if (attempt != m_attempt || m_state != State::Connecting || m_socket == nullptr) return;
  m_connectTimer->SetPeriod(0);
  m_state = State::Open;
  if (m_settings.pingIntervalMs > 0) m_pingTimer->SetPeriod(m_settings.pingIntervalMs);
  for (const QByteArray& message : m_pending) m_socket->sendBinaryMessage(message);
  m_pending.clear();
  if (m_events != nullptr) m_events->OnConnected();
}

void WebSocketClient::HandleMessage(std::uint64_t attempt, const QByteArray& message) {
  if (attempt != m_attempt || m_state != State::Open || m_events == nullptr) return;
  // Data is as good a sign of life as a pong.
  m_pongTimer->SetPeriod(0);
  m_events->OnData(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(message.constData()),
                                    static_cast<std::size_t>(message.size())));
}

void WebSocketClient::HandleFailure(std::uint64_t attempt) {
  if (attempt != m_attempt || m_state == State::Idle) return;
  const bool neverOpened = m_state == State::Connecting;
  DropSocket();
  m_pending.clear();
  StopTimers();
  m_state = State::Idle;
  m_lastFailure = !neverOpened ? barrage::ConnectFailure::Other
                  : m_certificateFailure != barrage::ConnectFailure::Other ? m_certificateFailure
                                                                           : m_socketFailure;
  if (m_events != nullptr) m_events->OnClosed();
}

void WebSocketClient::SendPing() {
  if (m_state != State::Open || m_socket == nullptr || m_pongTimer->Period() > 0) return;
  m_socket->ping();
  m_pongTimer->SetPeriod(m_settings.pongTimeoutMs);
}

void WebSocketClient::StopTimers() {
  m_connectTimer->SetPeriod(0);
  m_pingTimer->SetPeriod(0);
  m_pongTimer->SetPeriod(0);
}

void WebSocketClient::DropSocket() {
  if (m_socket == nullptr) return;
  QWebSocket* socket = m_socket;
  m_socket = nullptr;
  QObject::disconnect(socket, nullptr, this, nullptr);
  if (socket->state() == QAbstractSocket::ConnectedState) {
    // Say goodbye properly, but do not wait for it: the socket deletes itself once the server
    // has answered the close, or after a grace period.
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    QTimer::singleShot(kCloseGraceMs, socket, [socket] { socket->deleteLater(); });
    socket->close();
  } else {
    socket->abort();
    socket->deleteLater();
  }
}

}  // namespace kestrova::transport
