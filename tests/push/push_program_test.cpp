// The program itself with --webhook and --mqtt, end to end on loopback: the local barrage server
// sends gift-box rockets, `kestrova --headless` pushes each to a webhook receiver, a OneBot group
// and a real broker, and a SIGKILL leaves the broker saying "offline". Also what its command line
// says about addresses it refuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <QStringList>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/options.h"
#include "peers/http_receiver.h"
#include "peers/mqtt_broker.h"

namespace kestrova::push {
namespace {

using testing::Accepts;
using testing::FreeLoopbackPort;
using testing::HttpReceiver;
using testing::MosquittoBroker;
using testing::ReceivedMessage;
using testing::ReceivedRequest;
using testing::Subscriber;

constexpr int kRockets = 5;

std::set<std::string> Ids(const std::vector<std::string>& payloads) {
  std::set<std::string> ids;
  for (const std::string& payload : payloads) ids.insert(nlohmann::json::parse(payload)["id"]);
  return ids;
}

TEST(PushProgram, PushesEveryRowToBothAndLeavesOfflineWhenKilled) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  const std::string topic = "kestrova/e2e";
  Subscriber subscriber(broker.Port(), topic + "/#");
  ASSERT_TRUE(subscriber.WaitForSubscription());
  HttpReceiver receiver([](const ReceivedRequest&) { return 200; });

