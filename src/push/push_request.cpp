#include "push/push_request.h"

#include <charconv>
#include <cstdint>

#include "push/signing.h"
#include "rows/row_log.h"
#include "text/code_page.h"
#include "text/time_convert.h"

namespace kestrova::push {
namespace {

using rows::Column;

std::string Utf8(const AnsiText& text) {
  return text::GbkToUtf8(text);
}

double UnixSecondsWithMilliseconds(std::chrono::system_clock::time_point at) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return static_cast<double>(ms) / 1000.0;
}

// At most `count` characters of a UTF-8 text, cut only between characters. Server酱 refuses
// titles longer than 32.
std::string FirstCharacters(const std::string& text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80 && characters++ == count) return text.substr(0, i);
  }
  return text;
}

std::string Dump(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string OriginOf(const Receiver& receiver, std::string_view origin) {
  return origin.empty() ? receiver.origin : std::string(origin);
}

std::string Moment(std::int64_t unixSeconds) {
  // A 24-hour clock: a 12-hour time without its half of the day means two moments.
  return Utf8(text::FormatUnixSeconds(unixSeconds, text::ClockStyle::TwentyFourHour));
}

// When the box can be grabbed: from the gift's cells, or from the box's own moments once its
// room has told them (--box-times), which is what a user racing for it wants to know.
std::string GrabText(const rows::RocketRow& row) {
  if (!row.boxOpens) return Utf8(row.Cell(Column::GrabEnds)) + " 前可抢";
  const std::string closes =
      row.boxCloses ? Moment(*row.boxCloses) : Utf8(row.Cell(Column::GrabEnds));
  return "礼包 " + Moment(*row.boxOpens) + " 开抢，" + closes + " 前可抢";
}

const std::string kJson = "Content-Type: application/json";

template <typename Unit>
std::int64_t Since1970(std::chrono::system_clock::time_point at) {
  return std::chrono::duration_cast<Unit>(at.time_since_epoch()).count();
}

// OneBot v11's send_group_msg on the bot's own HTTP API. auto_escape: the text is sent as it
// is, not read for CQ codes, so a giver's "[" or "&" shows as itself.
HttpRequest OneBotRequest(const Receiver& receiver, const rows::RocketRow& row) {
  HttpRequest request;
  request.url = receiver.origin + "/send_group_msg";
  request.headers = {kJson};
  if (!receiver.secret.empty()) {
    request.headers.push_back("Authorization: Bearer " + receiver.secret);
  }
  // A number, as the API takes it; ParseReceiver let only digits through.
  std::int64_t group = 0;
  std::from_chars(receiver.target.data(), receiver.target.data() + receiver.target.size(), group);
  request.body = Dump(nlohmann::ordered_json{
      {"group_id", group}, {"message", GroupText(row)}, {"auto_escape", true}});
  return request;
}

// The WeCom group robot, as text: its Markdown is not shown in WeChat, where many of a group's
// members read.
HttpRequest WeComRequest(const Receiver& receiver, const rows::RocketRow& row,
                         std::string_view origin) {
  HttpRequest request;
  request.url =
      OriginOf(receiver, origin) + "/cgi-bin/webhook/send?key=" + FormEncoded(receiver.secret);
  request.headers = {kJson};
  request.body =
      Dump(nlohmann::ordered_json{{"msgtype", "text"}, {"text", {{"content", GroupText(row)}}}});
  return request;
}

// The DingTalk robot; signed in the query when it has a secret, with the sending moment in
// milliseconds (DingTalk refuses a signature more than an hour off).
HttpRequest DingTalkRequest(const Receiver& receiver, const rows::RocketRow& row,
                            std::chrono::system_clock::time_point sentAt, std::string_view origin) {
  HttpRequest request;
  request.url =
      OriginOf(receiver, origin) + "/robot/send?access_token=" + FormEncoded(receiver.secret);
  if (!receiver.signingSecret.empty()) {
    const std::int64_t ms = Since1970<std::chrono::milliseconds>(sentAt);
    request.url += "&timestamp=" + std::to_string(ms) +
                   "&sign=" + FormEncoded(DingTalkSign(receiver.signingSecret, ms));
  }
  request.headers = {kJson};
  request.body =
      Dump(nlohmann::ordered_json{{"msgtype", "text"}, {"text", {{"content", GroupText(row)}}}});
  return request;
}

// The Feishu robot; signed in the body when it has a secret, with the moment in seconds.
HttpRequest FeishuRequest(const Receiver& receiver, const rows::RocketRow& row,
                          std::chrono::system_clock::time_point sentAt, std::string_view origin) {
  HttpRequest request;
  request.url = OriginOf(receiver, origin) + "/open-apis/bot/v2/hook/" + receiver.secret;
  request.headers = {kJson};
  nlohmann::ordered_json body;
  if (!receiver.signingSecret.empty()) {
    const std::int64_t seconds = Since1970<std::chrono::seconds>(sentAt);
    body["timestamp"] = std::to_string(seconds);
    body["sign"] = FeishuSign(receiver.signingSecret, seconds);
  }
  body["msg_type"] = "text";
  body["content"] = {{"text", GroupText(row)}};
  request.body = Dump(body);
  return request;
}

}  // namespace

