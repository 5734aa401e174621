#pragma once

#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "delivery.h"
#include "stream_generator.h"

// The transports of the local barrage server: plain TCP, or binary WebSocket messages (ws:// or
// wss://) as today's platform serves them. Everything about what is sent lives in the generator
// and the delivery planner, and a session only ever writes pieces and closes, so both
// transports share the session logic.
namespace kestrova::tools {

class WsServerConnection;
class WsServerTransport;

// What a fault option does to its client.
enum class FaultKind {
  Close,  // an orderly close: TCP FIN, or a WebSocket close
  Reset,  // a TCP reset, without a WebSocket close
  Mute,   // the connection stays open and nothing more is sent (with --ws, nor read)
};

// One --close, --reset or --mute: done to client `client` (the id of its "client ID connected"
// line) at the first moment it has joined and `after` gift-box rockets have been sent in all.
struct ClientFault {
  FaultKind kind = FaultKind::Close;
  int client = 0;
  std::int64_t after = 0;
};

struct ServerOptions {
  QHostAddress address = QHostAddress::LocalHost;
  quint16 port = 8601;
  StreamRates rates;
  std::uint64_t seed = 1;
  DeliveryMode delivery = DeliveryMode::Whole;
  // Frames to send after a join instead of the generated stream.
  std::optional<std::vector<ByteBuffer>> replay;
  double durationSeconds = 0.0;  // 0: until killed
  std::int64_t rocketBound = 0;  // gift-box rockets in all; 0: no bound
  double lingerSeconds = 3.0;    // after the rocket bound, before quitting
  std::int64_t dropAfter = 0;    // close each connection after this many gift-box rockets
  std::int64_t silentAfter = 0;  // fall silent on a connection after this many
  std::int64_t startTime = 0;    // gift time base in Unix seconds; 0: the real clock
  // One stream for the whole server, written to every joined client, instead of one stream
  // per connection.
  bool broadcast = false;
  std::vector<ClientFault> faults;
  std::int64_t repeatEvery = 0;  // every N-th gift-box rocket of a stream goes out twice
  // Send "type@=pingreq/" to each logged-in client this often, and close a client that has not
  // answered the previous one with mrkl when the next is due, as the platform does. 0: never.
  double pingreqSeconds = 0.0;
  // The first this many connections are accepted and never answered: no loginres, no stream,
  // nothing at all, as the platform ignores some new connections.
  std::int64_t ignoreFirst = 0;
  // --box-rooms: a login to a room the server has sent gift-box rockets into is answered as that
  // room: after the join, the room's box messages (tsboxb) for those rockets, each box opening
  // this many seconds after its gift and closing kBoxOpenSeconds later, and a grab (tsgs) from
  // each box already open. No stream of its own.
  std::optional<std::int64_t> boxOpensAfter;
  // With --ws: plain TCP served on this port too (0: any free one), with the same streams and
  // sessions, as today's platform serves both kinds beside each other.
  std::optional<quint16> tcpPort;
  // The server's clock runs this many seconds ahead of the machine's (behind when negative):
  // gift times, box moments, pingreq's tick and loginres's now all follow it.
  std::int64_t clockOffsetSeconds = 0;
  // A joingroup that comes before the server's loginres is lost, as today's TCP servers lose
  // it; loginres leaves one tick after the login, so that a join in the same breath is lost.
  bool loseEarlyJoin = false;
  // --box-rooms: a joiner learns the boxes already told as one tslist (each box's rpid, ot and
  // dt in nested fields) instead of one tsboxb each.
  bool tsList = false;
  bool webSocket = false;      // serve ws:// (wss:// with the two files below)
  QString tlsCertificateFile;  // PEM chain, leaf first
  QString tlsKeyFile;          // PEM private key, not encrypted
};

// How long a box stays open, as the platform's do.
inline constexpr std::int64_t kBoxOpenSeconds = 120;

// False when this build has no WebSocket mode (the WebSocket transport is built with the
// program only).
bool WebSocketModeAvailable();

// Writes one line to stdout and flushes it, so a test reading the pipe sees it at once.
void LogLine(const std::string& line);

// The line printed for each gift-box rocket sent. In broadcast mode the client is 0: a
// broadcast is sent once, to whoever has joined.
std::string RocketLine(int client, const RocketFacts& facts);

class BarrageServer : public QObject {
 public:
  explicit BarrageServer(ServerOptions options);
  ~BarrageServer() override;

