// MqttSink against a real Mosquitto broker on loopback: each row once at QoS 1, the retained
// status and the will as the broker was given them, a cut line, a broker that goes away, TLS and
// a refused password.
#include "push/mqtt_sink.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "peers/mqtt_broker.h"
#include "peers/mqtt_tap.h"
#include "peers/push_fixtures.h"
#include "support/test_pki.h"

namespace kestrova::push {
namespace {

using testing::FastClock;
using testing::GuiThread;
using testing::MosquittoBroker;
using testing::MqttTap;
using testing::ReceivedMessage;
using testing::Row;
using testing::Subscriber;
using testing::TappedPacket;
using testing::WaitUntil;

constexpr std::int64_t kNow = 1700000000;

// The ids of the rows among the messages, in the order they came.
std::vector<std::string> RowIds(const std::vector<ReceivedMessage>& messages,
                                const std::string& topic) {
  std::vector<std::string> ids;
  for (const ReceivedMessage& message : messages) {
    if (message.topic == topic) ids.push_back(nlohmann::json::parse(message.payload)["id"]);
  }
  return ids;
}

std::vector<std::string> Statuses(const std::vector<ReceivedMessage>& messages,
                                  const std::string& topic) {
  std::vector<std::string> statuses;
  for (const ReceivedMessage& message : messages) {
    if (message.topic == topic) statuses.push_back(message.payload);
  }
  return statuses;
}

BrokerAddress Address(const std::string& url) {
  const std::optional<BrokerAddress> address = ParseBrokerAddress(url);
  EXPECT_TRUE(address) << url;
  return address.value_or(BrokerAddress{});
}

// Short waits, so that a cut line or a broker away is over in a moment.
MqttTuning QuickRetries() {
  MqttTuning tuning;
  tuning.firstRetry = std::chrono::milliseconds(50);
  tuning.longestRetry = std::chrono::milliseconds(200);
  tuning.noteInterval = std::chrono::milliseconds(0);
  return tuning;
}

std::vector<TappedPacket> PacketsOfType(const MqttTap& tap, int type) {
  std::vector<TappedPacket> packets;
  for (const TappedPacket& packet : tap.Packets()) {
    if (packet.type == type) packets.push_back(packet);
  }
  return packets;
}

// Each alerting row is published once, at QoS 1 and not retained; both statuses (the topic's
// and the watcher's own) are retained, and the last will says "offline" on the watcher's own, as
// the broker was given them (read between the two by a tap).
TEST(MqttSink, PublishesEachAlertingRowOnceAndKeepsItsStatus) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttTap tap(broker.Port());
  const std::string topic = "kestrova/rows";
  Subscriber subscriber(broker.Port(), "kestrova/#");
  ASSERT_TRUE(subscriber.WaitForSubscription());
  const FastClock clock(kNow, 1);
  GuiThread gui;
  {
    MqttSink sink(Address("mqtt://127.0.0.1:" + std::to_string(tap.Port()) + "/" + topic),
                  {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()}, {}, "desk");
    ASSERT_TRUE(subscriber.WaitFor([&](const auto& messages) {
      return Statuses(messages, topic + "/status") == std::vector<std::string>{"online"} &&
             Statuses(messages, topic + "/watchers/desk") == std::vector<std::string>{"online"};
    })) << broker.Log();
    rows::RocketRow quiet = Row("quiet", kNow);
    quiet.alert = false;
    for (const rows::RocketRow& row : {Row("r1", kNow), quiet, Row("r2", kNow), Row("r3", kNow)}) {
      sink.OnRow(row);
    }
    ASSERT_TRUE(WaitUntil(
        gui, [&] { return sink.Tally().published == 3; }, std::chrono::seconds(10)));
    ASSERT_TRUE(subscriber.WaitFor(
        [&](const auto& messages) { return RowIds(messages, topic).size() >= 3; }));
    const std::vector<ReceivedMessage> messages = subscriber.Messages();
    const auto first = std::find_if(messages.begin(), messages.end(),
                                    [&](const ReceivedMessage& m) { return m.topic == topic; });
    ASSERT_NE(first, messages.end());
    const auto event = nlohmann::json::parse(first->payload);
    EXPECT_EQ(event["event"], "rocket");
    EXPECT_EQ(event["giver"], "giver r1");
  }

