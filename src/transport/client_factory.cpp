#include "transport/client_factory.h"

#include <QSslConfiguration>

#include "transport/qt_tcp_client.h"
#include "transport/websocket_client.h"

namespace kestrova::transport {

std::unique_ptr<ports::TcpClient> MakeBarrageClient(const BarrageEndpoint& endpoint,
                                                    const ClientSettings& settings, QObject* parent,
                                                    const TimerFactory& makeTimer) {
  switch (endpoint.kind) {
    case Transport::WebSocket:
    case Transport::SecureWebSocket: {
      BarrageEndpoint own = endpoint;
      own.ports = PortsForLink(endpoint.ports, settings.link, settings.links);
      WebSocketClientSettings webSocket =
          WebSocketClientSettings::ForEndpoint(own, settings.extraCaFile);
      webSocket.pingIntervalMs = settings.pingIntervalMs;
      webSocket.pongTimeoutMs = settings.pongTimeoutMs;
      webSocket.makeTimer = makeTimer;
      return std::make_unique<WebSocketClient>(std::move(webSocket), parent);
    }
    case Transport::Tcp:
      break;
  }
  return std::make_unique<QtTcpClient>(parent);
}

barrage::LinkOptions LinkOptionsFor(const BarrageEndpoint& endpoint) {
  barrage::LinkOptions options;
  options.host = endpoint.host;
  options.port = endpoint.ports.empty() ? barrage::kBarragePort : endpoint.ports.front();
  if (endpoint.kind == Transport::Tcp) {
    // The described server may say nothing at all; one that streamed and then stops for two
    // heartbeats has gone away without closing.
    options.watchdog = barrage::SilenceWatchdog::AfterFirstData;
    options.silentPeriodsBeforeLost = 2;
  } else {
    // The pings notice a silent proxy first; three silent heartbeats are the backstop.
    options.keepAlive = barrage::KeepAlive::Mrkl;
    options.watchdog = barrage::SilenceWatchdog::Always;
    options.silentPeriodsBeforeLost = 3;
  }
  return options;
}

bool MissingCaStore(const BarrageEndpoint& endpoint, const QString& extraCaFile) {
  return endpoint.kind == Transport::SecureWebSocket && extraCaFile.isEmpty() &&
         QSslConfiguration::systemCaCertificates().isEmpty();
}

std::vector<std::uint16_t> PortsForLink(const std::vector<std::uint16_t>& ports, std::size_t link,
                                        std::size_t links) {
  if (links <= 1 || ports.size() < links || link >= links) return ports;
  std::vector<std::uint16_t> own;
  for (std::size_t i = link; i < ports.size(); i += links) own.push_back(ports[i]);
  return own;
}

}  // namespace kestrova::transport
