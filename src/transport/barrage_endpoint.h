#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "barrage/address_rotation.h"
#include "barrage/frame_codec.h"

// Where the barrage connection goes: the value of the --barrage-server option and the --live
// short form of the platform's own endpoint. Pure values with no Qt, so that the option parser
// and its tests need nothing but the standard library.
namespace kestrova::transport {

// How the barrage frames travel: the plain stream of the historic server, or the same frames
// carried in binary WebSocket messages, in the clear or over TLS.
enum class Transport { Tcp, WebSocket, SecureWebSocket };

// One kind of transport and the servers that speak it: a host with one port or several
// equivalent ports (the live endpoint), then any further servers of a list the user gave. A
// link takes them in turn (barrage::AddressRotation).
struct BarrageEndpoint {
  Transport kind = Transport::Tcp;
  // A host name or IPv4 address as written, or an IPv6 address without its brackets.
  std::string host;
  // Never empty. One port for everything the user writes; the live endpoint has several.
  std::vector<std::uint16_t> ports;
  // The further addresses of a comma-separated list, in the order given.
  std::vector<barrage::ServerAddress> more = {};

  // Every address, in order: host with each of its ports, then the further ones.
  std::vector<barrage::ServerAddress> Addresses() const;
  // Whether a link should draw its first address at random: a server's several equivalent
  // ports, so that many clients spread over them. A user's list is taken in its order.
  bool SpreadOverPorts() const { return ports.size() > 1; }

  bool operator==(const BarrageEndpoint&) const = default;
};

// Reads `tcp://HOST[:PORT]`, a bare `HOST[:PORT]` (both TCP, port 8601 when omitted),
// `ws://HOST[:PORT]` and `wss://HOST[:PORT]` (ports 80 and 443 when omitted, as in any web
// address; a single trailing "/" is allowed). The scheme is case-insensitive. IPv6 addresses are
// written in brackets. Anything else, including paths, queries, user names, port 0 and ports
// above 65535, gives nullopt, so that a mistyped option is refused at start rather than
// becoming a connection that can never work.
std::optional<BarrageEndpoint> ParseBarrageEndpoint(std::string_view text);

// The most addresses a list may hold: more than enough for any use, few enough that a
// mistyped list cannot make a link cycle through hundreds of servers.
inline constexpr std::size_t kMaxBarrageAddresses = 16;

// A comma-separated list of addresses in the forms above ("tcp://a:1,b:2" or "wss://a,wss://b"),
// all of one kind: the kind decides the heartbeat, what answers the login and whether a
// certificate is checked, which must not change from one attempt of a link to the next. So a
// list that mixes kinds is refused, as is an empty item or more than kMaxBarrageAddresses. A
// single address reads as ParseBarrageEndpoint reads it. On a refusal `complaint` (if given)
// says why: "not HOST[:PORT], tcp://, ws:// or wss://HOST[:PORT]: x", "all addresses must be of
// one kind (tcp, ws or wss): ws://a mixes with tcp://b".
std::optional<BarrageEndpoint> ParseBarrageEndpointList(std::string_view text,
                                                        std::string* complaint = nullptr);

// A host name or address as a server list from outside may name it (the platform's gateway):
// the host part of the forms above, IPv6 without brackets.
bool IsValidServerHost(std::string_view host);

// The endpoint that today's platform serves: TLS WebSocket on danmuproxy.douyu.com, ports 8501
// to 8506.
BarrageEndpoint LiveBarrageEndpoint();

// The address a WebSocket client opens for a host and port, brackets added around an IPv6
// address: "wss://danmuproxy.douyu.com:8503/". Empty for a TCP endpoint.
std::string WebSocketAddress(Transport kind, std::string_view host, std::uint16_t port);

}  // namespace kestrova::transport
