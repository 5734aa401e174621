#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "ports/types.h"
#include "rows/rocket_row.h"

// A row as the hub's stream carries it, and back: the row log's JSON object (RowJsonObject) with
// the broadcast's items a follower's own filters read (giftId, category, giverId, bid, es, gs)
// and the gift's moment even when it was not the broadcast's own (giftSeconds). Pure values.
namespace kestrova::hub {

// The event's data: the object on one line, written as every output writes one (JsonLine),
// without its line break.
std::string HubRowLine(const rows::RocketRow& row);

// The row a follower rebuilds from an event's data: the cells as the hub showed them (the gift
// box mark its own), the moments, the items, the id. Nothing for data that is not such an
// object or has no id. `now` stands in for a missing arrival moment.
std::optional<rows::RocketRow> RowFromHub(std::string_view json,
                                          std::chrono::system_clock::time_point now);

// The id and box moments of an update's data; nothing unless both moments are there.
struct BoxTimes {
  AnsiText id;
  std::int64_t opens = 0;
  std::int64_t closes = 0;
};
std::optional<BoxTimes> BoxTimesFromHub(std::string_view json);

// The `hub` event that opens every stream: the hub's moment as the stream began, {"nowMs": N}.
// Every row the hub received before it is one the stream gives to catch up (the rows still open
// for a new client, what was missed for one that reconnects), not news. Nothing when the event
// says no such moment.
std::optional<std::chrono::system_clock::time_point> StreamMomentFromHub(std::string_view json);
// The data of that event.
std::string StreamMomentJson(std::chrono::system_clock::time_point now);

// The rows a follower has taken lately, each known by its id and its gift's moment, so that a
// row the hub gives again (what a reconnecting client may have missed, or what a restarted hub
// lists again) is listed once, while a later row that happens to carry an earlier one's id is
// not lost. Each row is kept as a 64-bit digest: the memory is its count times a few words,
// whatever the ids a hub sends. The last `capacity` rows are remembered. Single-threaded.
class RecentRows {
 public:
  explicit RecentRows(std::size_t capacity) : m_capacity(std::max<std::size_t>(capacity, 1)) {}
  // True when the row is new, which it then remembers.
  bool Insert(const rows::RocketRow& row);

 private:
  std::size_t m_capacity;
  std::deque<std::uint64_t> m_order;
  std::unordered_set<std::uint64_t> m_known;
};

}  // namespace kestrova::hub