  const std::vector<TappedPacket> connects = PacketsOfType(tap, testing::kConnect);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_TRUE(connects[0].will);
  EXPECT_EQ(connects[0].willTopic, topic + "/watchers/desk");
  EXPECT_EQ(connects[0].willPayload, "offline");
  EXPECT_EQ(connects[0].willQos, 1);
  EXPECT_TRUE(connects[0].willRetain);
  EXPECT_EQ(connects[0].keepAlive, 30);
  std::vector<std::string> statuses;
  std::vector<std::string> ownStatuses;
  for (const TappedPacket& publish : PacketsOfType(tap, testing::kPublish)) {
    SCOPED_TRACE(publish.topic + " " + publish.payload);
    EXPECT_EQ(publish.qos, 1);
    if (publish.topic == topic + "/status" || publish.topic == topic + "/watchers/desk") {
      (publish.topic == topic + "/status" ? statuses : ownStatuses).push_back(publish.payload);
      EXPECT_TRUE(publish.retain);
    } else {
      EXPECT_EQ(publish.topic, topic);
      EXPECT_FALSE(publish.retain);
    }
  }
  // Ending cleanly says "offline" by hand, since a clean disconnect withholds the will.
  ASSERT_EQ(statuses, (std::vector<std::string>{"online", "offline"}));
  ASSERT_EQ(ownStatuses, (std::vector<std::string>{"online", "offline"}));
  EXPECT_TRUE(subscriber.WaitFor([&](const auto& messages) {
    return Statuses(messages, topic + "/watchers/desk") ==
           std::vector<std::string>{"online", "offline"};
  }));
  EXPECT_EQ(RowIds(subscriber.Messages(), topic), (std::vector<std::string>{"r1", "r2", "r3"}));
  Subscriber later(broker.Port(), topic + "/status");
  ASSERT_TRUE(later.WaitFor([](const auto& messages) { return !messages.empty(); }));
  EXPECT_EQ(later.Messages().front().payload, "offline");
  EXPECT_TRUE(later.Messages().front().retained);
  Subscriber own(broker.Port(), topic + "/watchers/+");
  ASSERT_TRUE(own.WaitFor([](const auto& messages) { return !messages.empty(); }));
  EXPECT_EQ(own.Messages().front().payload, "offline");
  EXPECT_EQ(gui.LastNote(), "");
}

// The line to the broker is cut, as a lost network would: the broker says the will, "offline",
// on the watcher's own status (the topic's shared one stays "online"), which comes back by itself
// and says "online" again. The row that came meanwhile is published once it is back.
TEST(MqttSink, CutLineLeavesTheWillAndComesBack) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttTap tap(broker.Port());
  const std::string topic = "kestrova/cut";
  Subscriber subscriber(broker.Port(), topic + "/#");
  ASSERT_TRUE(subscriber.WaitForSubscription());
  const FastClock clock(kNow, 1);
  GuiThread gui;
  MqttSink sink(Address("mqtt://127.0.0.1:" + std::to_string(tap.Port()) + "/" + topic),
                {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()}, QuickRetries(), "desk");
  ASSERT_TRUE(WaitUntil(
      gui, [&] { return sink.Connected(); }, std::chrono::seconds(10)));
  // Cut once both statuses are through: one still unsent would come after the will.
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& messages) {
    return !Statuses(messages, topic + "/status").empty() &&
           !Statuses(messages, topic + "/watchers/desk").empty();
  }));

  tap.Cut();
  ASSERT_TRUE(WaitUntil(
      gui, [&] { return gui.LastNote().find("连接中断") != std::string::npos; },
      std::chrono::seconds(10)))
      << gui.LastNote();
  sink.OnRow(Row("meanwhile", kNow));
  // The row goes out after the second "online", on the same connection; the will came before,
  // when the broker saw the first one gone.
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& messages) {
    return !RowIds(messages, topic).empty();
  })) << broker.Log();
  // A status whose acknowledgement the cut took is sent again (QoS 1): the same word twice in
  // a row says nothing new.
  const auto said = [&](const std::string& status) {
    std::vector<std::string> words = Statuses(subscriber.Messages(), status);
    words.erase(std::unique(words.begin(), words.end()), words.end());
    return words;
  };
  EXPECT_EQ(said(topic + "/watchers/desk"),
            (std::vector<std::string>{"online", "offline", "online"}));
  EXPECT_EQ(said(topic + "/status"), std::vector<std::string>{"online"});
  EXPECT_EQ(RowIds(subscriber.Messages(), topic), std::vector<std::string>{"meanwhile"});
  EXPECT_EQ(PacketsOfType(tap, testing::kConnect).size(), 2u);
  EXPECT_TRUE(WaitUntil(
      gui, [&] { return gui.LastNote().empty(); }, std::chrono::seconds(3)))
      << gui.LastNote();
}

