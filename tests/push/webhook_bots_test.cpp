// The group bots (OneBot, WeCom, DingTalk, Feishu): the request each is sent, its signature
// checked the way the service checks it, and how their answers are judged, against a receiver
// on loopback that answers as the service would. The signatures are computed here through
// OpenSSL's EVP_MAC and EVP_EncodeBlock, not through the sink's own code.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "peers/http_receiver.h"
#include "peers/push_fixtures.h"
#include "push/push_request.h"
#include "push/service_answer.h"
#include "push/signing.h"
#include "push/webhook_sink.h"

namespace kestrova::push {
namespace {

using testing::GuiThread;
using testing::HttpReceiver;
using testing::ReceivedRequest;
using testing::Reply;

constexpr std::int64_t kNow = 1700000000;

std::string Mac(const std::string& key, const std::string& message) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
  std::array<char, 7> digestName{"SHA256"};
  const std::array<OSSL_PARAM, 2> params{
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName.data(), 0),
      OSSL_PARAM_construct_end()};
  std::array<unsigned char, 32> out{};
  std::size_t length = 0;
  EVP_MAC_init(context, reinterpret_cast<const unsigned char*>(key.data()), key.size(),
               params.data());
  EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MAC_final(context, out.data(), &length, out.size());
  EVP_MAC_CTX_free(context);
  EVP_MAC_free(mac);
  return {reinterpret_cast<const char*>(out.data()), length};
}

