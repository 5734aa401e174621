#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "barrage/address_rotation.h"
#include "barrage/frame_codec.h"

// Where the barrage connections go: the value of the --barrage-server option and the --live
// short form of the platform's own servers. Pure values with no Qt, so that the option parser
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

// The servers of a run, one endpoint per kind of transport, each kind once, in the order their
// first address was given: the built-in server, --live's two kinds, or a --barrage-server list.
// A link keeps one kind for its life (the kind decides the heartbeat, what answers the login and
// whether a certificate is checked); the links spread over the kinds, so that a network that
// turns one kind away still lets the other through.
using BarrageServers = std::vector<BarrageEndpoint>;

// A comma-separated list of addresses in the forms above ("tcp://a:1,b:2", "wss://a,b:8601").
// The addresses of one kind keep their order within it. An empty item or more than
// kMaxBarrageAddresses is refused; on a refusal `complaint` (if given) says why: "not HOST[:PORT],
// tcp://, ws:// or wss://HOST[:PORT]: x". A single address reads as ParseBarrageEndpoint reads it.
std::optional<BarrageServers> ParseBarrageServerList(std::string_view text,
                                                     std::string* complaint = nullptr);

// Which kind a link takes, and its place among the links of that kind: link i of n over k kinds
// takes kind i mod k, so that two links over two kinds take one each. With fewer links than
// kinds the later kinds go unused.
struct LinkPlace {
  std::size_t kind = 0;
  std::size_t link = 0;   // among the links of its kind
  std::size_t links = 1;  // of its kind
};
LinkPlace PlaceLink(std::size_t kinds, std::size_t link, std::size_t links);

// A host name or address as a server list from outside may name it (the platform's gateway):
// the host part of the forms above, IPv6 without brackets.
bool IsValidServerHost(std::string_view host);

// What today's platform serves for the barrage: TLS WebSocket on danmuproxy.douyu.com, ports 8501
// to 8506, which its web page reaches; and plain TCP on the same host, ports 8601, 12601, 12602
// and 7501, which still take the standard login and sit beside the WebSocket proxy when a
// network blocks what TLS looks like from a program that is not a browser.
BarrageServers LiveBarrageServers();

// The address a WebSocket client opens for a host and port, brackets added around an IPv6
// address: "wss://danmuproxy.douyu.com:8503/". Empty for a TCP endpoint.
std::string WebSocketAddress(Transport kind, std::string_view host, std::uint16_t port);

}  // namespace kestrova::transport