nlohmann::ordered_json RowEvent(const rows::RocketRow& row,
                                std::chrono::system_clock::time_point sentAt) {
  nlohmann::ordered_json event = rows::RowJsonObject(row);
  event["event"] = "rocket";
  event["id"] = Utf8(row.id);
  event["sentAt"] = UnixSecondsWithMilliseconds(sentAt);
  return event;
}

PushTexts MakePushTexts(const rows::RocketRow& row) {
  PushTexts texts;
  texts.title = "礼包火箭：" + Utf8(row.Cell(Column::Gift)) + " ×" + Utf8(row.Cell(Column::Count));
  texts.message = Utf8(row.Cell(Column::Giver)) + " → " + Utf8(row.Cell(Column::Anchor)) +
                  "\n房间 " + Utf8(row.Cell(Column::Room)) + "，" +
                  Utf8(row.Cell(Column::GiftTime)) + " 赠送，" + GrabText(row);
  if (row.value) texts.message += "，价值 " + std::to_string(*row.value) + " 鱼翅";
  const AnsiText& room = row.Cell(Column::Room);
  if (const std::optional<AnsiText> page = room.empty() ? std::nullopt : rows::RoomPageUrl(room)) {
    texts.link = Utf8(*page);
  }
  return texts;
}

std::string GroupText(const rows::RocketRow& row) {
  const PushTexts texts = MakePushTexts(row);
  std::string text = texts.title + "\n" + texts.message;
  if (!texts.link.empty()) text += "\n" + texts.link;
  return text;
}

std::string FormEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

HttpRequest BuildRequest(const Receiver& receiver, const rows::RocketRow& row,
                         std::chrono::system_clock::time_point sentAt, std::string_view origin) {
  HttpRequest request;
  const std::string json = "Content-Type: application/json";
  switch (receiver.kind) {
    case ReceiverKind::Json:
      request.url = receiver.url;
      request.headers = {json};
      request.body = rows::JsonLine(RowEvent(row, sentAt));
      return request;
    case ReceiverKind::Ntfy: {
      // ntfy's JSON publishing: a POST of the whole message to the server's root, the topic in
      // the body; priority 4 is "high" (a longer vibration, a pop-over).
      const PushTexts texts = MakePushTexts(row);
      nlohmann::ordered_json body{{"topic", receiver.target},
                                  {"title", texts.title},
                                  {"message", texts.message},
                                  {"priority", 4},
                                  {"tags", {"rocket"}}};
      if (!texts.link.empty()) body["click"] = texts.link;
      request.url = OriginOf(receiver, origin) + "/";
      request.headers = {json};
      if (!receiver.secret.empty()) {
        request.headers.push_back("Authorization: Bearer " + receiver.secret);
      }
      request.body = Dump(body);
      return request;
    }
    case ReceiverKind::Bark: {
      // Bark's push API: the device key in the body, so that it stays out of the address.
      // "timeSensitive" breaks through a focus mode, which is what a box that closes in two
      // minutes is.
      const PushTexts texts = MakePushTexts(row);
      nlohmann::ordered_json body{{"device_key", receiver.secret},
                                  {"title", texts.title},
                                  {"body", texts.message},
                                  {"group", "kestrova"},
                                  {"level", "timeSensitive"}};
      if (!texts.link.empty()) body["url"] = texts.link;
      request.url = OriginOf(receiver, origin) + "/push";
      request.headers = {"Content-Type: application/json; charset=utf-8"};
      request.body = Dump(body);
      return request;
    }
    case ReceiverKind::ServerChan: {
      // The SendKey is part of the address: SendKey.send on Server酱 Turbo, send/SendKey.send on
      // the per-user hosts of the newer keys. The description (desp) is Markdown.
      const PushTexts texts = MakePushTexts(row);
      std::string desp = texts.message;
      for (std::size_t at = desp.find('\n'); at != std::string::npos; at = desp.find('\n', at)) {
        desp.replace(at, 1, "\n\n");
        at += 2;
      }
      if (!texts.link.empty()) desp += "\n\n[打开房间](" + texts.link + ")";
      const bool perUserHost = receiver.origin.find(".push.ft07.com") != std::string::npos;
      request.url =
          OriginOf(receiver, origin) + (perUserHost ? "/send/" : "/") + receiver.secret + ".send";
      request.headers = {"Content-Type: application/x-www-form-urlencoded"};
      request.body =
          "title=" + FormEncoded(FirstCharacters(texts.title, 32)) + "&desp=" + FormEncoded(desp);
      return request;
    }
    case ReceiverKind::Telegram: {
      request.url = OriginOf(receiver, origin) + "/bot" + receiver.secret + "/sendMessage";
      request.headers = {json};
      request.body =
          Dump(nlohmann::ordered_json{{"chat_id", receiver.target}, {"text", GroupText(row)}});
      return request;
    }
    case ReceiverKind::OneBot:
      // The bot's own address is where tests receive it too: there is no service to stand in for.
      return OneBotRequest(receiver, row);
    case ReceiverKind::WeCom:
      return WeComRequest(receiver, row, origin);
    case ReceiverKind::DingTalk:
      return DingTalkRequest(receiver, row, sentAt, origin);
    case ReceiverKind::Feishu:
      return FeishuRequest(receiver, row, sentAt, origin);
  }
  return request;
}

}  // namespace kestrova::push
