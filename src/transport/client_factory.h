#pragma once

#include <QObject>
#include <QString>
#include <cstddef>
#include <memory>
#include <vector>

#include "barrage/barrage_link.h"
#include "ports/ports.h"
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

struct ClientSettings {
  // CA certificates trusted beside the system's, for a wss:// server of one's own.
  QString extraCaFile;
  // Which of how many redundant links this client serves; each takes its own share of the
  // endpoint's ports, so that two links never share one.
  std::size_t link = 0;
  std::size_t links = 1;
  // Shorter only where a test must see a silent server noticed on a real clock.
  int pingIntervalMs = kPingIntervalMs;
  int pongTimeoutMs = kPongTimeoutMs;
};

// 客户1 for the endpoint: QTcpSocket for the plain stream, QWebSocket for ws:// and wss://. The
// client is a child of `parent`. GUI thread only. `makeTimer` makes the WebSocket client's
// timers; the program leaves it empty and gets real ones, tests give fakes to see the pings.
std::unique_ptr<ports::TcpClient> MakeBarrageClient(const BarrageEndpoint& endpoint,
                                                    const ClientSettings& settings, QObject* parent,
                                                    const TimerFactory& makeTimer = {});

// The link's settings for the endpoint: host and first port, the heartbeat the server expects,
// and when silence means the server is gone.
barrage::LinkOptions LinkOptionsFor(const BarrageEndpoint& endpoint);

// True when wss:// to this endpoint cannot verify any server: the system's CA store is empty
// and no extra CA file is given. Needs the application object.
bool MissingCaStore(const BarrageEndpoint& endpoint, const QString& extraCaFile);

// The ports of `ports` that link `link` of `links` uses: every links-th one, starting at its own
// index, when there are enough for each link to have its own; all of them otherwise.
std::vector<std::uint16_t> PortsForLink(const std::vector<std::uint16_t>& ports, std::size_t link,
                                        std::size_t links);

}  // namespace kestrova::transport
