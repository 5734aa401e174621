#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ports/types.h"
#include "text/time_convert.h"

// The row a gift-box rocket becomes: the eight cells of 超级列表框1 and the moment they stand
// for. Pure values; every output of a row (the list, the alerts, the row log) reads them.
namespace kestrova::rows {

// A room's page is this followed by the room number.
inline constexpr std::string_view RoomPagePrefix{"https://www.douyu.com/"};

// The list's columns, left to right: 礼包, 赠送者, 被赠送的主播, 礼物名称, 数量, 赠送时间,
// 抢领结束时间, 房间ID. The room column is never shown; it carries the room for the double-click.
enum class Column { GiftBox, Giver, Anchor, Gift, Count, GiftTime, GrabEnds, Room };
inline constexpr int kColumnCount = 8;

// How long a gift box can be grabbed after the gift.
inline constexpr std::int64_t kGrabWindowSeconds = 120;

using RowCells = std::array<AnsiText, kColumnCount>;

struct RocketRow {
  RowCells cells;
  // The gift's moment in Unix seconds, as recognition read it from the time text; nothing when
  // the text stands for no moment the list can show.
  std::optional<std::int64_t> giftSeconds;
  // False when the broadcast carried no time and the arrival time stands in for it.
  bool timeOfItsOwn = true;
  // When the frame reached the rows.
  std::chrono::system_clock::time_point receivedAt;
  // The broadcast's items that outputs filter and key on (see Broadcast): 936, unescaped, empty
  // when the body has none.
  AnsiText giftId;    // gfid
  AnsiText category;  // cl2
  AnsiText bid;
  AnsiText es;
  AnsiText gs;
  AnsiText giverId;  // sid

  // The rocket's name among rows, the same whichever link brought it, after a restart and on a
  // follower: its bid when it has one, else a hash of its body (RocketRows sets it).
  AnsiText id;
  // The link (0-based) whose frame became the row; rows taken from elsewhere keep 0.
  int link = 0;
  // What the gift is worth in 鱼翅, when the gift table knows its kind.
  std::optional<std::int64_t> value;
  // Whether the row alerts (sound, auto-open, notification, push). The alert filters decide;
  // every row is listed and kept either way. Without filters every gift-box row alerts.
  bool alert = true;
  // The row is not news: it reached us again rather than as it happened, restored from the
  // history at start or caught up from a hub's backlog (on connecting, or on reconnecting).
  // Such a row is listed, kept and shown with its grab window like any other, but no alert goes
  // off for it, whatever `alert` says: no sound, no page, no desktop notification or reminder,
  // no cue at its box's moment. Only rows that arrive live alert (see AlertsLive). Whoever
  // replays a row sets this; the judge and the road leave it as it is.
  bool replayed = false;
  // The box's own moments in Unix seconds, once its room has told them: it can be grabbed from
  // boxOpens until boxCloses. Until then the grab window is the gift's moment plus 120 s.
  std::optional<std::int64_t> boxOpens;
  std::optional<std::int64_t> boxCloses;

  const AnsiText& Cell(Column column) const { return cells[static_cast<std::size_t>(column)]; }
};

// The moment the row's grab window ends, in Unix seconds: the box's own closing moment once it is
// known, else the gift's moment plus kGrabWindowSeconds. Nothing when neither is known, or the
// gift's moment is too far out to add the window to, which stands for nothing a user could still
// grab. Every output that needs the end asks here.
std::optional<std::int64_t> GrabEnds(const RocketRow& row);
// The end as the row log's grabEnds number tells it, and the end cell until the box's own close
// is known (the cell then shows that close): always the gift's moment plus kGrabWindowSeconds.
std::optional<std::int64_t> GiftGrabEnds(const RocketRow& row);
// The moment the box can first be grabbed: its own opening moment once known, else the gift's
// moment.
std::optional<std::int64_t> GrabOpens(const RocketRow& row);

// Whether the row's alerts go off: the filters let it alert and it arrived live. Every output
// that alerts (sound, page, notification, reminder) asks here rather than reading `alert` alone.
inline bool AlertsLive(const RocketRow& row) {
  return row.alert && !row.replayed;
}

// The page to open for a room text: the prefix and the room when the room is all decimal
// digits, the bare prefix when it is empty, and nothing for anything else the server sent.
std::optional<AnsiText> RoomPageUrl(const AnsiText& room);

}  // namespace kestrova::rows
