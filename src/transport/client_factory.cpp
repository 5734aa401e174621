#include "transport/client_factory.h"

#include "transport/qt_tcp_client.h"
#include "transport/websocket_client.h"

namespace kestrova::transport {

std::unique_ptr<ports::TcpClient> MakeBarrageClient(const transport::BarrageEndpoint& endpoint,
                                                    const QString& extraCaFile, QObject* parent) {
  switch (endpoint.kind) {
    case transport::Transport::WebSocket:
    case transport::Transport::SecureWebSocket:
      return std::make_unique<transport::WebSocketClient>(
          transport::WebSocketClientSettings::ForEndpoint(endpoint, extraCaFile), parent);
    case transport::Transport::Tcp:
      break;
  }
  return std::make_unique<QtTcpClient>(parent);
}

barrage::LinkOptions LinkOptionsFor(const transport::BarrageEndpoint& endpoint) {
  barrage::LinkOptions options;
  options.host = endpoint.host;
  options.port = endpoint.ports.empty() ? barrage::kBarragePort : endpoint.ports.front();
  if (endpoint.kind != transport::Transport::Tcp) {
    options.keepAlive = barrage::KeepAlive::Mrkl;
    options.watchdog = barrage::SilenceWatchdog::On;
  }
  return options;
}

}  // namespace kestrova::transport
