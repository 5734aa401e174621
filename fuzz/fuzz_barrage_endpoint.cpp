// ParseBarrageEndpoint over arbitrary option values. An endpoint it accepts has a host and a
// usable port, and writing it out again, as the WebSocket client's address or as the option the
// user could have typed, reads back as the same endpoint.
//
// Input: the option value, all of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "transport/barrage_endpoint.h"

namespace {

using namespace kestrova::transport;

std::string Written(const BarrageEndpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  return "tcp://" + (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":" +
         std::to_string(endpoint.ports.front());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<BarrageEndpoint> endpoint = ParseBarrageEndpoint(text);
  if (!endpoint) return 0;
  if (endpoint->host.empty() || endpoint->ports.size() != 1 || endpoint->ports.front() == 0) {
    std::abort();
  }

  const std::string address =
      WebSocketAddress(endpoint->kind, endpoint->host, endpoint->ports.front());
  if (endpoint->kind == Transport::Tcp) {
    if (!address.empty()) std::abort();
    if (ParseBarrageEndpoint(Written(*endpoint)) != endpoint) std::abort();
  } else if (ParseBarrageEndpoint(address) != endpoint) {
    std::abort();
  }

  // The live endpoint's rotation: every port it hands out is one of the list's, and after a
  // failed attempt the next one is the port after it.
  const BarrageEndpoint live = LiveBarrageServers().front();
  kestrova::barrage::AddressRotation rotation(live.Addresses(), 0, 1,
                                              kestrova::barrage::AddressRotation::Start::AtRandom,
                                              [size](std::size_t count) { return size % count; });
  const std::uint16_t first = rotation.Next().port;
  if (first != live.ports[size % live.ports.size()]) std::abort();
  rotation.MarkFailed();
  if (rotation.Next().port != live.ports[(size + 1) % live.ports.size()]) std::abort();
  return 0;
}