// The broker stops and starts again on the same port. Rows that came meanwhile wait while the
// sink tries again and again, and are published once it is back; none is lost and none comes
// twice. The subscriber keeps a persistent session, so that the broker holds for it what comes
// before it is back itself.
TEST(MqttSink, BrokerAwayLosesNoRow) {
  MosquittoBroker broker({.persistence = true});
  ASSERT_TRUE(broker.Start()) << broker.Error();
  const std::string topic = "kestrova/away";
  auto subscriber =
      std::make_unique<Subscriber>(broker.Port(), topic, "kestrova-test-away-subscriber");
  ASSERT_TRUE(subscriber->WaitForSubscription());
  const FastClock clock(kNow, 1);
  GuiThread gui;
  MqttSink sink(Address("mqtt://127.0.0.1:" + std::to_string(broker.Port()) + "/" + topic),
                {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()}, QuickRetries());
  ASSERT_TRUE(WaitUntil(
      gui, [&] { return sink.Connected(); }, std::chrono::seconds(10)));
  sink.OnRow(Row("before", kNow));
  ASSERT_TRUE(subscriber->WaitFor([&](const auto& m) { return RowIds(m, topic).size() == 1; }));

  broker.Stop(SIGTERM);
  ASSERT_TRUE(WaitUntil(
      gui, [&] { return !sink.Connected(); }, std::chrono::seconds(10)));
  for (const char* id : {"away1", "away2", "away3"}) sink.OnRow(Row(id, kNow));
  // Away for as long as it takes the sink to fail three more attempts.
  const auto failedAttempts = [&] {
    return std::count_if(gui.traces.begin(), gui.traces.end(), [](const std::string& line) {
      return line.find("next attempt in") != std::string::npos;
    });
  };
  ASSERT_TRUE(WaitUntil(
      gui, [&] { return failedAttempts() >= 3; }, std::chrono::seconds(10)));
  EXPECT_NE(gui.LastNote().find("正在重连"), std::string::npos) << gui.LastNote();
  EXPECT_EQ(sink.Tally().published, 1u);
  ASSERT_TRUE(broker.Start()) << broker.Error();

  ASSERT_TRUE(WaitUntil(
      gui, [&] { return sink.Tally().published == 4; }, std::chrono::seconds(10)))
      << broker.Log();
  ASSERT_TRUE(subscriber->WaitFor([&](const auto& m) { return RowIds(m, topic).size() >= 4; }));
  EXPECT_EQ(RowIds(subscriber->Messages(), topic),
            (std::vector<std::string>{"before", "away1", "away2", "away3"}));
  EXPECT_EQ(sink.Tally().overflowed, 0u);
  EXPECT_TRUE(WaitUntil(
      gui, [&] { return gui.LastNote().empty(); }, std::chrono::seconds(3)))
      << gui.LastNote();
}