std::string Encoded(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// As the services document them: DingTalk keys with the secret and signs "T\nsecret" (T in
// milliseconds); Feishu keys with "T\nsecret" (T in seconds) and signs nothing.
std::string ExpectedDingTalkSign(const std::string& secret, const std::string& ms) {
  return Encoded(Mac(secret, ms + "\n" + secret));
}
std::string ExpectedFeishuSign(const std::string& secret, const std::string& seconds) {
  return Encoded(Mac(seconds + "\n" + secret, ""));
}

std::string UrlDecoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A request target's query fields, decoded.
std::map<std::string, std::string> Query(const std::string& target) {
  std::map<std::string, std::string> fields;
  const std::size_t question = target.find('?');
  if (question == std::string::npos) return fields;
  std::size_t start = question + 1;
  while (start <= target.size()) {
    const std::size_t end = std::min(target.find('&', start), target.size());
    const std::string pair = target.substr(start, end - start);
    const std::size_t equals = pair.find('=');
    fields[pair.substr(0, equals)] =
        equals == std::string::npos ? "" : UrlDecoded(pair.substr(equals + 1));
    start = end + 1;
  }
  return fields;
}

// The receiver of an address that must parse.
Receiver Parsed(const std::string& url) {
  const std::optional<Receiver> receiver = ParseReceiver(url);
  if (!receiver) ADD_FAILURE() << "does not parse: " << url;
  return receiver.value_or(Receiver{});
}

rows::RocketRow GroupRow() {
  rows::RocketRow row = testing::Row("9527_1700000000_42", kNow);
  row.value = 2000;
  return row;
}

const std::string kText =
    "礼包火箭：rocket ×1\ngiver 9527_1700000000_42 → anchor\n房间 5201314，12:00:00 赠送，"
    "12:02:00 前可抢，价值 2000 鱼翅\nhttps://www.douyu.com/5201314";

TEST(BotSigning, MatchesPublishedVectors) {
  // RFC 4231, test case 2; RFC 4648's Base64 examples.
  std::string hex;
  for (const char byte : HmacSha256("Jefe", "what do ya want for nothing?")) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[static_cast<unsigned char>(byte) >> 4];
    hex += kDigits[static_cast<unsigned char>(byte) & 0x0F];
  }
  EXPECT_EQ(hex, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  const std::vector<std::pair<std::string, std::string>> base64 = {{"", ""},
                                                                   {"f", "Zg=="},
                                                                   {"fo", "Zm8="},
                                                                   {"foo", "Zm9v"},
                                                                   {"foob", "Zm9vYg=="},
                                                                   {"foobar", "Zm9vYmFy"},
                                                                   {"\xff\xfe", "//4="}};
  for (const auto& [bytes, encoded] : base64) EXPECT_EQ(Base64(bytes), encoded) << encoded;
}

// Each bot's request, at a fixed moment: where it goes, its headers, its body, its signature.
TEST(BotRequests, AreEachServicesOwnShape) {
  const rows::RocketRow row = GroupRow();
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));

  const HttpRequest onebot =
      BuildRequest(Parsed("onebot://127.0.0.1:3000/123?access_token=t%2Bk"), row, at);
  EXPECT_EQ(onebot.url, "http://127.0.0.1:3000/send_group_msg");
  EXPECT_EQ(onebot.headers, (std::vector<std::string>{"Content-Type: application/json",
                                                      "Authorization: Bearer t+k"}));
  EXPECT_EQ(nlohmann::json::parse(onebot.body),
            (nlohmann::json{{"group_id", 123}, {"message", kText}, {"auto_escape", true}}));
  EXPECT_EQ(BuildRequest(Parsed("onebots://bot.lan/1"), row, at).headers,
            std::vector<std::string>{"Content-Type: application/json"});
  EXPECT_EQ(BuildRequest(Parsed("onebots://bot.lan/1"), row, at).url,
            "https://bot.lan/send_group_msg");

  const HttpRequest wecom = BuildRequest(Parsed("wecom://k-1"), row, at);
  EXPECT_EQ(wecom.url, "https://qyapi.weixin.qq.com/cgi-bin/webhook/send?key=k-1");
  EXPECT_EQ(nlohmann::json::parse(wecom.body),
            (nlohmann::json{{"msgtype", "text"}, {"text", {{"content", kText}}}}));

  const HttpRequest dingtalk = BuildRequest(Parsed("dingtalk://tok?secret=SECabc%2B%2F"), row, at);
  EXPECT_EQ(dingtalk.url.rfind("https://oapi.dingtalk.com/robot/send?", 0), 0u) << dingtalk.url;
  const auto query = Query(dingtalk.url);
  EXPECT_EQ(query.at("access_token"), "tok");
  EXPECT_EQ(query.at("timestamp"), "1700000000123");
  EXPECT_EQ(query.at("sign"), ExpectedDingTalkSign("SECabc+/", "1700000000123"));
  EXPECT_EQ(nlohmann::json::parse(dingtalk.body),
            (nlohmann::json{{"msgtype", "text"}, {"text", {{"content", kText}}}}));
  EXPECT_EQ(BuildRequest(Parsed("dingtalk://tok"), row, at).url,
            "https://oapi.dingtalk.com/robot/send?access_token=tok");

  const HttpRequest feishu = BuildRequest(Parsed("feishu://hook-1?secret=s3c"), row, at);
  EXPECT_EQ(feishu.url, "https://open.feishu.cn/open-apis/bot/v2/hook/hook-1");
  EXPECT_EQ(nlohmann::json::parse(feishu.body),
            (nlohmann::json{{"timestamp", "1700000000"},
                            {"sign", ExpectedFeishuSign("s3c", "1700000000")},
                            {"msg_type", "text"},
                            {"content", {{"text", kText}}}}));
  EXPECT_EQ(nlohmann::json::parse(BuildRequest(Parsed("feishu://hook-1"), row, at).body),
            (nlohmann::json{{"msg_type", "text"}, {"content", {{"text", kText}}}}));
}

// The box's own moments, once its room told them, are what the group reads.
TEST(BotRequests, SayWhenTheBoxOpensOnceItIsKnown) {
  rows::RocketRow row = GroupRow();
  row.boxOpens = kNow + 30;
  row.boxCloses = kNow + 150;
  const std::string text = GroupText(row);
  EXPECT_NE(text.find("礼包 2023-11-15 06:13:50 开抢，2023-11-15 06:15:50 前可抢"),
            std::string::npos)
      << text;
  row.boxCloses.reset();
  EXPECT_NE(GroupText(row).find("礼包 2023-11-15 06:13:50 开抢，12:02:00 前可抢"),
            std::string::npos)
      << GroupText(row);
}

