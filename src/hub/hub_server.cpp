#include "hub/hub_server.h"

#include <QCryptographicHash>
#include <QFile>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hub/event_ring.h"
#include "hub/http_request.h"
#include "hub/hub_rows.h"
#include "hub/hub_texts.h"
#include "hub/sse.h"
#include "text/code_page.h"

// The page's files live in this library's resources; a static library's resources are only
// linked in when asked for by name, from the global namespace.
static void LoadHubPage() {
  Q_INIT_RESOURCE(hub_page);
}

namespace kestrova::hub {
namespace {

using TimePoint = std::chrono::system_clock::time_point;
using Header = std::pair<QByteArray, QByteArray>;

// How long one turn of the event loop may spend writing to the clients before the rest waits
// for the next turn.
constexpr std::chrono::microseconds kPumpBudget{2000};
// How often the hub looks at its connections while one awaits its request.
constexpr int kRequestCheckMs = 1000;

// On every answer: the page may run only its own script and reach only this server, is never
// framed, and gives no address away when a room's page is opened from it. Every connection
// brings one request and closes after its answer, so that a slot is held only as long as that.
const Header kCommonHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
     "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
    {"Connection", "close"},
};

const QByteArray kText = "text/plain; charset=utf-8";

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Error";
  }
}

// The status line and headers of an answer, up to the blank line that ends them. `length` is
// the body's, when known before it is written.
QByteArray Head(int status, const QByteArray& type, std::initializer_list<Header> extra,
                std::optional<qsizetype> length) {
  QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + ' ' + Reason(status) + "\r\n";
  const auto add = [&head](const QByteArray& key, const QByteArray& value) {
    head += key + ": " + value + "\r\n";
  };
  for (const auto& [key, value] : kCommonHeaders) add(key, value);
  add("Content-Type", type);
  for (const auto& [key, value] : extra) add(key, value);
  if (length) add("Content-Length", QByteArray::number(*length));
  head += "\r\n";
  return head;
}

std::string_view View(const QByteArray& bytes) {
  return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

QByteArray TokenHash(const QByteArray& token) {
  return QCryptographicHash::hash(token, QCryptographicHash::Sha256);
}

QByteArray ReadResource(const char* path) {
  QFile file(QString::fromLatin1(path));
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whom a connection counts against for its address's share: an IPv4 address (also written as
// IPv6), or the first 64 bits of an IPv6 one.
std::string AddressKey(const QHostAddress& address) {
  bool v4 = false;
  const quint32 ipv4 = address.toIPv4Address(&v4);
  if (v4) return "4:" + std::to_string(ipv4);
  const Q_IPV6ADDR ipv6 = address.toIPv6Address();
  return std::string("6:") + std::string(reinterpret_cast<const char*>(ipv6.c), 8);
}

std::string QueryValue(const std::string& query, const char* key) {
  return QUrlQuery(QString::fromLatin1(query))
      .queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded)
      .toStdString();
}

// Takes every connection the kernel hands over; `taken` decides what becomes of it.
class Listener final : public QTcpServer {
 public:
  std::function<void(QTcpSocket*)> taken;

 protected:
  void incomingConnection(qintptr handle) override {
    auto* socket = new QTcpSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
      delete socket;
      return;
    }
    taken(socket);
  }
};

}  // namespace

class HubServer::Impl {
 public:
  Impl(HubSettings settings, rows::OutputPorts ports, ports::Timer& tick)
      : m_settings(std::move(settings)),
        m_ports(std::move(ports)),
        m_tick(tick),
        m_tokenHash(m_settings.token.isEmpty() ? QByteArray()
                                               : TokenHash(m_settings.token.toUtf8())),
        m_ring(m_settings.limits.ring),
        m_context(std::make_unique<QObject>()) {
    LoadHubPage();
    m_page = ReadResource(":/kestrova/hub/page.html");
    m_script = ReadResource(":/kestrova/hub/page.js");
    m_style = ReadResource(":/kestrova/hub/page.css");
    m_tick.SetTick([this] { Tick(); });
  }

