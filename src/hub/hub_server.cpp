#include "hub/hub_server.h"

#include <QCryptographicHash>
#include <QFile>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUrlQuery>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/event_ring.h"
#include "hub/hub_rows.h"
#include "hub/hub_texts.h"
#include "text/code_page.h"

// The page's files live in this library's resources; a static library's resources are only
// linked in when asked for by name, from the global namespace.
static void LoadHubPage() {
  Q_INIT_RESOURCE(hub_page);
}

namespace kestrova::hub {
namespace {

using Status = QHttpServerResponder::StatusCode;
using Method = QHttpServerRequest::Method;

using Header = std::pair<QByteArray, QByteArray>;

// On every answer: the page may run only its own script and reach only this server, is never
// framed, and gives no address away when a room's page is opened from it.
const Header kCommonHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

void WriteHeaders(QHttpServerResponder& responder, Status status, const QByteArray& type,
                  std::initializer_list<Header> extra) {
  responder.writeStatusLine(status);
  for (const auto& [key, value] : kCommonHeaders) responder.writeHeader(key, value);
  responder.writeHeader("Content-Type", type);
  for (const auto& [key, value] : extra) responder.writeHeader(key, value);
}

// A whole answer: headers, its length and its body.
void Answer(QHttpServerResponder& responder, Status status, const QByteArray& type,
            const QByteArray& body, std::initializer_list<Header> extra = {}) {
  WriteHeaders(responder, status, type, extra);
  responder.writeHeader("Content-Length", QByteArray::number(body.size()));
  responder.writeBody(body);
}

const QByteArray kText = "text/plain; charset=utf-8";

QByteArray HeaderValue(const QHttpServerRequest& request, const char* name) {
  const QList<QPair<QByteArray, QByteArray>> headers = request.headers();
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value.trimmed();
  }
  return {};
}

QByteArray TokenHash(const QByteArray& token) {
  return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

// The host of a Host header, without its port: "[::1]:8080" gives "[::1]".
QByteArray HostPart(const QByteArray& host) {
  if (host.startsWith('[')) {
    const qsizetype close = host.indexOf(']');
    return close < 0 ? host : host.left(close + 1);
  }
  const qsizetype colon = host.indexOf(':');
  return colon < 0 ? host : host.left(colon);
}

QByteArray ReadResource(const char* path) {
  QFile file(QString::fromLatin1(path));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Takes every connection the kernel hands over while there is room; one more is answered 503
// and closed, so that a flood of connections costs a socket each only for a moment.
class Listener final : public QTcpServer {
 public:
  std::function<bool()> hasRoom;
  std::function<void(QTcpSocket*)> taken;

 protected:
  void incomingConnection(qintptr handle) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
      delete socket;
      return;
    }
    if (!hasRoom()) {
      Refuse(socket);
      return;
    }
    taken(socket);
    addPendingConnection(socket);
  }

 private:
  static void Refuse(QTcpSocket* socket) {
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The request read first where it has come, so that closing does not turn into a reset
    // that could take the answer with it.
    socket->readAll();
    socket->write(
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 22\r\n"
        "Retry-After: 30\r\nConnection: close\r\n\r\ntoo many connections\r\n");
    socket->disconnectFromHost();
  }
};

}  // namespace

class HubServer::Impl {
 public:
  Impl(HubSettings settings, rows::OutputPorts ports)
      : m_settings(std::move(settings)),
        m_ports(std::move(ports)),
        m_tokenHash(m_settings.token.isEmpty() ? QByteArray()
                                               : TokenHash(m_settings.token.toUtf8())),
        m_ring(m_settings.limits.ringEvents),
        m_context(std::make_unique<QObject>()),
        m_http(std::make_unique<QHttpServer>()) {
    LoadHubPage();
    m_page = ReadResource(":/kestrova/hub/page.html");
    m_script = ReadResource(":/kestrova/hub/page.js");
    m_style = ReadResource(":/kestrova/hub/page.css");
    m_tick.setInterval(m_settings.limits.heartbeatMs);
    QObject::connect(&m_tick, &QTimer::timeout, m_context.get(), [this] { Tick(); });
    Route();
  }

