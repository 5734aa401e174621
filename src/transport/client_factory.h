#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <memory>

#include "barrage/barrage_link.h"
#include "transport/barrage_client.h"
#include "transport/barrage_endpoint.h"
#include "transport/websocket_client.h"

// The one place that decides how the barrage frames travel. Everything above the TcpClient port
// (the link, the splitter, the rows) is the same for every transport.
namespace kestrova::transport {

// How a WebSocket connection proves it is alive: a ping every interval, and a connection that
// brings neither its pong nor any data within the timeout after it counts as lost. A silent
// server is so noticed within 20 to 30 s, whatever the room's traffic.
inline constexpr int kPingIntervalMs = 10000;
inline constexpr int kPongTimeoutMs = 10000;

// How long a plain TCP connection may say nothing before it counts as lost. TCP has no ping of
// its own, and the described server gives no sign of life but its data; group -9999 on the
// platform is never quiet for long, and the keep-alive every 45 s draws an answer from the
// servers that give one, so a silence beyond 45 s and a margin means a server that hangs
// without closing. Noticed within the minute.
inline constexpr int kTcpSilenceLimitMs = 50000;
// Over WebSocket the pings notice a silent proxy first; three silent heartbeats are the
// backstop should the pings be switched off.
inline constexpr int kWebSocketSilentHeartbeats = 3;
inline constexpr int kWebSocketSilenceLimitMs =
    kWebSocketSilentHeartbeats * barrage::kKeepAlivePeriodMs;

struct ClientSettings {
  // CA certificates trusted beside the system's, for a wss:// server of one's own.
  QString extraCaFile;
  // Shorter only where a test must see a silent server noticed on a real clock.
  int pingIntervalMs = kPingIntervalMs;
  int pongTimeoutMs = kPongTimeoutMs;
};

// 客户1 for the endpoint: QTcpSocket for the plain stream, QWebSocket for ws:// and wss://. The
// client is a child of `parent`. GUI thread only. `makeTimer` makes the WebSocket client's
// timers; the program leaves it empty and gets real ones, tests give fakes to see the pings.
std::unique_ptr<BarrageClient> MakeBarrageClient(const BarrageEndpoint& endpoint,
                                                 const ClientSettings& settings, QObject* parent,
                                                 const TimerFactory& makeTimer = {});

// The settings of link `link` of `links` (among the links of the endpoint's kind) for the
// endpoint: its addresses and where it starts among them, the heartbeat the server expects, what
// answers the login, when the join goes, and when silence means the server is gone. The described
// dialect is the described server's road; every server the user or --live names is today's.
barrage::LinkOptions LinkOptionsFor(const BarrageEndpoint& endpoint,
                                    barrage::Dialect dialect = barrage::Dialect::Described,
                                    std::size_t link = 0, std::size_t links = 1);

// True when wss:// to one of these servers cannot verify any server: the system's CA store is
// empty and no extra CA file is given. Needs the application object.
bool MissingCaStore(const BarrageServers& servers, const QString& extraCaFile);

}  // namespace kestrova::transport