// Each service's verdicts, read as the service words them.
TEST(BotAnswers, AreJudgedAsEachServiceWordsThem) {
  using Outcome = ServiceVerdict::Outcome;
  struct Case {
    const char* url;
    const char* body;
    Outcome outcome;
    const char* text;
  };
  const std::string longWords(300, 'w');
  const std::string longBody = R"({"errcode":1,"errmsg":"line one\n)" + longWords + R"("})";
  const std::vector<Case> cases = {
      {"onebot://h/1", R"({"status":"ok","retcode":0,"data":{"message_id":1}})", Outcome::Delivered,
       ""},
      {"onebot://h/1", R"({"status":"async","retcode":1})", Outcome::Delivered, ""},
      {"onebot://h/1", R"({"retcode":0})", Outcome::Delivered, ""},
      {"onebot://h/1", R"({"status":"failed","retcode":1200,"message":"m","wording":"不在群内"})",
       Outcome::Failed, "retcode 1200: 不在群内"},
      {"onebot://h/1", R"({"status":"failed","retcode":100,"msg":"m"})", Outcome::Failed,
       "retcode 100: m"},
      {"onebot://h/1", R"({"status":"failed"})", Outcome::Failed, "status failed"},
      {"onebot://h/1", R"({"data":null})", Outcome::Unreadable, ""},
      {"onebot://h/1", "<html>ok</html>", Outcome::Unreadable, ""},
      {"onebot://h/1", "", Outcome::Unreadable, ""},
      {"wecom://KEYSECRET", R"({"errcode":0,"errmsg":"ok"})", Outcome::Delivered, ""},
      // An error that quotes the key shows it hidden.
      {"wecom://KEYSECRET", R"({"errcode":93000,"errmsg":"invalid webhook url KEYSECRET"})",
       Outcome::Failed, "errcode 93000: invalid webhook url ***"},
      {"dingtalk://T0KEN?secret=SIGNSECRET",
       R"({"errcode":310000,"errmsg":"sign not match SIGNSECRET"})", Outcome::Failed,
       "errcode 310000: sign not match ***"},
      {"dingtalk://T0KEN", R"({"errmsg":"ok"})", Outcome::Unreadable, ""},
      {"feishu://H", R"({"code":0,"msg":"success","data":{}})", Outcome::Delivered, ""},
      {"feishu://H", R"({"StatusCode":0,"StatusMessage":"success"})", Outcome::Delivered, ""},
      {"feishu://H", R"({"code":19021,"msg":"sign match fail"})", Outcome::Failed,
       "code 19021: sign match fail"},
      {"feishu://H", R"([0])", Outcome::Unreadable, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.body);
    const ServiceVerdict verdict = JudgeServiceAnswer(Parsed(c.url), c.body);
    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_EQ(verdict.text, c.text);
  }
  // Words that would break a line or run on are one line, bounded.
  const ServiceVerdict verdict = JudgeServiceAnswer(Parsed("wecom://k"), longBody);
  EXPECT_EQ(verdict.text.find('\n'), std::string::npos);
  EXPECT_LE(verdict.text.size(), 210u);
  EXPECT_EQ(verdict.text.rfind("errcode 1: line one ww", 0), 0u) << verdict.text;
}

WebhookTuning QuickRetries(const std::string& origin) {
  WebhookTuning tuning;
  tuning.firstRetry = std::chrono::milliseconds(20);
  tuning.longestRetry = std::chrono::milliseconds(20);
  tuning.connectTimeout = std::chrono::seconds(2);
  tuning.requestTimeout = std::chrono::seconds(5);
  tuning.noteInterval = std::chrono::milliseconds(0);
  tuning.originOverride = origin;
  return tuning;
}

// A stand-in for each service: it checks a request as the service does (the path, the key or
// token, the body's fields, and the signature, recomputed here with its timestamp, which must be
// the sink's clock's moment) and answers delivery or the service's own error.
class BotService {
 public:
  enum class Kind { OneBot, WeCom, DingTalk, Feishu };

  explicit BotService(Kind kind) : m_kind(kind) {}

  // The address for --webhook: `secret` is what the sink signs or authorises with, which the
  // service checks against its own.
  std::string Address(const std::string& origin, const std::string& secret) const {
    switch (m_kind) {
      case Kind::OneBot:
        return "onebot://" + origin.substr(7) + "/123?access_token=" + secret;
      case Kind::WeCom:
        return "wecom://KEY-SECRET";
      case Kind::DingTalk:
        return "dingtalk://TOKENSECRET?secret=" + secret;
      case Kind::Feishu:
        return "feishu://HOOK-SECRET?secret=" + secret;
    }
    return {};
  }

