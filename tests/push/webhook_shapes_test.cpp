// The request each push service gets, as it arrives at a receiver: the method, the path, the
// headers and the body, with the service's origin pointed at a local receiver.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "peers/http_receiver.h"
#include "peers/push_fixtures.h"
#include "push/push_request.h"
#include "push/webhook_sink.h"

namespace kestrova::push {
namespace {

using testing::GuiThread;
using testing::HttpReceiver;
using testing::ReceivedRequest;

constexpr std::int64_t kNow = 1700000000;

// Form fields of an application/x-www-form-urlencoded body, decoded.
std::map<std::string, std::string> FormFields(const std::string& body) {
  std::map<std::string, std::string> fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    const std::size_t end = std::min(body.find('&', start), body.size());
    const std::string pair = body.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    std::string value;
    const std::string raw = equals == std::string::npos ? "" : pair.substr(equals + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '%' && i + 2 < raw.size()) {
        value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        value += raw[i] == '+' ? ' ' : raw[i];
      }
    }
    fields[pair.substr(0, equals)] = value;
    start = end + 1;
  }
  return fields;
}

// One row through a sink to the receiver; the request as it arrived. A request that goes
// anywhere else fails its first attempt, and that is said at once, with curl's words for why.
ReceivedRequest Deliver(const std::string& url, const rows::RocketRow& row) {
  HttpReceiver receiver([](const ReceivedRequest&) { return 200; });
  const testing::FastClock clock(kNow, 1);
  GuiThread gui;
  WebhookTuning tuning;
  tuning.originOverride = receiver.Origin();
  const std::optional<Receiver> parsed =
      ParseReceiver(url == "json" ? receiver.Origin() + "/hooks/kestrova?key=s3cret" : url);
  EXPECT_TRUE(parsed);
  WebhookSink sink(*parsed, {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()}, tuning);
  sink.OnRow(row);
  EXPECT_TRUE(
      testing::WaitUntil(gui, [&] { return !receiver.Requests().empty() || !gui.traces.empty(); }));
  const std::vector<ReceivedRequest> requests = receiver.Requests();
  EXPECT_FALSE(requests.empty()) << "not received here: " << gui.Everything();
  return requests.empty() ? ReceivedRequest{} : requests.front();
}

class WebhookShapes : public ::testing::Test {
 protected:
  WebhookShapes() : row(testing::Row("9527_1700000000_42", kNow)) { row.value = 2000; }
  rows::RocketRow row;
  const std::string title = "礼包火箭：rocket ×1";
  const std::string page = "https://www.douyu.com/5201314";
};

TEST_F(WebhookShapes, NtfyPublishesJsonToTheRootWithItsToken) {
  const ReceivedRequest request = Deliver("ntfy://tk_secret@ntfy.example/kestrova_4711", row);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/");
  EXPECT_EQ(request.headers.at("authorization"), "Bearer tk_secret");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["topic"], "kestrova_4711");
  EXPECT_EQ(body["title"], title);
  EXPECT_EQ(body["message"],
            "giver 9527_1700000000_42 → anchor\n房间 5201314，12:00:00 赠送，12:02:00 前可抢，"
            "价值 2000 鱼翅");
  EXPECT_EQ(body["priority"], 4);
  EXPECT_EQ(body["click"], page);
}

TEST_F(WebhookShapes, BarkPostsToPushWithTheKeyInTheBody) {
  const ReceivedRequest request = Deliver("bark://DeviceKey123@bark.example", row);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/push");
  EXPECT_EQ(request.headers.at("content-type"), "application/json; charset=utf-8");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["device_key"], "DeviceKey123");
  EXPECT_EQ(body["title"], title);
  EXPECT_NE(body["body"].get<std::string>().find("房间 5201314"), std::string::npos);
  EXPECT_EQ(body["url"], page);
  EXPECT_EQ(body["level"], "timeSensitive");
}