  ~Impl() {
    // What each stream still holds goes to the kernel, which sends it after the close: a
    // follower that comes back later misses nothing the hub had listed. Then no slot of ours
    // runs while the sockets go down.
    for (auto& [socket, connection] : m_connections) {
      if (connection.phase == Phase::Stream && socket->state() == QAbstractSocket::ConnectedState) {
        socket->flush();
      }
    }
    m_tick.SetPeriod(0);
    m_tick.SetTick({});
    m_context.reset();
    m_connections.clear();
    m_listener.reset();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  QString Listen() {
    if (m_tokenHash.isEmpty() && !IsLoopback(m_settings.where)) {
      return QStringLiteral("an address other than loopback needs a token");
    }
    auto listener = std::make_unique<Listener>();
    listener->taken = [this](QTcpSocket* socket) { Take(socket); };
    if (!listener->listen(m_settings.where.address, m_settings.where.port)) {
      return listener->errorString();
    }
    m_listener = std::move(listener);
    m_port = m_listener->serverPort();
    const QHostAddress& address = m_settings.where.address;
    m_ownHost = address.protocol() == QAbstractSocket::IPv6Protocol
                    ? "[" + address.toString().toLower().toStdString() + "]"
                    : address.toString().toStdString();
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
  int Streams() const { return m_streams; }
  int AwaitingRequests() const {
    return static_cast<int>(
        std::count_if(m_connections.begin(), m_connections.end(),
                      [](const auto& entry) { return entry.second.phase == Phase::Request; }));
  }
  rows::QueueLoad RingLoad() const { return m_ring.Load(); }

  void Say(HubEventKind kind, const rows::RocketRow& row) {
    if (!row.alert) return;
    m_ring.Append(kind, text::GbkToUtf8(row.id), HubRowLine(row), rows::GrabEnds(row));
    if (m_streams > 0) SchedulePump();
  }

 private:
  enum class Phase {
    Request,  // reading the request, within the deadline
    Answer,   // writing the answer, then closing
    Stream,   // the event stream, open until either side ends it
  };

  struct Connection {
    std::string address;  // AddressKey
    Phase phase = Phase::Request;
    TimePoint since;  // when the connection came
    // When the client last read some of what was written to it, or when it was first given
    // something to read after it had read everything.
    TimePoint progressed;
    TimePoint lastBeat;  // a stream's last keep-alive
    // The request's bytes so far, where the blank line that ends its head may be looked for
    // next, and the bytes it needs in all once its head has told.
    std::string request;
    std::size_t scanFrom = 0;
    std::size_t needed = 0;
    // An answer written as the client reads it (/rows.json): the events whose JSON it lists.
    bool rowsBody = false;
    std::vector<std::uint64_t> rows;
    std::size_t rowsAt = 0;
    bool rowsListed = false;  // one is written, so the next comes after a comma
    // A stream: a new client's rows still open, by seq, given before the live ones; then the
    // seq it is given next.
    std::vector<std::uint64_t> replay;
    std::size_t replayAt = 0;
    std::uint64_t next = 0;
  };

  TimePoint Now() const { return m_ports.clock.Now(); }

  void Trace(QTcpSocket* socket, const std::string& what) const {
    if (!m_ports.trace) return;
    m_ports.trace("hub: " + socket->peerAddress().toString().toStdString() + ":" +
                  std::to_string(socket->peerPort()) + " " + what);
  }

  // A connection the kernel handed over: taken while there is room for it, else answered at
  // once and closed, so that a flood of connections costs a socket each only for a moment.
  void Take(QTcpSocket* socket) {
    std::string address = AddressKey(socket->peerAddress());
    if (static_cast<int>(m_connections.size()) >= m_settings.limits.maxConnections) {
      Refuse(socket, 503, "too many connections\n");
      return;
    }
    int& fromAddress = m_perAddress[address];
    if (fromAddress >= m_settings.limits.maxPerAddress) {
      Refuse(socket, 429, "too many connections from one address\n");
      return;
    }
    ++fromAddress;
    Connection& connection = m_connections[socket];
    connection.address = std::move(address);
    connection.since = connection.progressed = connection.lastBeat = Now();
    // Qt reads no more than this ahead of the hub, which never wants more.
    socket->setReadBufferSize(m_settings.limits.maxRequestBytes);
    QObject::connect(socket, &QTcpSocket::readyRead, m_context.get(),
                     [this, socket] { OnReadable(socket); });
    QObject::connect(socket, &QTcpSocket::bytesWritten, m_context.get(),
                     [this, socket] { OnWritten(socket); });
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QObject::destroyed, m_context.get(),
                     [this, socket] { Forget(socket); });
    ScheduleTick();
  }

  static void Refuse(QTcpSocket* socket, int status, const QByteArray& body) {
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // The request read first where it has come, so that closing does not turn into a reset
    // that could take the answer with it.
    socket->readAll();
    socket->write(Head(status, kText, {{"Retry-After", "30"}}, body.size()) + body);
    socket->disconnectFromHost();
  }

  void Forget(QTcpSocket* socket) {
    const auto found = m_connections.find(socket);
    if (found == m_connections.end()) return;
    if (found->second.phase == Phase::Stream) --m_streams;
    const auto share = m_perAddress.find(found->second.address);
    if (share != m_perAddress.end() && --share->second <= 0) m_perAddress.erase(share);
    m_connections.erase(found);
    ScheduleTick();
  }

  Connection* Find(QTcpSocket* socket) {
    const auto found = m_connections.find(socket);
    return found == m_connections.end() ? nullptr : &found->second;
  }

  void OnReadable(QTcpSocket* socket) {
    Connection* connection = Find(socket);
    if (connection == nullptr) return;
    if (connection->phase != Phase::Request) {
      const QByteArray more = socket->readAll();
      // Nothing may follow a stream's request: a second request would have its answer written
      // into the stream. An answer's connection closes once it is written anyway.
      const bool lineBreaks =
          std::all_of(more.begin(), more.end(), [](char c) { return c == '\r' || c == '\n'; });
      if (connection->phase == Phase::Stream && !lineBreaks) {
        Drop(socket, "sent more after opening its stream");
      }
      return;
    }
    const auto max = static_cast<std::size_t>(m_settings.limits.maxRequestBytes);
    std::string& request = connection->request;
    const QByteArray more = socket->read(static_cast<qint64>(max + 1 - request.size()));
    request.append(more.constData(), static_cast<std::size_t>(more.size()));
    if (request.size() > max) {
      Drop(socket, "sent a request larger than the hub takes");
      return;
    }
    // The request is read once its head has ended (and again once the body it declared has
    // come), not on every byte of a client that sends one at a time.
    if (connection->needed == 0) {
      const std::size_t from = connection->scanFrom;
      connection->scanFrom = request.size() < 2 ? 0 : request.size() - 2;
      const std::string_view fresh = std::string_view(request).substr(from);
      if (fresh.find("\n\n") == std::string_view::npos &&
          fresh.find("\n\r\n") == std::string_view::npos && request.size() < max) {
        return;
      }
    } else if (request.size() < connection->needed) {
      return;
    }
    const RequestRead read = ReadRequest(request, max);
    switch (read.status) {
      case RequestRead::Status::Incomplete:
        connection->needed = read.used;
        return;
      case RequestRead::Status::Bad:
        if (read.answer == 431) {
          Drop(socket, "sent a request larger than the hub takes");
        } else {
          Trace(socket, "sent a request the hub cannot take: " + read.why);
          Answer(socket, *connection, read.answer, kText,
                 QByteArray::fromStdString(read.why + "\n"));
        }
        return;
      case RequestRead::Status::Ok:
        break;
    }
    const bool pipelined = request.find_first_not_of("\r\n", read.used) != std::string::npos;
    std::string{}.swap(request);
    Route(socket, *connection, read.request);
    if (pipelined && connection->phase == Phase::Stream) {
      Drop(socket, "sent more after opening its stream");
    }
  }

  void OnWritten(QTcpSocket* socket) {
    Connection* connection = Find(socket);
    if (connection == nullptr) return;
    connection->progressed = Now();
    if (HasBody(*connection)) SchedulePump();
  }

  static bool HasBody(const Connection& connection) {
    return connection.phase == Phase::Stream || connection.rowsBody;
  }

  void Route(QTcpSocket* socket, Connection& connection, const HttpRequest& request) {
    if (request.method == HttpMethod::Other) {
      Answer(socket, connection, 405, kText, "this hub answers GET and HEAD\n",
             {{"Allow", "GET, HEAD"}});
      return;
    }
    const bool head = request.method == HttpMethod::Head;
    const std::string& path = request.path;
    // The page's script and style hold no rows: they need no token, which a page cannot give
    // for the files it loads.
    const bool needsToken = path == "/" || path == "/rows.json" || path == "/events";
    const bool known = needsToken || path == "/page.js" || path == "/page.css";
    if (!known) {
      Answer(socket, connection, 404, kText, "not found\n", {}, head);
      return;
    }
    if (!Admit(socket, connection, request, needsToken, head)) return;
    if (path == "/") {
      Answer(socket, connection, 200, "text/html; charset=utf-8", m_page, {}, head);
    } else if (path == "/page.js") {
      Answer(socket, connection, 200, "text/javascript; charset=utf-8", m_script, {}, head);
    } else if (path == "/page.css") {
      Answer(socket, connection, 200, "text/css; charset=utf-8", m_style, {}, head);
    } else if (path == "/rows.json") {
      AnswerRows(socket, connection, head);
    } else {
      OpenStream(socket, connection, request, head);
    }
  }

  // Whether the request may have its answer; if not, it has been answered.
  bool Admit(QTcpSocket* socket, Connection& connection, const HttpRequest& request,
             bool needsToken, bool head) {
    if (m_tokenHash.isEmpty()) {
      // Without a token the hub is on loopback: a request is only answered when it was meant
      // for this machine, so that a web page elsewhere cannot rename itself to 127.0.0.1 (DNS
      // rebinding) and read the rows through the user's browser.
      const std::string& host = request.host;
      const bool local =
          host == "localhost" || host == "127.0.0.1" || host == "[::1]" || host == m_ownHost;
      if (!local) {
        Answer(socket, connection, 403, kText, "this hub answers only requests for localhost\n", {},
               head);
        return false;
      }
      return true;
    }
    if (!needsToken || HasToken(request)) return true;
    Answer(socket, connection, 401, kText,
           "a token is needed: Authorization: Bearer TOKEN, or ?token=TOKEN\n",
           {{"WWW-Authenticate", "Bearer"}}, head);
    return false;
  }

  // Compared as hashes, byte by byte to the end, so that how long the answer takes says
  // nothing about how much of a guess was right, nor about the token's length.
  bool HasToken(const HttpRequest& request) const {
    std::string given;
    const std::string_view authorization = request.Header("authorization");
    if (authorization.size() > 7 &&
        QByteArray(authorization.data(), 7).compare("Bearer ", Qt::CaseInsensitive) == 0) {
      given = std::string(authorization.substr(7));
      while (!given.empty() && given.front() == ' ') given.erase(0, 1);
    } else {
      given = QueryValue(request.query, "token");
    }
    if (given.empty()) return false;
    const QByteArray hash = TokenHash(QByteArray::fromStdString(given));
    unsigned char difference = 0;
    for (qsizetype i = 0; i < hash.size(); ++i) {
      difference |= static_cast<unsigned char>(hash[i] ^ m_tokenHash[i]);
    }
    return difference == 0;
  }

  // A whole answer, its head and (unless only the head was asked for) its body; the connection
  // closes once the client has it.
  void Answer(QTcpSocket* socket, Connection& connection, int status, const QByteArray& type,
              const QByteArray& body, std::initializer_list<Header> extra = {}, bool head = false) {
    connection.phase = Phase::Answer;
    Write(socket, connection,
          View(Head(status, type, extra, body.size()) + (head ? QByteArray() : body)));
    socket->disconnectFromHost();
  }

  // The rows as the ring holds them, newest first, written as the client reads them rather than
  // made whole first: the ring may hold megabytes. A row that leaves the ring meanwhile is left
  // out; the body ends with the connection.
  void AnswerRows(QTcpSocket* socket, Connection& connection, bool head) {
    connection.phase = Phase::Answer;
    Write(socket, connection, View(Head(200, "application/json; charset=utf-8", {}, std::nullopt)));
    if (head) {
      socket->disconnectFromHost();
      return;
    }
    connection.rowsBody = true;
    connection.rows = m_ring.LatestRows();
    Write(socket, connection, "[");
    SchedulePump();
  }

  void OpenStream(QTcpSocket* socket, Connection& connection, const HttpRequest& request,
                  bool head) {
    // The body lasts as long as the connection; the first bytes of it, a comment that every
    // reader skips, tell the client the stream is open.
    const QByteArray streamHead =
        Head(200, "text/event-stream; charset=utf-8", {{"X-Accel-Buffering", "no"}}, std::nullopt);
    if (head) {
      connection.phase = Phase::Answer;
      Write(socket, connection, View(streamHead));
      socket->disconnectFromHost();
      return;
    }
    connection.phase = Phase::Stream;
    ++m_streams;
    connection.lastBeat = Now();
    // The stream's moment first: a follower takes every row received before it as caught up.
    Write(socket, connection,
          View(streamHead + ":\n" +
               QByteArray::fromStdString(SseEventText("hub", {}, StreamMomentJson(Now())))));
    std::string lastId(request.Header("last-event-id"));
    if (lastId.empty()) {
      // An EventSource cannot set the header on its first connection; the page says it here.
      lastId = QueryValue(request.query, "lastEventId");
    }
    if (lastId.empty()) {
      // A new client: the rows it can still act on, then every row as it comes.
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(Now().time_since_epoch()).count();
      connection.replay = m_ring.OpenRows(now);
      connection.next = m_ring.End();
    } else {
      connection.next = m_ring.ResumeAfter(lastId);
    }
    SchedulePump();
  }

  void Write(QTcpSocket* socket, Connection& connection, std::string_view bytes) {
    // A client that had read everything starts to owe its reading from now.
    if (socket->bytesToWrite() == 0) connection.progressed = Now();
    socket->write(bytes.data(), static_cast<qint64>(bytes.size()));
  }

  // The writes of one turn wait until the road has handed over everything of its own turn, and
  // then go out a connection at a time, within the turn's budget.
  void SchedulePump() {
    if (m_pumpScheduled) return;
    m_pumpScheduled = true;
    QMetaObject::invokeMethod(
        m_context.get(), [this] { PumpAll(); }, Qt::QueuedConnection);
  }

  void PumpAll() {
    m_pumpScheduled = false;
    std::vector<QTcpSocket*> writers;
    writers.reserve(m_connections.size());
    for (const auto& [socket, connection] : m_connections) {
      if (HasBody(connection)) writers.push_back(socket);
    }
    // Those left over by the last turn go first.
    std::sort(writers.begin(), writers.end());
    const auto first = std::lower_bound(writers.begin(), writers.end(), m_pumpResume);
    std::rotate(writers.begin(), first, writers.end());
    const auto started = std::chrono::steady_clock::now();
    for (QTcpSocket* socket : writers) {
      if (std::chrono::steady_clock::now() - started > kPumpBudget) {
        m_pumpResume = socket;
        SchedulePump();
        return;
      }
      Connection* connection = Find(socket);
      if (connection != nullptr) Pump(socket, *connection);
    }
    m_pumpResume = nullptr;
  }

  // Writes what the connection has not had yet, while it holds less than its bound; the client's
  // reading (bytesWritten) brings it back for the rest.
  void Pump(QTcpSocket* socket, Connection& connection) {
    if (socket->state() != QAbstractSocket::ConnectedState) return;
    const qint64 before = socket->bytesToWrite();
    const bool open = connection.phase == Phase::Stream ? PumpStream(socket, connection)
                                                        : PumpRows(socket, connection);
    // Handed to the kernel now rather than on a later turn of the event loop.
    if (open && socket->bytesToWrite() != before) socket->flush();
  }

  // False when the stream was dropped.
  bool PumpStream(QTcpSocket* socket, Connection& connection) {
    while (socket->bytesToWrite() < m_settings.limits.clientBufferBytes) {
      const HubEvent* event = nullptr;
      if (connection.replayAt < connection.replay.size()) {
        event = m_ring.At(connection.replay[connection.replayAt++]);
        if (event == nullptr) continue;
      } else {
        if (connection.next >= m_ring.End()) break;
        if (connection.next < m_ring.Begin()) {
          Drop(socket, "fell further behind than the hub remembers");
          return false;
        }
        event = m_ring.At(connection.next++);
      }
      Write(socket, connection, event->text);
    }
    return true;
  }

  // False once the list has ended and the connection is closing.
  bool PumpRows(QTcpSocket* socket, Connection& connection) {
    if (!connection.rowsBody) return true;
    while (socket->bytesToWrite() < m_settings.limits.clientBufferBytes &&
           connection.rowsAt < connection.rows.size()) {
      const HubEvent* event = m_ring.At(connection.rows[connection.rowsAt++]);
      if (event == nullptr) continue;
      if (std::exchange(connection.rowsListed, true)) Write(socket, connection, ",");
      Write(socket, connection, event->Json());
    }
    if (connection.rowsAt < connection.rows.size()) return true;
    connection.rowsBody = false;
    std::vector<std::uint64_t>{}.swap(connection.rows);
    Write(socket, connection, "]");
    socket->disconnectFromHost();
    return false;
  }

  void Drop(QTcpSocket* socket, const char* why) const {
    Trace(socket, std::string("dropped, which ") + why);
    socket->abort();
    socket->deleteLater();
  }

  // Awake about once a second while a request is awaited, for its deadline; else once a
  // heartbeat period while anything is open; not at all when nothing is.
  void ScheduleTick() {
    int period = 0;
    if (!m_connections.empty()) {
      const bool awaiting =
          std::any_of(m_connections.begin(), m_connections.end(),
                      [](const auto& entry) { return entry.second.phase == Phase::Request; });
      period = awaiting ? std::min(kRequestCheckMs, m_settings.limits.requestDeadlineMs)
                        : m_settings.limits.heartbeatMs;
    }
    m_tick.SetPeriod(period);
  }

  void Tick() {
    const TimePoint now = Now();
    const auto deadline = std::chrono::milliseconds(m_settings.limits.requestDeadlineMs);
    const auto heartbeat = std::chrono::milliseconds(m_settings.limits.heartbeatMs);
    std::vector<QTcpSocket*> sockets;
    sockets.reserve(m_connections.size());
    for (const auto& [socket, connection] : m_connections) sockets.push_back(socket);
    for (QTcpSocket* socket : sockets) {
      Connection* connection = Find(socket);
      if (connection == nullptr || socket->state() == QAbstractSocket::UnconnectedState) continue;
      // A clock set back must not make a connection young again for longer than one period.
      connection->since = std::min(connection->since, now);
      connection->progressed = std::min(connection->progressed, now);
      if (connection->phase == Phase::Request) {
        if (now - connection->since >= deadline) {
          Trace(socket, "did not send a whole request in time");
          Answer(socket, *connection, 408, kText, "the request did not come whole in time\n");
        }
        continue;
      }
      if (socket->bytesToWrite() > 0 && now - connection->progressed >= heartbeat) {
        Drop(socket, "stopped reading");
        continue;
      }
      if (connection->phase == Phase::Stream && now - connection->lastBeat >= heartbeat) {
        connection->lastBeat = now;
        if (socket->bytesToWrite() == 0) {
          Write(socket, *connection, ":\n");
          socket->flush();
        }
      }
    }
    ScheduleTick();
  }

  HubSettings m_settings;
  rows::OutputPorts m_ports;
  ports::Timer& m_tick;
  QByteArray m_tokenHash;
  EventRing m_ring;
  QByteArray m_page;
  QByteArray m_script;
  QByteArray m_style;
  quint16 m_port = 0;
  std::string m_ownHost;  // the address listened on, as a Host header names it
  std::unordered_map<QTcpSocket*, Connection> m_connections;
  std::unordered_map<std::string, int> m_perAddress;
  int m_streams = 0;
  bool m_pumpScheduled = false;
  QTcpSocket* m_pumpResume = nullptr;
  // The context of every connection to the sockets' signals and of the posted pumps: gone first
  // at destruction.
  std::unique_ptr<QObject> m_context;
  std::unique_ptr<Listener> m_listener;
};

HubServer::HubServer(HubSettings settings, rows::OutputPorts ports, ports::Timer& tick)
    : m_impl(std::make_unique<Impl>(std::move(settings), std::move(ports), tick)) {}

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

int HubServer::AwaitingRequests() const {
  return m_impl->AwaitingRequests();
}

rows::QueueLoad HubServer::RingLoad() const {
  return m_impl->RingLoad();
}

void HubServer::OnRow(const rows::RocketRow& row) {
  m_impl->Say(HubEventKind::Rocket, row);
}

void HubServer::OnRowUpdated(const rows::RocketRow& row) {
  m_impl->Say(HubEventKind::Update, row);
}

}  // namespace kestrova::hub