  // What is wrong with the request, as the service would find it; empty when nothing is.
  std::string Wrong(const ReceivedRequest& request) const {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (request.method != "POST" || request.headers.count("content-type") == 0 ||
        request.headers.at("content-type") != "application/json") {
      return "not a JSON POST";
    }
    switch (m_kind) {
      case Kind::OneBot:
        return WrongOneBot(request, body);
      case Kind::WeCom:
        if (request.path != "/cgi-bin/webhook/send?key=KEY-SECRET") return "invalid webhook url";
        return Text(body, "text", "content") ? "" : "invalid text";
      case Kind::DingTalk:
        return WrongDingTalk(request, body);
      case Kind::Feishu:
        return WrongFeishu(request, body);
    }
    return "unknown";
  }

  // The service's answer of delivery, or of what is wrong.
  Reply Answer(const std::string& wrong) const {
    nlohmann::json answer;
    switch (m_kind) {
      case Kind::OneBot:
        answer =
            wrong.empty()
                ? nlohmann::json{{"status", "ok"}, {"retcode", 0}, {"data", {{"message_id", 7}}}}
                : nlohmann::json{{"status", "failed"}, {"retcode", 1200}, {"wording", wrong}};
        break;
      case Kind::WeCom:
      case Kind::DingTalk:
        answer = {{"errcode", wrong.empty() ? 0 : 310000},
                  {"errmsg", wrong.empty() ? "ok" : wrong}};
        break;
      case Kind::Feishu:
        answer = {{"code", wrong.empty() ? 0 : 19021},
                  {"msg", wrong.empty() ? "success" : wrong},
                  {"data", nlohmann::json::object()}};
        break;
    }
    return Reply::Json(200, answer.dump());
  }

  static constexpr const char* kSecret = "SEC-RIGHT";

 private:
  // The group's text: the gift and its count, the giver and the anchor, the room's page.
  static bool Text(const nlohmann::json& body, const char* outer, const char* inner) {
    if (!body.is_object() || !body.contains(outer) || !(*body.find(outer)).contains(inner)) {
      return false;
    }
    const auto& text = (*body.find(outer))[inner];
    return text.is_string() && text.get<std::string>().find("rocket ×1") != std::string::npos &&
           text.get<std::string>().find("giver r → anchor") != std::string::npos &&
           text.get<std::string>().find("https://www.douyu.com/5201314") != std::string::npos;
  }

  static std::string WrongOneBot(const ReceivedRequest& request, const nlohmann::json& body) {
    if (request.path != "/send_group_msg") return "no such action";
    const auto token = request.headers.find("authorization");
    if (token == request.headers.end() || token->second != std::string("Bearer ") + kSecret) {
      return "token mismatch";
    }
    if (!body.is_object() || body.value("group_id", nlohmann::json()) != 123) return "no group";
    if (!body.value("auto_escape", false)) return "message read for CQ codes";
    return Text(nlohmann::json{{"m", body}}, "m", "message") ? "" : "invalid message";
  }

  // The timestamp must be the moment of sending on the sink's clock, which starts at kNow.
  static bool Recent(std::int64_t stamp, std::int64_t now) {
    return stamp >= now && stamp <= now + 60;
  }

  static std::string WrongDingTalk(const ReceivedRequest& request, const nlohmann::json& body) {
    if (request.path.rfind("/robot/send?", 0) != 0) return "no such path";
    auto query = Query(request.path);
    if (query["access_token"] != "TOKENSECRET") return "token is not exist";
    const std::string stamp = query["timestamp"];
    if (stamp.size() != 13 || !Recent(std::stoll(stamp) / 1000, kNow)) return "invalid timestamp";
    if (query["sign"] != ExpectedDingTalkSign(kSecret, stamp)) return "sign not match";
    return Text(body, "text", "content") ? "" : "keywords not in content";
  }

