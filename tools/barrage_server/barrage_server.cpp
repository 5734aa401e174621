#include "barrage_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QPointer>
#include <QTcpSocket>
#include <cmath>
#include <cstdio>
#include <functional>

#include "barrage/frame_codec.h"
#include "barrage/frame_splitter.h"
#include "recognition/broadcast.h"
#include "socket_reset.h"
#include "text/text.h"

#ifdef KESTROVA_BARRAGE_SERVER_WS
#include "ws_server_transport.h"
#endif

namespace kestrova::tools {

namespace {

// A tick of 20 ms gives split frames a real gap between their pieces.
constexpr int kTickMs = 20;
// No tick writes more than this, whatever the rates say.
constexpr double kMaxMessagesPerTick = 20000.0;

std::string TypeOf(const std::string& body) {
  const auto start = body.find("type@=");
  if (start == std::string::npos) {
    return "?";
  }
  const auto end = body.find('/', start + 6);
  return body.substr(start + 6, end == std::string::npos ? std::string::npos : end - start - 6);
}

std::string ValueOf(const std::string& body, const std::string& key) {
  const std::string marker = key + "@=";
  std::size_t at = 0;
  if (body.compare(0, marker.size(), marker) != 0) {
    at = body.find("/" + marker);
    if (at == std::string::npos) {
      return {};
    }
    ++at;
  }
  const auto start = at + marker.size();
  const auto end = body.find('/', start);
  return body.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::span<const std::uint8_t> BytesOf(const QByteArray& bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
          static_cast<std::size_t>(bytes.size())};
}

// A replayed frame's gift-box rocket as the client will list it, if it carries one.
std::optional<RocketFacts> GiftBoxRocketOf(const ByteBuffer& frame) {
  static const ports::SystemClock clock;
  const std::optional<recognition::Broadcast> broadcast =
      recognition::RecognizeRocket(frame, clock);
  if (!broadcast) {
    return std::nullopt;
  }
  const auto utf8 = [](const AnsiText& text) { return text::GbkToUtf8(text); };
  return RocketFacts{utf8(broadcast->giver),  utf8(broadcast->anchor), utf8(broadcast->gift),
                     utf8(broadcast->count),  utf8(broadcast->room),   utf8(broadcast->giftTime),
                     utf8(broadcast->giverId)};
}

// The viewer who grabs from every box of a --box-rooms room.
constexpr const char* kGrabber = "吃瓜群众";

// In broadcast mode every client has its own cuts, as links to a real server would see: the
// bytes are the same, the reads that bring them are not.
std::uint64_t PlannerSeed(const ServerOptions& options, int id) {
  const std::uint64_t seed = options.seed ^ 0x5eedULL;
  return options.broadcast ? seed ^ (static_cast<std::uint64_t>(id) * 0x9e3779b97f4a7c15ULL) : seed;
}

}  // namespace

bool WebSocketModeAvailable() {
#ifdef KESTROVA_BARRAGE_SERVER_WS
  return true;
#else
  return false;
#endif
}

void LogLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string RocketLine(int client, const RocketFacts& f) {
  return "rocket\t" + std::to_string(client) + "\t" + f.sn + "\t" + f.dn + "\t" + f.gn + "\t" +
         f.gc + "\t" + f.drid + "\t" + f.time;
}

struct BarrageServer::Session {
  Session(int id, const ServerOptions& options)
      : id(id), source(options.seed), planner(options.delivery, PlannerSeed(options, id)) {}