  ~Impl() {
    // What each stream still holds goes to the kernel, which sends it after the close: a
    // follower that comes back later misses nothing the hub had listed. Then no slot of ours
    // runs while the server takes its sockets down.
    for (auto& [socket, connection] : m_connections) {
      if (connection.stream && socket->state() == QAbstractSocket::ConnectedState) {
        socket->flush();
      }
    }
    m_tick.stop();
    m_context.reset();
    m_connections.clear();
    m_http.reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  QString Listen() {
    if (m_tokenHash.isEmpty() && !IsLoopback(m_settings.where)) {
      return QStringLiteral("an address other than loopback needs a token");
    }
    auto* listener = new Listener();
    listener->hasRoom = [this] {
      return static_cast<int>(m_connections.size()) < m_settings.limits.maxConnections;
    };
    listener->taken = [this](QTcpSocket* socket) { Take(socket); };
    if (!listener->listen(m_settings.where.address, m_settings.where.port)) {
      QString why = listener->errorString();
      delete listener;
      return why;
    }
    m_port = listener->serverPort();
    m_ownHost = HostPart(Origin().mid(7).toUtf8()).toLower();
    m_http->bind(listener);
    if (m_ports.notes) {
      m_ports.notes("hub", Texts().serving + Origin().toStdString() + "/");
    }
    return {};
  }

  quint16 Port() const { return m_port; }

  QString Origin() const {
    const QHostAddress& address = m_settings.where.address;
    const QString host = address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + address.toString() + QLatin1Char(']')
                             : address.toString();
    return QStringLiteral("http://") + host + QLatin1Char(':') + QString::number(m_port);
  }

  int Connections() const { return static_cast<int>(m_connections.size()); }
  int Streams() const {
    int streams = 0;
    for (const auto& [socket, connection] : m_connections) streams += connection.stream ? 1 : 0;
    return streams;
  }

  void Say(HubEventKind kind, const rows::RocketRow& row) {
    if (!row.alert) return;
    m_ring.Append(kind, text::GbkToUtf8(row.id), HubRowLine(row), rows::GrabEnds(row));
    for (auto& [socket, connection] : m_connections) {
      if (connection.stream) Pump(socket, connection);
    }
  }

 private:
  struct Stream {
    // Kept for as long as the stream, as the library hands it over; its socket is written
    // directly once the header block has ended.
    std::unique_ptr<QHttpServerResponder> responder;
    // A new client's rows still open, by seq, given before the live ones.
    std::vector<std::uint64_t> replay;
    std::size_t replayAt = 0;
    std::uint64_t next = 0;
  };

  struct Connection {
    qint64 requestBytes = 0;  // sent towards the request not yet answered
    bool heard = true;        // sent anything since the last tick
    bool progressed = false;  // read anything we wrote since the last tick
    bool wasPending = false;  // held unsent bytes at the last tick
    std::unique_ptr<Stream> stream;
  };

  void Route() {
    m_http->route(QStringLiteral("/"), Method::Get,
                  [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                    if (!Admit(request, responder)) return;
                    Answer(responder, Status::Ok, "text/html; charset=utf-8", m_page);
                  });
    // The page's script and style hold no rows: they need no token, which a page cannot give
    // for the files it loads.
    m_http->route(QStringLiteral("/page.js"), Method::Get,
                  [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                    if (!Admit(request, responder, Token::NotNeeded)) return;
                    Answer(responder, Status::Ok, "text/javascript; charset=utf-8", m_script);
                  });
    m_http->route(QStringLiteral("/page.css"), Method::Get,
                  [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                    if (!Admit(request, responder, Token::NotNeeded)) return;
                    Answer(responder, Status::Ok, "text/css; charset=utf-8", m_style);
                  });
    m_http->route(QStringLiteral("/rows.json"), Method::Get,
                  [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                    if (!Admit(request, responder)) return;
                    Answer(responder, Status::Ok, "application/json; charset=utf-8",
                           QByteArray::fromStdString(m_ring.RowsJson()));
                  });
    m_http->route(QStringLiteral("/events"), Method::Get,
                  [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                    if (!Admit(request, responder)) return;
                    OpenStream(request, std::move(responder));
                  });
    m_http->setMissingHandler(
        [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
          Answered(responder.socket());
          static_cast<void>(request);
          Answer(responder, Status::NotFound, kText, "not found\n");
        });
  }

  enum class Token { Needed, NotNeeded };

  // Whether the request may have its answer; if not, it has been answered.
  bool Admit(const QHttpServerRequest& request, QHttpServerResponder& responder,
             Token token = Token::Needed) {
    Answered(responder.socket());
    if (m_tokenHash.isEmpty()) {
      // Without a token the hub is on loopback: a request is only answered when it was meant
      // for this machine, so that a web page elsewhere cannot rename itself to 127.0.0.1 (DNS
      // rebinding) and read the rows through the user's browser.
      const QByteArray host = HostPart(HeaderValue(request, "Host")).toLower();
      const bool local = host.isEmpty() || host == "localhost" || host == "127.0.0.1" ||
                         host == "[::1]" || host == m_ownHost;
      if (!local) {
        Answer(responder, Status::Forbidden, kText,
               "this hub answers only requests for localhost\n");
        return false;
      }
      return true;
    }
    if (token == Token::NotNeeded || HasToken(request)) return true;
    Answer(responder, Status::Unauthorized, kText,
           "a token is needed: Authorization: Bearer TOKEN, or ?token=TOKEN\n",
           {{"WWW-Authenticate", "Bearer"}});
    return false;
  }

  // Compared as hashes, byte by byte to the end, so that how long the answer takes says
  // nothing about how much of a guess was right, nor about the token's length.
  bool HasToken(const QHttpServerRequest& request) const {
    QByteArray given;
    const QByteArray authorization = HeaderValue(request, "Authorization");
    if (authorization.size() > 7 &&
        authorization.left(7).compare("Bearer ", Qt::CaseInsensitive) == 0) {
      given = authorization.mid(7).trimmed();
    } else {
      given = request.query().queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded).toUtf8();
    }
    if (given.isEmpty()) return false;
    const QByteArray hash = TokenHash(given);
    unsigned char difference = 0;
    for (qsizetype i = 0; i < hash.size(); ++i) {
      difference |= static_cast<unsigned char>(hash[i] ^ m_tokenHash[i]);
    }
    return difference == 0;
  }