  static std::string WrongFeishu(const ReceivedRequest& request, const nlohmann::json& body) {
    if (request.path != "/open-apis/bot/v2/hook/HOOK-SECRET")
      return "incoming webhook access token invalid";
    if (!body.is_object() || !body.value("timestamp", nlohmann::json()).is_string()) {
      return "timestamp missing";
    }
    const std::string stamp = body["timestamp"];
    if (stamp.size() != 10 || !Recent(std::stoll(stamp), kNow) ||
        body.value("sign", "") != ExpectedFeishuSign(kSecret, stamp)) {
      return "sign match fail or timestamp is not within one hour from current time";
    }
    if (body.value("msg_type", "") != "text") return "params error, msg_type need";
    return Text(body, "content", "text") ? "" : "invalid content";
  }

  Kind m_kind;
};

struct BotCase {
  BotService::Kind kind;
  const char* name;
};
const std::vector<BotCase> kBots = {{BotService::Kind::OneBot, "onebot"},
                                    {BotService::Kind::WeCom, "wecom"},
                                    {BotService::Kind::DingTalk, "dingtalk"},
                                    {BotService::Kind::Feishu, "feishu"}};

// Each bot takes the row at the first attempt: its request passes the service's own checks.
// With a wrong secret (for WeCom, which signs nothing, a wrong key), the service says so
// through an answer of HTTP 200, and the row is not counted delivered but tried again, with the
// service's words said, and no secret in anything said.
TEST(BotSink, RequestsPassTheServicesChecksAndTheirErrorsAreRetried) {
  for (const BotCase& bot : kBots) {
    SCOPED_TRACE(bot.name);
    const BotService service(bot.kind);
    HttpReceiver receiver([&service](const ReceivedRequest& request) {
      return service.Answer(service.Wrong(request));
    });
    const testing::FastClock clock(kNow, 1);

    GuiThread right;
    {
      WebhookSink sink(Parsed(service.Address(receiver.Origin(), BotService::kSecret)),
                       {clock, right.MakeNotes(), right.MakeTrace(), right.MakePost()},
                       QuickRetries(receiver.Origin()));
      sink.OnRow(testing::Row("r", kNow));
      ASSERT_TRUE(testing::WaitUntil(right, [&] { return sink.Tally().delivered == 1; }))
          << right.Everything();
    }
    ASSERT_EQ(receiver.Requests().size(), 1u) << right.Everything();

    GuiThread wrong;
    const std::string address = bot.kind == BotService::Kind::WeCom
                                    ? "wecom://KEY-WRONGSECRET"
                                    : service.Address(receiver.Origin(), "SEC-WRONGSECRET");
    {
      WebhookSink sink(Parsed(address),
                       {clock, wrong.MakeNotes(), wrong.MakeTrace(), wrong.MakePost()},
                       QuickRetries(receiver.Origin()));
      sink.OnRow(testing::Row("r", kNow));
      ASSERT_TRUE(testing::WaitUntil(wrong, [&] { return receiver.Requests().size() >= 4; }))
          << wrong.Everything();
      EXPECT_EQ(sink.Tally().delivered, 0u);
      EXPECT_EQ(sink.Tally().unconfirmed + sink.Tally().refused, 0u);
    }
    const std::string said = wrong.Everything();
    const std::string code = bot.kind == BotService::Kind::OneBot   ? "retcode 1200: "
                             : bot.kind == BotService::Kind::Feishu ? "code 19021: "
                                                                    : "errcode 310000: ";
    EXPECT_NE(said.find(": row r not delivered (" + code), std::string::npos) << said;
    EXPECT_NE(said.find("：接收方答 " + code), std::string::npos) << said;
    EXPECT_NE(said.find("，正在重试"), std::string::npos) << said;
    for (const char* secret : {"WRONGSECRET", "TOKENSECRET", "HOOK-SECRET"}) {
      EXPECT_EQ(said.find(secret), std::string::npos) << secret << " in:\n" << said;
    }
  }
}