  int id;
  // All a session needs of its transport. Each piece leaves as it is (one TCP write, one
  // WebSocket message), so that the delivery mode shows on the wire.
  std::function<void(std::span<const std::uint8_t> piece)> write;
  // Ends the connection; the session is erased soon after, through EndSession.
  std::function<void()> close;
  // Ends the connection with a TCP reset; the session is erased soon after, as for close.
  std::function<void()> reset;
  // Stops reading the connection where the transport would still answer on its own (the
  // WebSocket layer pongs a ping); empty for plain TCP, where the kernel's ACKs are all a
  // hung server still gives.
  std::function<void()> hang;
  barrage::FrameSplitter incoming;
  // The connection's own stream in per-connection mode; its generator answers the login in
  // either mode.
  Source source;
  // --box-rooms: the room this connection logged into, when it is one the server has sent
  // gift-box rockets into; such a connection hears that room's boxes and no stream.
  std::string boxRoom;
  DeliveryPlanner planner;
  bool joined = false;
  bool streaming = false;
  bool silent = false;
  bool loggedIn = false;
  // --lose-early-join: the login is answered at the next tick; a join before it is lost.
  bool loginPending = false;
  // --pingreq: when the next is due, and whether the last one still waits for its mrkl.
  qint64 nextPingMs = 0;
  bool pingOutstanding = false;
  std::int64_t rockets = 0;
  // The address the client connects from, as loginres's ip@= tells it; empty where unknown.
  std::string peer;
  // Set by a drop, a reset or the connection's end: whatever still arrives or is due before
  // the session is gone is ignored.
  bool dropped = false;
};

BarrageServer::BarrageServer(ServerOptions options) : m_options(std::move(options)) {
  if (m_options.broadcast) {
    m_broadcast = std::make_unique<Source>(m_options.seed);
  }
  for (const ClientFault& fault : m_options.faults) {
    m_faults.push_back({fault, false});
  }
  QObject::connect(&m_server, &QTcpServer::newConnection, this,
                   [this] { OnNewConnection(m_server); });
  QObject::connect(&m_tcpBeside, &QTcpServer::newConnection, this,
                   [this] { OnNewConnection(m_tcpBeside); });
  QObject::connect(&m_tick, &QTimer::timeout, this, [this] { OnTick(); });
}

BarrageServer::~BarrageServer() {
  // The accepted sockets are children of m_server and are destroyed with it, after m_sessions;
  // a socket's destruction still signals its close, which must not reach the sessions then.
  for (const QTcpServer* server : {&m_server, &m_tcpBeside}) {
    for (QTcpSocket* socket : server->findChildren<QTcpSocket*>()) {
      QObject::disconnect(socket, nullptr, this, nullptr);
    }
  }
  m_sessions.clear();
}

bool BarrageServer::Start() {
  if (!StartListening()) {
    return false;
  }
  m_startedMs = m_lastTickMs = QDateTime::currentMSecsSinceEpoch();
  m_tick.start(kTickMs);
  if (m_options.durationSeconds > 0) {
    QTimer::singleShot(static_cast<int>(m_options.durationSeconds * 1000), this, [] {
      LogLine("exit duration");
      QCoreApplication::exit(0);
    });
  }
  return true;
}

bool BarrageServer::StartListening() {
  QString failure;
  QHostAddress host = m_options.address;
  quint16 port = 0;
  if (m_options.webSocket) {
#ifdef KESTROVA_BARRAGE_SERVER_WS
    m_webSockets = new WsServerTransport(
        [this](WsServerConnection& connection) { OnNewWebSocket(connection); }, this);
    WsServerSettings settings;
    settings.address = m_options.address;
    settings.port = m_options.port;
    settings.certificateFile = m_options.tlsCertificateFile;
    settings.keyFile = m_options.tlsKeyFile;
    failure = m_webSockets->Listen(settings);
    port = m_webSockets->Port();
    if (failure.isEmpty() && m_options.tcpPort &&
        !m_tcpBeside.listen(m_options.address, *m_options.tcpPort)) {
      failure = m_tcpBeside.errorString();
    }
#else
    failure = QStringLiteral("this build has no WebSocket mode");
#endif
  } else if (m_server.listen(m_options.address, m_options.port)) {
    host = m_server.serverAddress();
    port = m_server.serverPort();
  } else {
    failure = m_server.errorString();
  }
  if (!failure.isEmpty()) {
    std::fprintf(stderr, "kestrova-barrage-server: cannot listen on %s:%u: %s\n",
                 m_options.address.toString().toStdString().c_str(), m_options.port,
                 failure.toStdString().c_str());
    return false;
  }
  LogLine("listening " + host.toString().toStdString() + ":" + std::to_string(port));
  if (m_tcpBeside.isListening()) {
    LogLine("listening tcp " + m_tcpBeside.serverAddress().toString().toStdString() + ":" +
            std::to_string(m_tcpBeside.serverPort()));
  }
  return true;
}

std::int64_t BarrageServer::NowSeconds() const {
  const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
  if (m_options.startTime > 0) {
    return m_options.startTime + (nowMs - m_startedMs) / 1000;
  }
  return NowMs() / 1000;
}

std::int64_t BarrageServer::NowMs() const {
  return QDateTime::currentMSecsSinceEpoch() + m_options.clockOffsetSeconds * 1000;
}

BarrageServer::Session& BarrageServer::AddSession() {
  const int id = m_nextId++;
  auto session = std::make_unique<Session>(id, m_options);
  Session& ref = *session;
  m_sessions.emplace(id, std::move(session));
  LogLine("client " + std::to_string(id) + " connected");
  if (id <= m_options.ignoreFirst) {
    // Read and logged, never answered: Write sends nothing for a silent session.
    ref.silent = true;
    LogLine("ignore " + std::to_string(id));
  }
  return ref;
}

BarrageServer::Session* BarrageServer::Find(int id) {
  const auto it = m_sessions.find(id);
  return it != m_sessions.end() ? it->second.get() : nullptr;
}

void BarrageServer::EndSession(int id) {
  if (m_sessions.erase(id) > 0) {
    LogLine("client " + std::to_string(id) + " closed");
  }
}

void BarrageServer::OnNewConnection(QTcpServer& server) {
  while (QTcpSocket* socket = server.nextPendingConnection()) {
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    Session& session = AddSession();
    const int id = session.id;
    session.peer = socket->peerAddress().toString().toStdString();
    session.write = [socket](std::span<const std::uint8_t> piece) {
      socket->write(reinterpret_cast<const char*>(piece.data()), static_cast<qint64>(piece.size()));
      socket->flush();
    };
    // `disconnected` ends the session, at once or once the bytes still queued are out.
    session.close = [socket] {
      socket->flush();
      socket->disconnectFromHost();
    };
    session.reset = [socket] { AbortWithReset(*socket); };
    QObject::connect(socket, &QTcpSocket::readyRead, this, [this, id, socket] {
      const QByteArray bytes = socket->readAll();
      if (Session* found = Find(id)) {
        OnBytes(*found, BytesOf(bytes));
      }
    });
    // A write that fails aborts the socket and signals this at once, from inside whatever was
    // writing: the session is marked at once and erased on the next turn of the event loop.
    QObject::connect(socket, &QTcpSocket::disconnected, this, [this, id, socket] {
      socket->deleteLater();
      if (Session* found = Find(id)) {
        found->dropped = true;
      }
      QTimer::singleShot(0, this, [this, id] { EndSession(id); });
    });
  }
}

#ifdef KESTROVA_BARRAGE_SERVER_WS
void BarrageServer::OnNewWebSocket(WsServerConnection& connection) {
  Session& session = AddSession();
  const int id = session.id;
  // The transport deletes a connection once it is closed, which a late write must notice.
  const QPointer<WsServerConnection> guarded(&connection);
  session.write = [guarded](std::span<const std::uint8_t> piece) {
    if (guarded) {
      guarded->Send(piece);
    }
  };
  // Close() and Abort() raise no closed handler, so the session is ended here, on the next
  // turn of the event loop: the caller is still inside this session's stream.
  session.close = [this, id, guarded] {
    if (guarded) {
      guarded->Close();
    }
    QTimer::singleShot(0, this, [this, id] { EndSession(id); });
  };
  session.reset = [this, id, guarded] {
    if (guarded) {
      guarded->Abort();
    }
    QTimer::singleShot(0, this, [this, id] { EndSession(id); });
  };
  session.hang = [guarded] {
    if (guarded) {
      guarded->Hang();
    }
  };
  connection.SetHandlers(
      [this, id](std::span<const std::uint8_t> bytes) {
        if (Session* found = Find(id)) {
          OnBytes(*found, bytes);
        }
      },
      [this, id] { EndSession(id); });
}
#endif

void BarrageServer::OnBytes(Session& session, std::span<const std::uint8_t> bytes) {
  if (session.dropped) {
    return;
  }
  std::vector<std::string> bodies;
  session.incoming.Feed(bytes, [&](std::span<const std::uint8_t> frame) {
    const auto body = frame.subspan(barrage::kFrameHeaderSize);
    std::string text(body.begin(), body.end());
    text.resize(std::min(text.size(), text.find('\0')));
    bodies.push_back(std::move(text));
  });
  // Handled after the feed: a reply may end the session.
  for (const std::string& body : bodies) {
    if (session.dropped) {
      return;
    }
    OnClientMessage(session, body);
  }
}

void BarrageServer::OnClientMessage(Session& session, const std::string& body) {
  const std::string type = TypeOf(body);
  LogLine("recv " + std::to_string(session.id) + " " + type + " " + body);
  if (session.silent) {
    return;
  }
  if (type == "loginreq") {
    session.loggedIn = true;
    if (m_options.pingreqSeconds > 0) {
      session.nextPingMs = QDateTime::currentMSecsSinceEpoch() +
                           static_cast<qint64>(m_options.pingreqSeconds * 1000);
    }
    const std::string room = ValueOf(body, "roomid");
    session.source.generator.SetRoom(room);
    if (m_options.boxOpensAfter && m_boxes.contains(room)) {
      session.boxRoom = room;
      LogLine("room " + std::to_string(session.id) + " " + room);
    } else if (m_broadcast) {
      // The links of one client log into one room; the broadcast's chat follows the latest.
      m_broadcast->generator.SetRoom(room);
    }
    if (m_options.loseEarlyJoin) {
      session.loginPending = true;
    } else {
      AnswerLogin(session);
    }
  } else if (type == "joingroup" && session.loginPending) {
    LogLine("lost join " + std::to_string(session.id));
  } else if (type == "joingroup" && !session.boxRoom.empty()) {
    session.joined = true;
    session.streaming = false;
    // A platform-wide broadcast reaches every room: a gift-box rocket of elsewhere comes first,
    // which a client must not take for one of its own rows. It is no rocket of the stream's and
    // is not logged as one.
    Write(session, {ServerFrame(session.source.generator.Rocket(NowSeconds(), true).body)});
    std::vector<const Box*> boxes;
    const std::int64_t now = NowSeconds();
    if (const auto room = m_boxes.find(session.boxRoom); room != m_boxes.end()) {
      for (const Box& box : room->second) {
        if (box.closes >= now) boxes.push_back(&box);
      }
    }
    if (m_options.tsList) {
      ListBoxes(session, boxes);
    } else {
      TellBoxes(session, boxes);
    }
  } else if (type == "joingroup") {
    session.joined = true;
    session.streaming = !m_boundReached && !m_broadcastEnded;
    session.source.due = 0.0;
    // A fault whose count was reached before this client joined is due now.
    DoDueFaults();
  } else if (type == "keeplive") {
    Write(session, {ServerFrame("type@=keeplive/tick@=" + ValueOf(body, "tick") + "/")});
  } else if (type == "mrkl") {
    session.pingOutstanding = false;
    Write(session, {ServerFrame("type@=mrkl/")});
  } else if (type == "logout") {
    session.streaming = false;
    Write(session, session.planner.Plan({}));
    FlushHeld(session);
  }
}

void BarrageServer::AnswerLogin(Session& session) {
  session.loginPending = false;
  // The server's own moment in seconds, as its loginres may carry it.
  Write(session, {ServerFrame(session.source.generator.LoginReply() +
                              (session.peer.empty() ? "" : "ip@=" + session.peer + "/") +
                              "now@=" + std::to_string(NowMs() / 1000) + "/")});
}

void BarrageServer::OnLateLogins() {
  std::vector<int> due;
  for (const auto& [id, session] : m_sessions) {
    if (session->loginPending && !session->dropped) due.push_back(id);
  }
  for (const int id : due) {
    if (Session* session = Find(id)) AnswerLogin(*session);
  }
}

void BarrageServer::Write(Session& session, const std::vector<ByteBuffer>& pieces) {
  for (const ByteBuffer& piece : pieces) {
    if (session.dropped || session.silent) {
      return;
    }
    session.write(piece);
  }
}

void BarrageServer::FlushHeld(Session& session) {
  const ByteBuffer held = session.planner.Flush();
  if (!held.empty()) {
    Write(session, {held});
  }
}

void BarrageServer::Drop(Session& session) {
  // Whatever a drop ends, it ends on a whole frame.
  FlushHeld(session);
  LogLine("drop " + std::to_string(session.id));
  session.dropped = true;
  session.close();
}

void BarrageServer::Reset(Session& session) {
  FlushHeld(session);
  LogLine("reset " + std::to_string(session.id));
  session.dropped = true;
  session.reset();
}

void BarrageServer::Silence(Session& session, const char* line) {
  FlushHeld(session);
  session.silent = true;
  session.streaming = false;
  LogLine(std::string(line) + " " + std::to_string(session.id));
  if (session.hang) {
    session.hang();
  }
}

void BarrageServer::CountRocket(Session& session, const RocketFacts& facts) {
  ++m_rocketsSent;
  ++session.rockets;
  LogLine(RocketLine(session.id, facts));
  NoteBox(facts);
}

void BarrageServer::NoteBox(const RocketFacts& rocket) {
  if (!m_options.boxOpensAfter) return;
  const std::int64_t now = NowSeconds();
  // Gone boxes are forgotten now and then, so that a long run holds only the boxes of the last
  // minutes.
  if (m_nextBox % 64 == 0) {
    for (auto room = m_boxes.begin(); room != m_boxes.end();) {
      std::erase_if(room->second, [now](const Box& box) { return box.closes < now; });
      room = room->second.empty() ? m_boxes.erase(room) : std::next(room);
    }
  }
  Box box;
  box.rocket = rocket;
  box.number = m_nextBox++;
  box.made = std::stoll(rocket.time);
  box.opens = box.made + *m_options.boxOpensAfter;
  box.closes = box.opens + kBoxOpenSeconds;
  std::vector<Box>& room = m_boxes[rocket.drid];
  room.push_back(box);
  // A room already listening hears of the new box at once.
  for (const auto& [id, session] : m_sessions) {
    if (session->boxRoom == rocket.drid && session->joined && !session->dropped) {
      TellBoxes(*session, {&room.back()});
    }
  }
}

void BarrageServer::TellBoxes(Session& session, const std::vector<const Box*>& boxes) {
  const std::int64_t now = NowSeconds();
  std::vector<ByteBuffer> frames;
  for (const Box* box : boxes) {
    frames.push_back(
        ServerFrame(BoxMessageBody(box->rocket, box->number, box->made, box->opens, box->closes)));
    LogLine("box " + std::to_string(session.id) + " " + session.boxRoom + " " +
            std::to_string(box->opens) + " " + std::to_string(box->closes));
    if (box->opens <= now) {
      frames.push_back(ServerFrame(GrabMessageBody(box->rocket, kGrabber, 10 + box->number % 90)));
    }
  }
  Write(session, session.planner.Plan(frames));
}

void BarrageServer::ListBoxes(Session& session, const std::vector<const Box*>& boxes) {
  // One item per box, a message of its own nested in the list: its "/" and "@" escaped once
  // for the item and once more for the list, as the platform nests its fields.
  const auto escaped = [](const std::string& text) {
    std::string out;
    for (const char c : text) {
      if (c == '@') {
        out += "@A";
      } else if (c == '/') {
        out += "@S";
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string list;
  for (const Box* box : boxes) {
    const std::string item =
        "rpid@=" + std::to_string(box->number) + "/rpt@=102/sid@=" + box->rocket.sid +
        "/snk@=" + WireValue(box->rocket.sn) + "/tm@=" + std::to_string(box->made) +
        "/ot@=" + std::to_string(box->opens) + "/dt@=" + std::to_string(box->closes) + "/";
    list += escaped(item) + "/";
  }
  Write(session, session.planner.Plan({ServerFrame("type@=tslist/rid@=" + session.boxRoom +
                                                   "/list@=" + escaped(list) + "/")}));
  LogLine("tslist " + std::to_string(session.id) + " " + session.boxRoom + " " +
          std::to_string(boxes.size()));
}

bool BarrageServer::FaultDue(std::int64_t rocketsSent) const {
  for (const PendingFault& pending : m_faults) {
    if (pending.done || pending.fault.after > rocketsSent) {
      continue;
    }
    const auto it = m_sessions.find(pending.fault.client);
    if (it != m_sessions.end() && it->second->joined && !it->second->dropped) {
      return true;
    }
  }
  return false;
}

void BarrageServer::DoDueFaults() {
  for (PendingFault& pending : m_faults) {
    if (pending.done || pending.fault.after > m_rocketsSent) {
      continue;
    }
    const int client = pending.fault.client;
    Session* session = Find(client);
    if (session == nullptr || session->dropped) {
      // Ids are never reused: a client that has come and gone will not be back.
      pending.done = client < m_nextId;
      continue;
    }
    if (!session->joined) {
      continue;
    }
    pending.done = true;
    switch (pending.fault.kind) {
      case FaultKind::Close:
        Drop(*session);
        break;
      case FaultKind::Reset:
        Reset(*session);
        break;
      case FaultKind::Mute:
        Silence(*session, "mute");
        break;
    }
  }
}

void BarrageServer::SendPingRequests(qint64 nowMs) {
  std::vector<int> due;
  for (const auto& [id, session] : m_sessions) {
    if (session->loggedIn && !session->silent && !session->dropped && nowMs >= session->nextPingMs)
      due.push_back(id);
  }
  for (int id : due) {
    Session* session = Find(id);
    if (session == nullptr || session->dropped) continue;
    if (session->pingOutstanding) {
      LogLine("unanswered " + std::to_string(id));
      Drop(*session);
      continue;
    }
    // Between whole frames: whatever the planner holds back goes first.
    FlushHeld(*session);
    Write(*session, {ServerFrame("type@=pingreq/tick@=" + std::to_string(NowMs()) + "/")});
    LogLine("pingreq " + std::to_string(id));
    session->pingOutstanding = true;
    session->nextPingMs = nowMs + static_cast<qint64>(m_options.pingreqSeconds * 1000);
  }
}

void BarrageServer::OnTick() {
  const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
  const double seconds = static_cast<double>(nowMs - m_lastTickMs) / 1000.0;
  m_lastTickMs = nowMs;
  OnLateLogins();
  if (m_options.pingreqSeconds > 0) SendPingRequests(nowMs);
  if (m_broadcast) {
    StreamBroadcast(seconds);
    return;
  }
  std::vector<int> ids;
  for (const auto& [id, session] : m_sessions) {
    ids.push_back(id);
  }
  for (int id : ids) {
    if (Session* session = Find(id)) {
      Stream(*session, seconds);
    }
  }
}

BarrageServer::Batch BarrageServer::Produce(Source& source, double seconds,
                                            const std::function<bool(std::int64_t)>& reached) {
  const StreamRates& rates = m_options.rates;
  const double total = rates.noisePerSecond + rates.rocketsPerSecond + rates.broadcastsPerSecond;
  source.due = std::min(source.due + total * seconds, kMaxMessagesPerTick);
  const std::int64_t now = NowSeconds();
  Batch batch;
  while (source.due >= 1.0 && !batch.stopped) {
    source.due -= 1.0;
    std::optional<RocketFacts> rocket;
    if (m_options.replay) {
      const auto& replay = *m_options.replay;
      if (source.replayNext >= replay.size()) {
        batch.replayEnded = true;
        break;
      }
      batch.frames.push_back(replay[source.replayNext++]);
      rocket = GiftBoxRocketOf(batch.frames.back());
    } else {
      GeneratedMessage message = source.generator.Next(now, rates);
      batch.frames.push_back(ServerFrame(message.body));
      rocket = std::move(message.giftBoxRocket);
    }
    if (!rocket) {
      continue;
    }
    batch.rockets.push_back(*rocket);
    ++source.giftBoxes;
    // The copy follows at once and is never cut off by a bound: a client must see the pair.
    if (m_options.repeatEvery > 0 && source.giftBoxes % m_options.repeatEvery == 0) {
      batch.frames.push_back(ByteBuffer(batch.frames.back()));
      batch.rockets.push_back(*rocket);
    }
    batch.stopped = reached(static_cast<std::int64_t>(batch.rockets.size()));
  }
  return batch;
}

bool BarrageServer::ReachesLimit(const Session& session, std::int64_t rocketsInBatch) const {
  const bool bound =
      m_options.rocketBound > 0 && m_rocketsSent + rocketsInBatch >= m_options.rocketBound;
  const bool drop =
      m_options.dropAfter > 0 && session.rockets + rocketsInBatch >= m_options.dropAfter;
  const bool silence =
      m_options.silentAfter > 0 && session.rockets + rocketsInBatch >= m_options.silentAfter;
  return bound || drop || silence;
}

void BarrageServer::Stream(Session& session, double seconds) {
  if (session.dropped) {
    return;
  }
  if (!session.streaming || session.silent) {
    if (!session.silent) {
      Write(session, session.planner.Plan({}));
    }
    return;
  }
  const Batch batch = Produce(session.source, seconds, [&](std::int64_t rocketsInBatch) {
    return ReachesLimit(session, rocketsInBatch) || FaultDue(m_rocketsSent + rocketsInBatch);
  });
  if (batch.replayEnded) {
    session.streaming = false;
    LogLine("done replay " + std::to_string(session.id));
  }
  // The rocket lines follow the write, so a reader never sees a line before its bytes left.
  Write(session, session.planner.Plan(batch.frames));
  // Whatever a bound ends, it ends on a whole frame.
  if (batch.stopped) {
    FlushHeld(session);
  }
  for (const auto& facts : batch.rockets) CountRocket(session, facts);
  if (!batch.rockets.empty()) {
    AfterRockets({session.id});
  }
}

void BarrageServer::StreamBroadcast(double seconds) {
  std::vector<int> receivers;
  for (auto& [id, session] : m_sessions) {
    if (session->dropped || session->silent) {
      continue;
    }
    if (session->streaming) {
      receivers.push_back(id);
    } else {
      // What a logout or the end of the stream left held back.
      Write(*session, session->planner.Plan({}));
    }
  }
  // The stream stands still while nobody receives it, so that every rocket logged reached a
  // client: a test can then hold the rows against the rocket lines.
  if (receivers.empty()) {
    m_broadcast->due = 0.0;
    return;
  }
  const Batch batch = Produce(*m_broadcast, seconds, [&](std::int64_t rocketsInBatch) {
    if (FaultDue(m_rocketsSent + rocketsInBatch)) {
      return true;
    }
    for (int id : receivers) {
      if (ReachesLimit(*m_sessions.at(id), rocketsInBatch)) {
        return true;
      }
    }
    return false;
  });
  // The same frames at the same moment to every receiver, each cut by its own planner.
  for (int id : receivers) {
    Session& session = *m_sessions.at(id);
    Write(session, session.planner.Plan(batch.frames));
    if (batch.stopped) {
      FlushHeld(session);
    }
    session.rockets += static_cast<std::int64_t>(batch.rockets.size());
  }
  for (const auto& facts : batch.rockets) {
    ++m_rocketsSent;
    LogLine(RocketLine(0, facts));
    NoteBox(facts);
  }
  // After the rocket lines, so that a reader who stops at this line has them all.
  if (batch.replayEnded) {
    m_broadcastEnded = true;
    for (auto& [id, session] : m_sessions) {
      session->streaming = false;
    }
    LogLine("done replay 0");
  }
  if (!batch.rockets.empty()) {
    AfterRockets(receivers);
  }
}

void BarrageServer::AfterRockets(const std::vector<int>& ids) {
  if (m_options.rocketBound > 0 && m_rocketsSent >= m_options.rocketBound && !m_boundReached) {
    m_boundReached = true;
    for (auto& [otherId, other] : m_sessions) {
      other->streaming = false;
    }
    LogLine("done rockets " + std::to_string(m_rocketsSent));
    QTimer::singleShot(static_cast<int>(m_options.lingerSeconds * 1000), this, [] {
      LogLine("exit rockets");
      QCoreApplication::exit(0);
    });
  }
  for (int id : ids) {
    Session* session = Find(id);
    if (session == nullptr || session->dropped) {
      continue;
    }
    if (m_options.silentAfter > 0 && session->rockets >= m_options.silentAfter &&
        !session->silent) {
      Silence(*session, "silent");
    }
    if (m_options.dropAfter > 0 && session->rockets >= m_options.dropAfter) {
      Drop(*session);
    }
  }
  DoDueFaults();
}

}  // namespace kestrova::tools