TEST_F(WebhookShapes, ServerChanPostsAFormToItsSendKey) {
  // A title Server酱 would refuse for its length is cut at 32 characters, between characters.
  row.cells[static_cast<std::size_t>(rows::Column::Gift)] =
      text::Utf8ToGbk("超级火箭超级火箭超级火箭超级火箭超级火箭超级火箭超级火箭");
  const ReceivedRequest request = Deliver("serverchan://SCT123456TsecretKey", row);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/SCT123456TsecretKey.send");
  EXPECT_EQ(request.headers.at("content-type"), "application/x-www-form-urlencoded");
  const auto fields = FormFields(request.body);
  EXPECT_EQ(fields.at("title"), "礼包火箭：超级火箭超级火箭超级火箭超级火箭超级火箭超级火箭超级火");
  EXPECT_NE(fields.at("desp").find("[打开房间](" + page + ")"), std::string::npos);

  // The newer keys go to a host of their own, under /send/.
  const HttpRequest sc3 = BuildRequest(*ParseReceiver("serverchan://sctp42tKey"), row,
                                       std::chrono::system_clock::time_point());
  EXPECT_EQ(sc3.url, "https://42.push.ft07.com/send/sctp42tKey.send");
}

TEST_F(WebhookShapes, TelegramSendsAMessageThroughTheBotApi) {
  const ReceivedRequest request = Deliver("telegram://123456:ABC-def_9@-100200300", row);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/bot123456:ABC-def_9/sendMessage");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["chat_id"], "-100200300");
  const std::string text = body["text"];
  EXPECT_EQ(text.rfind(title + "\n", 0), 0u) << text;
  EXPECT_NE(text.find("\n" + page), std::string::npos) << text;
}

TEST_F(WebhookShapes, PlainAddressGetsTheRowEventAsJson) {
  const auto before = std::chrono::system_clock::now();
  const ReceivedRequest request = Deliver("json", row);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/hooks/kestrova?key=s3cret");
  EXPECT_EQ(request.headers.at("content-type"), "application/json");
  const auto body = nlohmann::json::parse(request.body);
  EXPECT_EQ(body["event"], "rocket");
  EXPECT_EQ(body["id"], "9527_1700000000_42");
  EXPECT_EQ(body["giver"], "giver 9527_1700000000_42");
  EXPECT_EQ(body["room"], "5201314");
  EXPECT_EQ(body["giftTime"], kNow);
  EXPECT_EQ(body["url"], page);
  // The moment of sending, on the sink's clock, in seconds with milliseconds.
  const double sentAt = body["sentAt"];
  EXPECT_GE(sentAt, static_cast<double>(kNow));
  EXPECT_LT(sentAt,
            static_cast<double>(kNow) +
                std::chrono::duration<double>(std::chrono::system_clock::now() - before).count() +
                1);
  EXPECT_EQ(request.body.back(), '\n');
}

// The services' own addresses, which the receiver above stands in for.
TEST(WebhookRequests, GoToEachServicesOwnEndpoint) {
  const rows::RocketRow row = testing::Row("1", kNow);
  const std::chrono::system_clock::time_point at{};
  EXPECT_EQ(BuildRequest(*ParseReceiver("ntfy://ntfy.sh/t"), row, at).url, "https://ntfy.sh/");
  EXPECT_EQ(BuildRequest(*ParseReceiver("bark://k"), row, at).url, "https://api.day.app/push");
  EXPECT_EQ(BuildRequest(*ParseReceiver("serverchan://SCTk"), row, at).url,
            "https://sctapi.ftqq.com/SCTk.send");
  EXPECT_EQ(BuildRequest(*ParseReceiver("telegram://1:k@2"), row, at).url,
            "https://api.telegram.org/bot1:k/sendMessage");
  // The origin that stands in for each service's own, in tests, replaces it and nothing else.
  const std::string origin = "http://127.0.0.1:8080";
  for (const auto& [url, path] : std::vector<std::pair<std::string, std::string>>{
           {"ntfy://ntfy.sh/t", "/"},
           {"bark://k", "/push"},
           {"serverchan://SCTk", "/SCTk.send"},
           {"serverchan://sctp42tKey", "/send/sctp42tKey.send"},
           {"telegram://1:k@2", "/bot1:k/sendMessage"}}) {
    EXPECT_EQ(BuildRequest(*ParseReceiver(url), row, at, origin).url, origin + path) << url;
  }
  // No token, no Authorization header; no room page, no click.
  rows::RocketRow noRoom = row;
  noRoom.cells[static_cast<std::size_t>(rows::Column::Room)] = "not a room";
  const HttpRequest ntfy = BuildRequest(*ParseReceiver("ntfy://ntfy.sh/t"), noRoom, at);
  EXPECT_EQ(ntfy.headers, std::vector<std::string>{"Content-Type: application/json"});
  EXPECT_FALSE(nlohmann::json::parse(ntfy.body).contains("click"));
}

}  // namespace
}  // namespace kestrova::push
