#include "transport/barrage_endpoint.h"

#include <gtest/gtest.h>

namespace kestrova::transport {
namespace {

struct GoodCase {
  const char* text;
  Transport kind;
  const char* host;
  std::uint16_t port;
};

class ParsesEndpoint : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ParsesEndpoint, GivesKindHostAndPort) {
  const GoodCase& c = GetParam();
  const std::optional<BarrageEndpoint> endpoint = ParseBarrageEndpoint(c.text);
  ASSERT_TRUE(endpoint.has_value()) << c.text;
  EXPECT_EQ(endpoint->kind, c.kind) << c.text;
  EXPECT_EQ(endpoint->host, c.host) << c.text;
  EXPECT_EQ(endpoint->ports, std::vector<std::uint16_t>{c.port}) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParsesEndpoint,
    ::testing::Values(
        GoodCase{"tcp://10.0.0.7:8601", Transport::Tcp, "10.0.0.7", 8601},
        GoodCase{"tcp://localhost", Transport::Tcp, "localhost", barrage::kBarragePort},
        GoodCase{"TCP://Barrage.Example:1", Transport::Tcp, "Barrage.Example", 1},
        GoodCase{"openbarrage.douyutv.com", Transport::Tcp, "openbarrage.douyutv.com", 8601},
        GoodCase{"127.0.0.1:65535", Transport::Tcp, "127.0.0.1", 65535},
        GoodCase{"my_host-2:9", Transport::Tcp, "my_host-2", 9},
        GoodCase{"[::1]:8602", Transport::Tcp, "::1", 8602},
        GoodCase{"ws://127.0.0.1:8080", Transport::WebSocket, "127.0.0.1", 8080},
        GoodCase{"ws://127.0.0.1:8080/", Transport::WebSocket, "127.0.0.1", 8080},
        GoodCase{"ws://example.net", Transport::WebSocket, "example.net", 80},
        GoodCase{"wss://danmuproxy.douyu.com:8501", Transport::SecureWebSocket,
                 "danmuproxy.douyu.com", 8501},
        GoodCase{"WSS://example.net/", Transport::SecureWebSocket, "example.net", 443},
        GoodCase{"wss://[2001:db8::1]:9443/", Transport::SecureWebSocket, "2001:db8::1", 9443}));

class RefusesEndpoint : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusesEndpoint, GivesNothing) {
  EXPECT_FALSE(ParseBarrageEndpoint(GetParam()).has_value()) << GetParam();
}

INSTANTIATE_TEST_SUITE_P(Table, RefusesEndpoint,
                         ::testing::Values(
                             // Missing or empty parts.
                             "", "tcp://", "ws://", "wss:///", ":8601", "host:", "ws://:80",
                             // Ports out of range or not plain decimal.
                             "host:0", "host:65536", "host:123456", "host:+80", "host:80x",
                             "host:-1", "host: 80",
                             // Schemes and address parts we do not serve.
                             "http://host:80", "udp://host:1", "host://x", "ws://host:80/path",
                             "ws://host:80//", "tcp://host:80/", "ws://user@host:80",
                             "ws://host:80?room=1", "wss://host:443#top",
                             // Host names that cannot be.
                             "host name", " host", "host ", "host.", ".host", "a..b", "-host",
                             "host-", "h\xc3\xb3st", "a:b:c",
                             // IPv6 written without brackets, or broken brackets, or with a zone.
                             "::1", "[::1", "[::1]x", "[]:80", "[host]:80", "[fe80::1%eth0]:80"));

// The barrage proxy of today's platform in its two kinds, and never its control channel.
TEST(LiveEndpoint, IsTheBarrageProxyOverWssAndTcp) {
  const BarrageServers live = LiveBarrageServers();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[0].kind, Transport::SecureWebSocket);
  EXPECT_EQ(live[0].host, "danmuproxy.douyu.com");
  EXPECT_EQ(live[0].ports, (std::vector<std::uint16_t>{8501, 8502, 8503, 8504, 8505, 8506}));
  EXPECT_EQ(live[1].kind, Transport::Tcp);
  EXPECT_EQ(live[1].host, "danmuproxy.douyu.com");
  EXPECT_EQ(live[1].ports, (std::vector<std::uint16_t>{8601, 12601, 12602, 7501}));
  for (const BarrageEndpoint& kind : live) EXPECT_TRUE(kind.SpreadOverPorts());
}