// mqtts:// verifies the broker: with the system's CAs a broker signed by the tests' own CA is
// not trusted (and the note says so); trusting that CA, the rows go through.
TEST(MqttSink, TlsBrokerIsUsedOnlyWithACertificateThatVerifies) {
  QString error;
  const TestPki* pki = SharedTestPki(&error);
  ASSERT_NE(pki, nullptr) << error.toStdString();
  MosquittoBroker broker(
      {.certFile = pki->serverCertificate.toStdString(), .keyFile = pki->serverKey.toStdString()});
  ASSERT_TRUE(broker.Start()) << broker.Error();
  const std::string topic = "kestrova/tls";
  Subscriber subscriber(broker.Port(), topic);
  ASSERT_TRUE(subscriber.WaitForSubscription());
  const FastClock clock(kNow, 1);
  const BrokerAddress address =
      Address("mqtts://127.0.0.1:" + std::to_string(broker.TlsPort()) + "/" + topic);

  GuiThread untrusting;
  {
    MqttSink sink(address,
                  {clock, untrusting.MakeNotes(), untrusting.MakeTrace(), untrusting.MakePost()});
    sink.OnRow(Row("unverified", kNow));
    EXPECT_TRUE(WaitUntil(
        untrusting, [&] { return untrusting.LastNote().find("正在重连") != std::string::npos; },
        std::chrono::seconds(5)))
        << untrusting.LastNote();
    EXPECT_FALSE(sink.Connected());
  }
  MqttTuning tuning;
  tuning.caFile = pki->caCertificate.toStdString();
  GuiThread trusting;
  MqttSink sink(address, {clock, trusting.MakeNotes(), {}, trusting.MakePost()}, tuning);
  sink.OnRow(Row("verified", kNow));
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& m) { return !RowIds(m, topic).empty(); }))
      << broker.Log();
  EXPECT_EQ(RowIds(subscriber.Messages(), topic), std::vector<std::string>{"verified"});
}

// A wrong password is refused by the broker, said, and tried again, without the password
// showing anywhere; the right one connects.
TEST(MqttSink, RefusedPasswordIsSaidWithoutShowingIt) {
  MosquittoBroker broker({.users = {{"alice", "right-secret"}}});
  ASSERT_TRUE(broker.Start()) << broker.Error();
  const FastClock clock(kNow, 1);
  const std::string at = "@127.0.0.1:" + std::to_string(broker.Port()) + "/kestrova/auth";
  GuiThread wrong;
  {
    MqttSink sink(Address("mqtt://alice:wrong-secret" + at),
                  {clock, wrong.MakeNotes(), wrong.MakeTrace(), wrong.MakePost()});
    EXPECT_TRUE(WaitUntil(
        wrong, [&] { return wrong.LastNote().find("代理拒绝连接") != std::string::npos; },
        std::chrono::seconds(5)))
        << wrong.LastNote();
    EXPECT_FALSE(sink.Connected());
  }
  const std::string said = wrong.Everything();
  EXPECT_EQ(said.find("wrong-secret"), std::string::npos) << said;
  EXPECT_NE(said.find("mqtt://alice:***@127.0.0.1"), std::string::npos) << said;

  GuiThread right;
  MqttSink sink(Address("mqtt://alice:right-secret" + at),
                {clock, right.MakeNotes(), right.MakeTrace(), right.MakePost()});
  EXPECT_TRUE(WaitUntil(
      right, [&] { return sink.Connected(); }, std::chrono::seconds(5)))
      << broker.Log();
}

}  // namespace
}  // namespace kestrova::push