  const int barragePort = FreeLoopbackPort();
  const pid_t server = testing::SpawnProcess(
      {KESTROVA_BARRAGE_SERVER, "--listen", "127.0.0.1:" + std::to_string(barragePort),
       "--rocket-rate", "10", "--giftbox-share", "1", "--noise-rate", "50", "--rockets",
       std::to_string(kRockets), "--linger", "120"},
      "/dev/null");
  ASSERT_GT(server, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(barragePort) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const pid_t program = testing::SpawnProcess(
      {KESTROVA_PROGRAM, "--headless", "--room", "100", "--barrage-server",
       "127.0.0.1:" + std::to_string(barragePort), "--webhook", receiver.Origin() + "/hook",
       "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Port()) + "/" + topic, "--mqtt-id",
       "desk"},
      "/dev/null");
  ASSERT_GT(program, 0);

  const bool allRows =
      receiver.WaitFor([](const auto& requests) { return requests.size() >= kRockets; },
                       std::chrono::seconds(20)) &&
      subscriber.WaitFor(
          [&](const auto& messages) {
            return std::count_if(messages.begin(), messages.end(), [&](const auto& message) {
                     return message.topic == topic;
                   }) >= kRockets;
          },
          std::chrono::seconds(20));
  std::vector<std::string> posted;
  for (const ReceivedRequest& request : receiver.Requests()) posted.push_back(request.body);
  std::vector<std::string> published;
  std::vector<std::string> statuses;
  for (const ReceivedMessage& message : subscriber.Messages()) {
    if (message.topic == topic) published.push_back(message.payload);
    if (message.topic == topic + "/status") statuses.push_back(message.payload);
  }
  testing::EndProcess(program, SIGKILL);
  testing::EndProcess(server, SIGTERM);

  ASSERT_TRUE(allRows) << posted.size() << " posted, " << published.size() << " published";
  EXPECT_EQ(posted.size(), static_cast<std::size_t>(kRockets));
  EXPECT_EQ(published.size(), static_cast<std::size_t>(kRockets));
  EXPECT_EQ(Ids(posted).size(), static_cast<std::size_t>(kRockets));
  EXPECT_EQ(Ids(posted), Ids(published));
  EXPECT_EQ(statuses, std::vector<std::string>{"online"});

  // The broker says the last will, on the watcher's own status, once it sees the connection
  // gone; a subscriber that comes later reads the retained status.
  ASSERT_TRUE(subscriber.WaitFor([&](const auto& messages) {
    return !messages.empty() && messages.back().topic == topic + "/watchers/desk" &&
           messages.back().payload == "offline";
  }));
  Subscriber later(broker.Port(), topic + "/watchers/desk");
  ASSERT_TRUE(later.WaitFor([](const auto& messages) { return !messages.empty(); }));
  EXPECT_EQ(later.Messages().front().payload, "offline");
  EXPECT_TRUE(later.Messages().front().retained);
}

// A QQ group through a OneBot bot: the program posts each alerting rocket to send_group_msg once,
// as a text the group reads, and takes the bot's "ok" as delivery.
TEST(PushProgram, PostsEachRocketToAOneBotGroupOnce) {
  HttpReceiver bot([](const ReceivedRequest&) {
    return testing::Reply::Json(200, R"({"status":"ok","retcode":0,"data":{"message_id":1}})");
  });
  const int barragePort = FreeLoopbackPort();
  const pid_t server = testing::SpawnProcess(
      {KESTROVA_BARRAGE_SERVER, "--listen", "127.0.0.1:" + std::to_string(barragePort),
       "--rocket-rate", "10", "--giftbox-share", "1", "--noise-rate", "50", "--rockets",
       std::to_string(kRockets), "--linger", "120"},
      "/dev/null");
  ASSERT_GT(server, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!Accepts(barragePort) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const pid_t program =
      testing::SpawnProcess({KESTROVA_PROGRAM, "--headless", "--room", "100", "--barrage-server",
                             "127.0.0.1:" + std::to_string(barragePort), "--webhook",
                             "onebot://127.0.0.1:" + std::to_string(bot.Port()) + "/123"},
                            "/dev/null");
  ASSERT_GT(program, 0);
  const bool allRows = bot.WaitFor([](const auto& requests) { return requests.size() >= kRockets; },
                                   std::chrono::seconds(20));
  testing::EndProcess(program, SIGTERM);
  testing::EndProcess(server, SIGTERM);
  const std::vector<ReceivedRequest> requests = bot.Requests();
  ASSERT_TRUE(allRows) << requests.size() << " posted";

  // Each rocket is a room of its own in the generated stream: one message per room.
  EXPECT_EQ(requests.size(), static_cast<std::size_t>(kRockets));
  std::set<std::string> rooms;
  for (const ReceivedRequest& request : requests) {
    EXPECT_EQ(request.path, "/send_group_msg");
    const auto body = nlohmann::json::parse(request.body);
    EXPECT_EQ(body["group_id"], 123);
    const std::string message = body["message"];
    EXPECT_EQ(message.rfind("礼包火箭：", 0), 0u) << message;
    EXPECT_NE(message.find(" → "), std::string::npos) << message;
    const std::size_t room = message.find("房间 ");
    ASSERT_NE(room, std::string::npos) << message;
    const std::size_t start = room + std::string("房间 ").size();
    const std::string number = message.substr(start, message.find("，", start) - start);
    EXPECT_NE(message.find("\nhttps://www.douyu.com/" + number), std::string::npos) << message;
    rooms.insert(number);
  }
  EXPECT_EQ(rooms.size(), static_cast<std::size_t>(kRockets));
}

// The command line refuses a malformed address by showing what is safe of it, never its secret.
TEST(PushOptions, RefusedAddressesAreShownWithoutTheirSecrets) {
  struct Case {
    const char* option;
    const char* value;
    const char* shown;
    const char* secret;
  };
  const std::vector<Case> cases = {
      {"--webhook", "telegram://123456:BOTSECRET", "telegram://***", "BOTSECRET"},
      {"--webhook", "ntfy://tk_SECRET@ntfy.sh/", "ntfy://ntfy.sh/", "tk_SECRET"},
      {"--webhook", "ftp://files.example/SECRETPATH", "ftp://files.example/***", "SECRETPATH"},
      {"--mqtt", "mqtt://alice:SECRETPW@broker.lan/rows/#", "mqtt://broker.lan/***", "SECRETPW"},
      {"--mqtt", "https://broker.lan/SECRETPATH", "https://broker.lan/***", "SECRETPATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const app::ParsedOptions parsed = app::ParseOptions(
        {QStringLiteral("kestrova"), QString::fromLatin1(c.option), QString::fromLatin1(c.value)});
    EXPECT_EQ(parsed.status, app::ParsedOptions::Status::Error);
    const std::string message = parsed.message.toStdString();
    EXPECT_NE(message.find(c.shown), std::string::npos) << message;
    EXPECT_EQ(message.find(c.secret), std::string::npos) << message;
  }

  // Every receiver once, in the order given; the broker as given.
  const app::ParsedOptions parsed = app::ParseOptions(
      {QStringLiteral("kestrova"), QStringLiteral("--webhook"), QStringLiteral("bark://k1"),
       QStringLiteral("--webhook=ntfy://ntfy.sh/t"), QStringLiteral("--webhook"),
       QStringLiteral("bark://k1"), QStringLiteral("--mqtt"),
       QStringLiteral("mqtts://u:p@broker.lan:8884/kestrova")});
  ASSERT_EQ(parsed.status, app::ParsedOptions::Status::Run) << parsed.message.toStdString();
  ASSERT_EQ(parsed.options.webhooks.size(), 2u);
  EXPECT_EQ(parsed.options.webhooks[0].url, "bark://k1");
  EXPECT_EQ(parsed.options.webhooks[1].url, "ntfy://ntfy.sh/t");
  ASSERT_TRUE(parsed.options.mqtt);
  EXPECT_EQ(parsed.options.mqtt->port, 8884);
  EXPECT_TRUE(app::ParseOptions({QStringLiteral("kestrova")}).options.webhooks.empty());
}

}  // namespace
}  // namespace kestrova::push
