#include "transport/barrage_endpoint.h"

#include <algorithm>

namespace kestrova::transport {
namespace {

constexpr std::uint16_t kPlainWebPort = 80;
constexpr std::uint16_t kSecureWebPort = 443;
constexpr std::size_t kMaxHostLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string Lowered(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return result;
}

// Host names and dotted IPv4 addresses: labels of letters, digits, '-' and '_' (some internal
// names carry one), separated by single dots, none starting or ending with '-'.
bool IsValidHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostLength) return false;
  std::size_t labelStart = 0;
  while (labelStart <= host.size()) {
    std::size_t labelEnd = host.find('.', labelStart);
    if (labelEnd == std::string_view::npos) labelEnd = host.size();
    const std::string_view label = host.substr(labelStart, labelEnd - labelStart);
    if (label.empty() || label.size() > kMaxLabelLength) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '-' && c != '_') return false;
    }
    labelStart = labelEnd + 1;
  }
  return true;
}

// The inside of "[...]": hexadecimal groups and colons, with an IPv4 tail allowed. Zone
// identifiers ("%eth0") are refused; they mean nothing to a remote server.
bool IsValidIpv6(std::string_view host) {
  if (host.size() < 2 || host.find(':') == std::string_view::npos) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return IsHexDigit(c) || c == ':' || c == '.'; });
}

std::optional<std::uint16_t> ParsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

namespace {

// The scheme in front of an address, if any: its transport and the port it implies, and the rest
// of the text. Nothing for a scheme we do not speak.
struct Scheme {
  Transport kind = Transport::Tcp;
  std::uint16_t defaultPort = barrage::kBarragePort;
  std::string_view rest;
};

std::optional<Scheme> ReadScheme(std::string_view text) {
  Scheme read{.rest = text};
  const std::size_t schemeEnd = text.find("://");
  if (schemeEnd == std::string_view::npos) return read;
  const std::string scheme = Lowered(text.substr(0, schemeEnd));
  read.rest = text.substr(schemeEnd + 3);
  if (scheme == "ws") {
    read.kind = Transport::WebSocket;
    read.defaultPort = kPlainWebPort;
  } else if (scheme == "wss") {
    read.kind = Transport::SecureWebSocket;
    read.defaultPort = kSecureWebPort;
  } else if (scheme != "tcp") {
    return std::nullopt;
  }
  // A web address is often written with its root path; it is the only path we serve.
  if (read.kind != Transport::Tcp && !read.rest.empty() && read.rest.back() == '/') {
    read.rest.remove_suffix(1);
  }
  return read;
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; the port text is empty when none is given.
struct HostAndPort {
  std::string_view host;
  std::optional<std::string_view> port;
};

std::optional<HostAndPort> SplitHostAndPort(std::string_view rest) {
  HostAndPort split;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    split.host = rest.substr(1, close - 1);
    if (!IsValidIpv6(split.host)) return std::nullopt;
    const std::string_view after = rest.substr(close + 1);
    if (after.empty()) return split;
    if (after.front() != ':') return std::nullopt;
    split.port = after.substr(1);
    return split;
  }
  const std::size_t colon = rest.find(':');
  split.host = rest.substr(0, colon);
  if (colon != std::string_view::npos) split.port = rest.substr(colon + 1);
  if (!IsValidHostName(split.host)) return std::nullopt;
  return split;
}

}  // namespace

std::optional<BarrageEndpoint> ParseBarrageEndpoint(std::string_view text) {
  const std::optional<Scheme> scheme = ReadScheme(text);
  if (!scheme) return std::nullopt;
  const std::optional<HostAndPort> split = SplitHostAndPort(scheme->rest);
  if (!split) return std::nullopt;
  std::uint16_t port = scheme->defaultPort;
  if (split->port) {
    const std::optional<std::uint16_t> parsed = ParsePort(*split->port);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  BarrageEndpoint endpoint;
  endpoint.kind = scheme->kind;
  endpoint.host = std::string(split->host);
  endpoint.ports = {port};
  return endpoint;
}

std::vector<barrage::ServerAddress> BarrageEndpoint::Addresses() const {
  std::vector<barrage::ServerAddress> addresses;
  for (const std::uint16_t port : ports) addresses.push_back({host, port});
  addresses.insert(addresses.end(), more.begin(), more.end());
  return addresses;
}

std::optional<BarrageServers> ParseBarrageServerList(std::string_view text,
                                                     std::string* complaint) {
  const auto refuse = [complaint](std::string why) -> std::optional<BarrageServers> {
    if (complaint != nullptr) *complaint = std::move(why);
    return std::nullopt;
  };
  BarrageServers kinds;
  std::size_t count = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = text.find(',', at);
    const std::string_view item =
        text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    const std::optional<BarrageEndpoint> endpoint = ParseBarrageEndpoint(item);
    if (!endpoint) {
      return refuse("not HOST[:PORT], tcp://, ws:// or wss://HOST[:PORT]: " +
                    (item.empty() ? std::string("an empty item") : std::string(item)));
    }
    if (++count > kMaxBarrageAddresses) {
      return refuse("more than " + std::to_string(kMaxBarrageAddresses) + " addresses");
    }
    const auto sameKind = std::find_if(kinds.begin(), kinds.end(), [&](const BarrageEndpoint& k) {
      return k.kind == endpoint->kind;
    });
    if (sameKind == kinds.end()) {
      kinds.push_back(*endpoint);
    } else {
      sameKind->more.push_back({endpoint->host, endpoint->ports.front()});
    }
    if (comma == std::string_view::npos) return kinds;
    at = comma + 1;
  }
}

LinkPlace PlaceLink(std::size_t kinds, std::size_t link, std::size_t links) {
  const std::size_t k = std::max<std::size_t>(kinds, 1);
  LinkPlace place;
  place.kind = link % k;
  place.link = link / k;
  // The links of the same kind: every k-th from the first of that kind on.
  place.links = links > place.kind ? (links - place.kind + k - 1) / k : 1;
  return place;
}

bool IsValidServerHost(std::string_view host) {
  return host.find(':') != std::string_view::npos ? IsValidIpv6(host) : IsValidHostName(host);
}

BarrageServers LiveBarrageServers() {
  return {
      BarrageEndpoint{
          Transport::SecureWebSocket, "danmuproxy.douyu.com", {8501, 8502, 8503, 8504, 8505, 8506}},
      BarrageEndpoint{Transport::Tcp, "danmuproxy.douyu.com", {8601, 12601, 12602, 7501}}};
}

std::string WebSocketAddress(Transport kind, std::string_view host, std::uint16_t port) {
  std::string scheme;
  switch (kind) {
    case Transport::Tcp:
      return {};
    case Transport::WebSocket:
      scheme = "ws://";
      break;
    case Transport::SecureWebSocket:
      scheme = "wss://";
      break;
  }
  const bool ipv6 = host.find(':') != std::string_view::npos;
  std::string address = scheme;
  if (ipv6) address += '[';
  address += host;
  if (ipv6) address += ']';
  address += ':';
  address += std::to_string(port);
  address += '/';
  return address;
}

}  // namespace kestrova::transport
