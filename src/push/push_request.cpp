#include "push/push_request.h"

#include <cstdint>

#include "rows/row_log.h"
#include "text/code_page.h"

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
                  Utf8(row.Cell(Column::GiftTime)) + " 赠送，" + Utf8(row.Cell(Column::GrabEnds)) +
                  " 前可抢";
  if (row.value) texts.message += "，价值 " + std::to_string(*row.value) + " 鱼翅";
  const AnsiText& room = row.Cell(Column::Room);
  if (const std::optional<AnsiText> page = room.empty() ? std::nullopt : rows::RoomPageUrl(room)) {
    texts.link = Utf8(*page);
  }
  return texts;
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
      const PushTexts texts = MakePushTexts(row);
      std::string text = texts.title + "\n" + texts.message;
      if (!texts.link.empty()) text += "\n" + texts.link;
      request.url = OriginOf(receiver, origin) + "/bot" + receiver.secret + "/sendMessage";
      request.headers = {json};
      request.body = Dump(nlohmann::ordered_json{{"chat_id", receiver.target}, {"text", text}});
      return request;
    }
  }
  return request;
}

}  // namespace kestrova::push
