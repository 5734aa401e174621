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

}  // namespace
}  // namespace kestrova::push