  // False with a message on stderr when the address cannot be bound (or, in WebSocket mode,
  // the certificate or key cannot be read).
  bool Start();

 private:
  // Where a stream's messages come from: a generator, or the replayed frames.
  struct Source {
    explicit Source(std::uint64_t seed) : generator(seed) {}
    StreamGenerator generator;
    std::size_t replayNext = 0;
    double due = 0.0;            // messages owed, carried from tick to tick
    std::int64_t giftBoxes = 0;  // gift-box rockets drawn, repeats not counted
  };
  // The messages of one tick of one stream.
  struct Batch {
    std::vector<ByteBuffer> frames;
    std::vector<RocketFacts> rockets;  // the gift-box rockets among the frames, in order
    bool replayEnded = false;
    bool stopped = false;  // cut short at a rocket that reached a bound or a fault
  };
  struct Session;
  struct PendingFault {
    ClientFault fault;
    bool done = false;
  };
  // A gift box of a rocket sent, as its room will tell it.
  struct Box {
    RocketFacts rocket;
    std::int64_t number = 0;
    std::int64_t made = 0;
    std::int64_t opens = 0;
    std::int64_t closes = 0;
  };

  bool StartListening();
  Session& AddSession();
  Session* Find(int id);
  void OnNewConnection(QTcpServer& server);
  void OnNewWebSocket(WsServerConnection& connection);
  void EndSession(int id);
  void OnBytes(Session& session, std::span<const std::uint8_t> bytes);
  void OnClientMessage(Session& session, const std::string& body);
  void OnTick();
  Batch Produce(Source& source, double seconds,
                const std::function<bool(std::int64_t rocketsInBatch)>& reached);
  void Stream(Session& session, double seconds);
  void StreamBroadcast(double seconds);
  bool ReachesLimit(const Session& session, std::int64_t rocketsInBatch) const;
  void AfterRockets(const std::vector<int>& ids);
  void Write(Session& session, const std::vector<ByteBuffer>& pieces);
  void FlushHeld(Session& session);
  void CountRocket(Session& session, const RocketFacts& facts);
  bool FaultDue(std::int64_t rocketsSent) const;
  void DoDueFaults();
  void Drop(Session& session);
  void Reset(Session& session);
  void Silence(Session& session, const char* line);
  void SendPingRequests(qint64 nowMs);
  void NoteBox(const RocketFacts& rocket);
  void TellBoxes(Session& session, const std::vector<const Box*>& boxes);
  void ListBoxes(Session& session, const std::vector<const Box*>& boxes);
  void AnswerLogin(Session& session);
  void OnLateLogins();
  std::int64_t NowSeconds() const;
  std::int64_t NowMs() const;

  ServerOptions m_options;
  QTcpServer m_server;
  // --ws with --tcp-port: the plain TCP listener beside the WebSocket one.
  QTcpServer m_tcpBeside;
  WsServerTransport* m_webSockets = nullptr;  // A child of this, in WebSocket mode only.
  QTimer m_tick;
  std::map<int, std::unique_ptr<Session>> m_sessions;
  int m_nextId = 1;
  std::int64_t m_rocketsSent = 0;
  bool m_boundReached = false;
  qint64 m_lastTickMs = 0;
  qint64 m_startedMs = 0;
  // Broadcast mode only: the one stream, and whether its replay has run out.
  std::unique_ptr<Source> m_broadcast;
  bool m_broadcastEnded = false;
  std::vector<PendingFault> m_faults;
  // --box-rooms: the boxes still open or to come, by room; and the next box's number.
  std::map<std::string, std::vector<Box>> m_boxes;
  std::int64_t m_nextBox = 64779131;
};

}  // namespace kestrova::tools