  void OpenStream(const QHttpServerRequest& request, QHttpServerResponder&& responder) {
    QTcpSocket* socket = responder.socket();
    const auto found = m_connections.find(socket);
    if (found == m_connections.end()) return;
    Connection& connection = found->second;
    auto stream = std::make_unique<Stream>();
    stream->responder = std::make_unique<QHttpServerResponder>(std::move(responder));
    // The body lasts as long as the connection, so its end is the close, said up front.
    WriteHeaders(*stream->responder, Status::Ok, "text/event-stream; charset=utf-8",
                 {{"Connection", "close"}, {"X-Accel-Buffering", "no"}});
    // The first body bytes end the header block: a comment, which every reader skips.
    stream->responder->writeBody(":\n");
    QByteArray lastId = HeaderValue(request, "Last-Event-ID");
    if (lastId.isEmpty()) {
      // An EventSource cannot set the header on its first connection; the page says it here.
      lastId = request.query()
                   .queryItemValue(QStringLiteral("lastEventId"), QUrl::FullyDecoded)
                   .toUtf8();
    }
    if (lastId.isEmpty()) {
      // A new client: the rows it can still act on, then every row as it comes.
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(m_ports.clock.Now().time_since_epoch())
              .count();
      stream->replay = m_ring.OpenRows(now);
      stream->next = m_ring.End();
    } else {
      stream->next = m_ring.ResumeAfter(lastId.toStdString());
    }
    connection.stream = std::move(stream);
    Pump(socket, connection);
  }

  // Writes what the stream has not had yet, while its connection holds less than the bound;
  // the connection's progress (bytesWritten) brings it back here for the rest.
  void Pump(QTcpSocket* socket, Connection& connection) {
    Stream& stream = *connection.stream;
    if (socket->state() != QAbstractSocket::ConnectedState) return;
    bool wrote = false;
    while (socket->bytesToWrite() < m_settings.limits.clientBufferBytes) {
      const HubEvent* event = nullptr;
      if (stream.replayAt < stream.replay.size()) {
        event = m_ring.At(stream.replay[stream.replayAt++]);
        if (event == nullptr) continue;
      } else {
        if (stream.next >= m_ring.End()) break;
        if (stream.next < m_ring.Begin()) {
          Drop(socket, "fell further behind than the hub remembers");
          return;
        }
        event = m_ring.At(stream.next++);
      }
      socket->write(event->text.data(), static_cast<qint64>(event->text.size()));
      wrote = true;
    }
    // Handed to the kernel now rather than on the next turn of the event loop.
    if (wrote) socket->flush();
  }

