#include "transport/client_factory.h"

#include <QSslConfiguration>
#include <algorithm>

#include "transport/qt_tcp_client.h"
#include "transport/websocket_client.h"

namespace kestrova::transport {

std::unique_ptr<BarrageClient> MakeBarrageClient(const BarrageEndpoint& endpoint,
                                                 const ClientSettings& settings, QObject* parent,
                                                 const TimerFactory& makeTimer) {
  switch (endpoint.kind) {
    case Transport::WebSocket:
    case Transport::SecureWebSocket: {
      WebSocketClientSettings webSocket =
          WebSocketClientSettings::ForEndpoint(endpoint, settings.extraCaFile);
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

barrage::LinkOptions LinkOptionsFor(const BarrageEndpoint& endpoint, barrage::Dialect dialect,
                                    std::size_t link, std::size_t links) {
  barrage::LinkOptions options;
  options.addresses = endpoint.Addresses();
  options.addressStart = endpoint.SpreadOverPorts() ? barrage::AddressRotation::Start::AtRandom
                                                    : barrage::AddressRotation::Start::InOrder;
  options.link = link;
  options.links = links;
  if (endpoint.kind == Transport::Tcp) {
    // The described server's answer to the login is not part of what we rely on (it may send
    // loginres, or only the stream after the join), but a server that takes the login sends
    // something within seconds: the group's traffic if nothing else. A TCP connection that
    // brings no byte at all is one the server ignores.
    options.loginAnswer = barrage::LoginAnswer::AnyData;
    options.silenceLimitMs = kTcpSilenceLimitMs;
  } else {
    // Behind its WebSocket proxy the platform answers every login it takes with loginres, at
    // once; it may keep an ignored connection open and even answer its pings, so only loginres
    // tells a connection that will bring rockets from one that never will.
    options.keepAlive = barrage::KeepAlive::Mrkl;
    options.loginAnswer = barrage::LoginAnswer::LoginRes;
    options.silenceLimitMs = kWebSocketSilenceLimitMs;
  }
  options.dialect = dialect;
  if (dialect == barrage::Dialect::Maintained) {
    // Today's servers, TCP too, answer a login they take with loginres, and the join waits for
    // it: a connection without it within the deadline is one to give up.
    options.loginAnswer = barrage::LoginAnswer::LoginRes;
  }
  return options;
}

bool MissingCaStore(const BarrageServers& servers, const QString& extraCaFile) {
  const bool secure = std::any_of(servers.begin(), servers.end(), [](const BarrageEndpoint& e) {
    return e.kind == Transport::SecureWebSocket;
  });
  return secure && extraCaFile.isEmpty() && QSslConfiguration::systemCaCertificates().isEmpty();
}

}  // namespace kestrova::transport
