// The link as the program builds it for each kind of endpoint: the shipped heartbeat and silence
// watchdog, played out on fake timers.
#include <gtest/gtest.h>

#include <optional>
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

struct ShippedCase {
  const char* endpoint;
  const char* heartbeat;  // how each heartbeat body starts
  // Seconds of silence, in whole keep-alive periods, before the connection counts as lost:
  // after the period it came up in (nullopt: never, the server may say nothing at all) and
  // after the period its last data came in.
  std::optional<int> silentSecondsFromConnect;
  int silentSecondsAfterData;
};

class ShippedWatchdog : public ::testing::TestWithParam<ShippedCase> {
 protected:
  ShippedWatchdog() {
    const std::optional<BarrageEndpoint> endpoint = ParseBarrageEndpoint(GetParam().endpoint);
    EXPECT_TRUE(endpoint.has_value());
    std::vector<barrage::LinkParts> parts;
    parts.push_back(
        barrage::LinkParts{LinkOptionsFor(endpoint.value_or(BarrageEndpoint{})), client, keepAlive,
                           retry, [](std::span<const std::uint8_t>, const barrage::BodyPass&) {}});
    group.emplace(window, clock, state, std::move(parts));
    window.caption = Texts().startCaption;
    state.configuredRoomId = "100";
  }

  // Heartbeats until the link gives the connection up; the silence that took in seconds, or 0
  // when it still holds after `most` periods.
  int SecondsUntilLost(int most) {
    for (int period = 1; period <= most; ++period) {
      EXPECT_TRUE(keepAlive.Fire());
      if (group->Link(0).ConnectionState() == BarrageLink::Connection::WaitingToRetry) {
        return period * keepAlive.period / 1000;
      }
    }
    return 0;
  }

  fakes::FakeWindow window;
  fakes::FakeTcpClient client;
  fakes::FakeTimer keepAlive;
  fakes::FakeTimer retry;
  fakes::FakeClock clock;
  ProgramState state;
  std::optional<barrage::LinkGroup> group;
};

TEST_P(ShippedWatchdog, HeartbeatAndSilenceBeforeTheConnectionCountsAsLost) {
  const ShippedCase& c = GetParam();
  group->OnButtonClicked();
  client.Accept();
  ASSERT_EQ(keepAlive.period, barrage::kKeepAlivePeriodMs);

  ASSERT_TRUE(keepAlive.Fire());  // the period the connection came up in
  EXPECT_EQ(SecondsUntilLost(10), c.silentSecondsFromConnect.value_or(0));
  EXPECT_EQ(client.SentBodies().back().rfind(c.heartbeat, 0), 0u) << client.SentBodies().back();
  if (c.silentSecondsFromConnect) {
    EXPECT_EQ(window.StatusText(ports::kMessagePane), Texts().connectionLost);
    EXPECT_EQ(client.disconnects, 1);
    ASSERT_TRUE(retry.Fire());
    client.Accept();
  }

  // A server that streams and then stops without closing.
  client.Push(barrage::EncodeMessage("type@=chatmsg/txt@=x/"));
  ASSERT_TRUE(keepAlive.Fire());  // the period the data came in
  const int disconnectsBefore = client.disconnects;
  EXPECT_EQ(SecondsUntilLost(10), c.silentSecondsAfterData);
  EXPECT_EQ(window.StatusText(ports::kMessagePane), Texts().connectionLost);
  EXPECT_EQ(client.disconnects, disconnectsBefore + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, ShippedWatchdog,
    ::testing::Values(ShippedCase{"tcp://127.0.0.1:8601", "type@=keeplive/tick@=", std::nullopt,
                                  90},
                      ShippedCase{"ws://127.0.0.1:8080", "type@=mrkl/", 135, 135},
                      ShippedCase{"wss://127.0.0.1:8501", "type@=mrkl/", 135, 135}),
    [](const ::testing::TestParamInfo<ShippedCase>& info) {
      return std::string(info.param.endpoint).substr(0, std::string(info.param.endpoint).find(':'));
    });

}  // namespace
}  // namespace kestrova::transport