// The errors the services are known to answer, once each, then delivery: each is a failure with
// the service's words, and the row goes at the next attempt. A Feishu answer of HTTP 400 is
// judged by its status (a refusal, not tried again), with Feishu's words for why.
TEST(BotSink, KnownErrorAnswersAreFailuresWithTheirWords) {
  struct Case {
    std::string url;  // PORT stands for the receiver's port
    std::string error;
    int status;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"onebot://127.0.0.1:PORT/123", R"({"status":"failed","retcode":1200,"wording":"不在群内"})",
       200, "not delivered (retcode 1200: 不在群内)"},
      {"wecom://k3y", R"({"errcode":45009,"errmsg":"api freq out of limit"})", 200,
       "not delivered (errcode 45009: api freq out of limit)"},
      {"dingtalk://tok3n?secret=SEC5ecret",
       R"({"errcode":310000,"errmsg":"keywords not in content"})", 200,
       "not delivered (errcode 310000: keywords not in content)"},
      {"feishu://h00k?secret=5ecret",
       R"({"code":19021,"msg":"sign match fail or timestamp is not within one hour from current time"})",
       200,
       "not delivered (code 19021: sign match fail or timestamp is not within one hour from "
       "current time)"},
      {"feishu://h00k", R"({"code":9499,"msg":"Bad Request"})", 400,
       "refused (HTTP 400: code 9499: Bad Request), dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::atomic<int> answered{0};
    HttpReceiver receiver([&](const ReceivedRequest&) {
      return answered++ == 0
                 ? Reply::Json(c.status, c.error)
                 : Reply::Json(200, R"({"status":"ok","retcode":0,"errcode":0,"code":0})");
    });
    std::string url = c.url;
    if (const std::size_t port = url.find("PORT"); port != std::string::npos) {
      url.replace(port, 4, std::to_string(receiver.Port()));
    }
    const testing::FastClock clock(kNow, 1);
    GuiThread gui;
    WebhookSink sink(Parsed(url), {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()},
                     QuickRetries(receiver.Origin()));
    sink.OnRow(testing::Row("r", kNow));
    const bool refused = c.status == 400;
    ASSERT_TRUE(testing::WaitUntil(gui, [&] {
      return refused ? sink.Tally().refused == 1 : sink.Tally().delivered == 1;
    })) << gui.Everything();
    EXPECT_EQ(receiver.Requests().size(), 1u + (refused ? 0u : 1u));
    EXPECT_NE(gui.Everything().find(c.said), std::string::npos) << gui.Everything();
  }
}

// A OneBot answer of 200 whose body never ends (it stalls, or streams on), or ends with no
// verdict in it: the bot may well have posted the row, so it is not sent again, and the user is
// told its fate is unknown. The next row goes on; each row is sent once.
TEST(BotSink, AnswerWithoutAVerdictIsSaidAndNotSentAgain) {
  struct Case {
    const char* name;
    Reply reply;
    const char* why;
  };
  const std::vector<Case> cases = {
      {"stalls", Reply(200, {}, Reply::Body::Stalls), "答复未在 0.1 s 内收完"},
      {"streams", Reply(200, {}, Reply::Body::Streams), "答复超过 64 KiB"},
      {"html", Reply::Json(200, "<html>portal</html>"), "答复里没有结果"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReceiver receiver([&c](const ReceivedRequest&) { return c.reply; });
    const testing::FastClock clock(kNow, 1);
    GuiThread gui;
    WebhookTuning tuning = QuickRetries(receiver.Origin());
    tuning.answerWait = std::chrono::milliseconds(100);
    tuning.requestTimeout = std::chrono::seconds(2);
    WebhookSink sink(Parsed("onebot://127.0.0.1:" + std::to_string(receiver.Port()) + "/123"),
                     {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()}, tuning);
    sink.OnRow(testing::Row("first", kNow));
    sink.OnRow(testing::Row("second", kNow));
    ASSERT_TRUE(testing::WaitUntil(gui, [&] { return sink.Tally().unconfirmed == 2; }))
        << gui.Everything();
    EXPECT_EQ(receiver.Requests().size(), 2u);
    EXPECT_EQ(sink.Tally().delivered, 0u);
    const std::string said = gui.Everything();
    EXPECT_NE(said.find("row first sent, verdict unknown (HTTP 200, "), std::string::npos) << said;
    EXPECT_NE(gui.LastNote().find("2 条已发出但结果不明（接收方答 HTTP 200，" + std::string(c.why)),
              std::string::npos)
        << gui.LastNote();
  }
}

}  // namespace
}  // namespace kestrova::push
