// The link as the program builds it for each kind of endpoint: the shipped heartbeat, what
// answers the login, the silence watchdog and where each link starts, played out on fake timers
// and a fake clock.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "barrage/frame_codec.h"
#include "barrage/link_group.h"
#include "fakes/fakes.h"
#include "text/program_texts.h"
#include "transport/client_factory.h"

namespace kestrova::transport {
namespace {

using barrage::BarrageLink;
using text::Texts;

ByteBuffer ServerFrame(const std::string& body) {
  return barrage::BuildFrame(
      std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
      barrage::kServerMessageType);
}

struct ShippedCase {
  const char* endpoint;
  const char* heartbeat;  // how each heartbeat body starts
  bool loginresOnly;      // only loginres answers the login; else any byte does
  int silentSeconds;      // silence after the last byte before the connection counts as lost
};

class ShippedLink : public ::testing::TestWithParam<ShippedCase> {
 protected:
  ShippedLink() {
    const std::optional<BarrageEndpoint> endpoint = ParseBarrageEndpoint(GetParam().endpoint);
    EXPECT_TRUE(endpoint.has_value());
    std::vector<barrage::LinkParts> parts;
    parts.push_back(barrage::LinkParts{
        LinkOptionsFor(endpoint.value_or(BarrageEndpoint{})), client, keepAlive, linkTimer,
        [](std::span<const std::uint8_t>, const barrage::BodyPass&) {}});
    group.emplace(window, clock, state, std::move(parts));
    window.caption = Texts().startCaption;
    state.configuredRoomId = "100";
  }

  fakes::FakeWindow window;
  fakes::FakeTcpClient client;
  fakes::FakeTimer keepAlive;
  fakes::FakeTimer linkTimer;
  fakes::FakeClock clock;
  ProgramState state;
  std::optional<barrage::LinkGroup> group;
};

TEST_P(ShippedLink, HeartbeatLoginAnswerAndSilence) {
  const ShippedCase& c = GetParam();
  BarrageLink& link = group->Link(0);
  group->OnButtonClicked();
  client.Accept();
  ASSERT_EQ(keepAlive.period, barrage::kKeepAlivePeriodMs);
  ASSERT_TRUE(keepAlive.Fire());
  EXPECT_EQ(client.SentBodies().back().rfind(c.heartbeat, 0), 0u) << client.SentBodies().back();

  // A server that answers its pings and heartbeats but not the login has not taken it.
  client.Push(ServerFrame("type@=mrkl/"));
  EXPECT_EQ(link.LoggedIn(), !c.loginresOnly);
  client.Push(ServerFrame("type@=loginres/userid@=0/"));
  ASSERT_TRUE(link.LoggedIn());

  // Then it falls silent without closing.
  const auto lastByte = clock.now;
  while (link.ConnectionState() == BarrageLink::Connection::Connected) {
    ASSERT_GT(linkTimer.period, 0);
    clock.Advance(std::chrono::milliseconds(linkTimer.period));
    ASSERT_TRUE(linkTimer.Fire());
  }
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.now - lastByte).count(),
            c.silentSeconds);
  EXPECT_LE(c.silentSeconds, 60 * 3);
  EXPECT_EQ(window.StatusText(ports::kMessagePane), Texts().linkDown.silent);
  EXPECT_EQ(client.disconnects, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ShippedLink,
    ::testing::Values(
        // Noticed within the minute, though TCP has no ping of its own.
        ShippedCase{"tcp://127.0.0.1:8601", "type@=keeplive/tick@=", false, 50},
        // The pings notice a silent proxy in 10 to 20 s; this is only their backstop.
        ShippedCase{"ws://127.0.0.1:8080", "type@=mrkl/", true, 135},
        ShippedCase{"wss://127.0.0.1:8501", "type@=mrkl/", true, 135}),
    [](const ::testing::TestParamInfo<ShippedCase>& info) {
      return std::string(info.param.endpoint).substr(0, std::string(info.param.endpoint).find(':'));
    });

// Where the first connect of each of two links goes.
std::set<std::uint16_t> FirstPorts(const BarrageEndpoint& endpoint, std::size_t link,
                                   int attempts) {
  std::set<std::uint16_t> ports;
  for (int i = 0; i < attempts; ++i) {
    barrage::AddressRotation rotation(
        endpoint.Addresses(), link, 2,
        LinkOptionsFor(endpoint, barrage::Dialect::Maintained, link, 2).addressStart);
    ports.insert(rotation.Next().port);
  }
  return ports;
}

TEST(LinkStart, EachLinkStartsAtItsOwnAddress) {
  // A user's list in its order: link 1 at the first address, link 2 at the second.
  const std::optional<BarrageServers> list = ParseBarrageServerList("a:1,b:2");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const BarrageEndpoint& tcp = list->front();
  EXPECT_EQ(LinkOptionsFor(tcp, barrage::Dialect::Maintained, 0, 2).addresses, tcp.Addresses());
  EXPECT_EQ(FirstPorts(tcp, 0, 5), (std::set<std::uint16_t>{1}));
  EXPECT_EQ(FirstPorts(tcp, 1, 5), (std::set<std::uint16_t>{2}));
  // The live ports at random, each of two wss links within its own half.
  const BarrageEndpoint live = LiveBarrageServers().front();
  EXPECT_EQ(FirstPorts(live, 0, 200), (std::set<std::uint16_t>{8501, 8503, 8505}));
  EXPECT_EQ(FirstPorts(live, 1, 200), (std::set<std::uint16_t>{8502, 8504, 8506}));
}

// Today's servers, whatever their kind, answer the login with loginres and take the join only
// after it; the described server keeps its road.
TEST(LinkDialect, TodaysServersJoinAfterLoginresOnEveryKind) {
  for (const BarrageEndpoint& endpoint : LiveBarrageServers()) {
    const barrage::LinkOptions options = LinkOptionsFor(endpoint, barrage::Dialect::Maintained);
    EXPECT_EQ(options.dialect, barrage::Dialect::Maintained);
    EXPECT_EQ(options.loginAnswer, barrage::LoginAnswer::LoginRes);
  }
  const barrage::LinkOptions described = LinkOptionsFor(*ParseBarrageEndpoint("h:8601"));
  EXPECT_EQ(described.dialect, barrage::Dialect::Described);
  EXPECT_EQ(described.loginAnswer, barrage::LoginAnswer::AnyData);
}

// Links take the kinds in turn, and within a kind each has its share.
TEST(LinkPlace, LinksSpreadOverTheKinds) {
  const struct {
    std::size_t kinds, link, links;
    LinkPlace place;
  } cases[] = {
      {1, 0, 1, {0, 0, 1}}, {1, 1, 3, {0, 1, 3}}, {2, 0, 2, {0, 0, 1}}, {2, 1, 2, {1, 0, 1}},
      {2, 2, 3, {0, 1, 2}}, {2, 1, 3, {1, 0, 1}}, {2, 3, 4, {1, 1, 2}}, {3, 0, 1, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kinds) + " " + std::to_string(c.link) + " " +
                 std::to_string(c.links));
    const LinkPlace place = PlaceLink(c.kinds, c.link, c.links);
    EXPECT_EQ(place.kind, c.place.kind);
    EXPECT_EQ(place.link, c.place.link);
    EXPECT_EQ(place.links, c.place.links);
  }
}

}  // namespace
}  // namespace kestrova::transport