TEST(WebSocketAddress, NamesSchemeHostPortAndRoot) {
  EXPECT_EQ(WebSocketAddress(Transport::WebSocket, "127.0.0.1", 8080), "ws://127.0.0.1:8080/");
  EXPECT_EQ(WebSocketAddress(Transport::SecureWebSocket, "danmuproxy.douyu.com", 8503),
            "wss://danmuproxy.douyu.com:8503/");
  EXPECT_EQ(WebSocketAddress(Transport::SecureWebSocket, "::1", 443), "wss://[::1]:443/");
  EXPECT_EQ(WebSocketAddress(Transport::Tcp, "host", 8601), "");
}

// A list is grouped by kind, each kind in the order of its first address, the addresses of a
// kind in the order given; a single address reads as alone.
TEST(ServerList, AddressesGroupedByKindInTheirOrder) {
  const struct {
    const char* text;
    std::vector<Transport> kinds;
    std::vector<std::vector<barrage::ServerAddress>> addresses;
  } examples[] = {
      {"127.0.0.1:7000", {Transport::Tcp}, {{{"127.0.0.1", 7000}}}},
      {"a:1,tcp://b,[::1]:3", {Transport::Tcp}, {{{"a", 1}, {"b", 8601}, {"::1", 3}}}},
      {"ws://a:80,WS://b/", {Transport::WebSocket}, {{{"a", 80}, {"b", 80}}}},
      {"a:1,a:1", {Transport::Tcp}, {{{"a", 1}, {"a", 1}}}},  // the user's list, as written
      {"wss://x.example,y:8601,wss://z:8502",
       {Transport::SecureWebSocket, Transport::Tcp},
       {{{"x.example", 443}, {"z", 8502}}, {{"y", 8601}}}},
      {"ws://a,wss://b,c",
       {Transport::WebSocket, Transport::SecureWebSocket, Transport::Tcp},
       {{{"a", 80}}, {{"b", 443}}, {{"c", 8601}}}},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.text);
    const std::optional<BarrageServers> list = ParseBarrageServerList(e.text);
    ASSERT_TRUE(list.has_value());
    ASSERT_EQ(list->size(), e.kinds.size());
    for (std::size_t k = 0; k < list->size(); ++k) {
      EXPECT_EQ((*list)[k].kind, e.kinds[k]);
      EXPECT_EQ((*list)[k].Addresses(), e.addresses[k]);
      EXPECT_FALSE((*list)[k].SpreadOverPorts());
    }
  }
  EXPECT_EQ(ParseBarrageServerList("wss://h:1"),
            (BarrageServers{*ParseBarrageEndpoint("wss://h:1")}));
}

TEST(ServerList, RefusalsSayWhy) {
  const struct {
    const char* text;
    const char* complaint;
  } examples[] = {
      {"a:1,,b:2", "not HOST[:PORT], tcp://, ws:// or wss://HOST[:PORT]: an empty item"},
      {"a:1,", "not HOST[:PORT], tcp://, ws:// or wss://HOST[:PORT]: an empty item"},
      {"a:1, b:2", "not HOST[:PORT], tcp://, ws:// or wss://HOST[:PORT]:  b:2"},
      {"a:1,b:0", "not HOST[:PORT], tcp://, ws:// or wss://HOST[:PORT]: b:0"},
      {"", "not HOST[:PORT], tcp://, ws:// or wss://HOST[:PORT]: an empty item"},
      {"a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a", "more than 16 addresses"},
      {"a,wss://a,a,a,a,a,a,a,a,a,a,a,a,a,a,a,a", "more than 16 addresses"},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.text);
    std::string complaint;
    EXPECT_FALSE(ParseBarrageServerList(e.text, &complaint).has_value());
    EXPECT_EQ(complaint, e.complaint);
  }
}

}  // namespace
}  // namespace kestrova::transport
