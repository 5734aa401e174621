#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "push/receiver.h"
#include "rows/rocket_row.h"

// What a pushed row looks like on the wire. Pure functions of the row, the receiver and the
// moment of sending; the sinks only deliver what these make.
namespace kestrova::push {

// The row as an event, for webhooks and MQTT alike: the JSON row (rows::RowJsonObject) with
// "event": "rocket", "id" (the row's id: its bid, else a hash of its body) and "sentAt" (Unix
// seconds with milliseconds). Receivers that see a row twice (a retry whose answer was lost)
// know it by its id.
nlohmann::ordered_json RowEvent(const rows::RocketRow& row,
                                std::chrono::system_clock::time_point sentAt);

// The words of a phone notification: a title, a message of a line or two, and the room's page
// to open (empty when the room is not a plain number). UTF-8.
struct PushTexts {
  std::string title;
  std::string message;
  std::string link;
};
PushTexts MakePushTexts(const rows::RocketRow& row);

// The same words as one plain text for a chat (Telegram, the group bots): the title, the
// message and the room's page, a line each.
std::string GroupText(const rows::RocketRow& row);

// One POST. The URL and the headers hold the receiver's secrets.
struct HttpRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
};

// The request for one row: the service's own request shape, or the row's event as JSON for a
// plain address. `origin`, when not empty, stands in for a service's own origin
// ("http://127.0.0.1:PORT"), so that tests can receive what the service would.
HttpRequest BuildRequest(const Receiver& receiver, const rows::RocketRow& row,
                         std::chrono::system_clock::time_point sentAt,
                         std::string_view origin = {});

// application/x-www-form-urlencoded: every byte but letters, digits and "-._~" as %XX.
std::string FormEncoded(std::string_view text);

}  // namespace kestrova::push