  void Take(QTcpSocket* socket) {
    m_connections.emplace(socket, Connection{});
    // Connected before the library connects its own: the bytes are counted before it reads
    // them.
    QObject::connect(socket, &QTcpSocket::readyRead, m_context.get(), [this, socket] {
      const auto found = m_connections.find(socket);
      if (found == m_connections.end()) return;
      Connection& connection = found->second;
      connection.heard = true;
      connection.requestBytes += socket->bytesAvailable();
      if (connection.requestBytes > m_settings.limits.maxRequestBytes) {
        Drop(socket, "sent a request larger than the hub takes");
      }
    });
    QObject::connect(socket, &QTcpSocket::bytesWritten, m_context.get(), [this, socket] {
      const auto found = m_connections.find(socket);
      if (found == m_connections.end()) return;
      found->second.progressed = true;
      if (found->second.stream) Pump(socket, found->second);
    });
    QObject::connect(socket, &QObject::destroyed, m_context.get(), [this, socket] {
      m_connections.erase(socket);
      if (m_connections.empty()) m_tick.stop();
    });
    if (!m_tick.isActive()) m_tick.start();
  }

  void Answered(QTcpSocket* socket) {
    const auto found = m_connections.find(socket);
    if (found != m_connections.end()) found->second.requestBytes = 0;
  }

  void Drop(QTcpSocket* socket, const char* why) const {
    if (m_ports.trace) {
      m_ports.trace(std::string("hub: dropped ") + socket->peerAddress().toString().toStdString() +
                    ":" + std::to_string(socket->peerPort()) + ", which " + why);
    }
    socket->abort();
    socket->deleteLater();
  }

  void Tick() {
    std::vector<QTcpSocket*> sockets;
    sockets.reserve(m_connections.size());
    for (const auto& [socket, connection] : m_connections) sockets.push_back(socket);
    for (QTcpSocket* socket : sockets) {
      const auto found = m_connections.find(socket);
      if (found == m_connections.end()) continue;
      Connection& connection = found->second;
      const bool pending = socket->bytesToWrite() > 0;
      const bool stalled = pending && connection.wasPending && !connection.progressed;
      connection.wasPending = pending;
      connection.progressed = false;
      const bool heard = std::exchange(connection.heard, false);
      if (socket->state() == QAbstractSocket::UnconnectedState) continue;
      if (stalled) {
        Drop(socket, "stopped reading");
      } else if (socket->state() != QAbstractSocket::ConnectedState) {
        continue;
      } else if (connection.stream) {
        if (!pending) {
          socket->write(":\n");
          socket->flush();
        }
      } else if (!heard) {
        // Idle between requests for a whole period: the slot goes to someone else.
        socket->disconnectFromHost();
      }
    }
  }

  HubSettings m_settings;
  rows::OutputPorts m_ports;
  QByteArray m_tokenHash;
  EventRing m_ring;
  QByteArray m_page;
  QByteArray m_script;
  QByteArray m_style;
  quint16 m_port = 0;
  QByteArray m_ownHost;  // the address listened on, as a Host header names it
  std::unordered_map<QTcpSocket*, Connection> m_connections;
  QTimer m_tick;
  // The context of every connection to the sockets' signals: gone first at destruction.
  std::unique_ptr<QObject> m_context;
  std::unique_ptr<QHttpServer> m_http;
};

HubServer::HubServer(HubSettings settings, rows::OutputPorts ports)
    : m_impl(std::make_unique<Impl>(std::move(settings), std::move(ports))) {}

HubServer::~HubServer() = default;

QString HubServer::Listen() {
  return m_impl->Listen();
}

quint16 HubServer::Port() const {
  return m_impl->Port();
}

QString HubServer::Origin() const {
  return m_impl->Origin();
}

int HubServer::Connections() const {
  return m_impl->Connections();
}

int HubServer::Streams() const {
  return m_impl->Streams();
}

void HubServer::OnRow(const rows::RocketRow& row) {
  m_impl->Say(HubEventKind::Rocket, row);
}

void HubServer::OnRowUpdated(const rows::RocketRow& row) {
  m_impl->Say(HubEventKind::Update, row);
}

}  // namespace kestrova::hub
