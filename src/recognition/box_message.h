#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ports/types.h"

// What a rocket's room says of its gift box. A box does not open with the gift: the room tells
// its viewers when it opens and when it goes (tsboxb), and who grabbed what from it (tsgs). Pure
// functions over a frame's body; safe on any thread.
namespace kestrova::recognition {

// type@=tsboxb: a gift box in the room. Texts are code page 936 with every escape undone.
struct BoxMessage {
  AnsiText room;     // rid
  AnsiText boxId;    // rpid, the box's own number; empty when absent
  AnsiText giverId;  // sid, the giver's user id; empty when absent
  AnsiText giver;    // snk, the giver's nickname
  // tm, when the box was made (the gift's moment); absent when the message has none.
  std::optional<std::int64_t> created;
  std::int64_t opens = 0;   // ot, Unix seconds
  std::int64_t closes = 0;  // dt, Unix seconds; never before opens

  bool operator==(const BoxMessage&) const = default;
};

// type@=tslist: the boxes a room has now, as a late joiner learns them. Each item is a box
// message of its own nested in the list's value (its "/" and "@" escaped once more for each
// level), with at least rpid and ot. An item without dt is taken to stay open for
// kListedBoxOpenSeconds.
struct BoxList {
  AnsiText room;  // rid
  std::vector<BoxMessage> boxes;

  bool operator==(const BoxList&) const = default;
};
// How long a listed box without its own closing moment is taken to stay open: the two minutes of
// the described grab window.
inline constexpr std::int64_t kListedBoxOpenSeconds = 120;
// The most items a list is read for; a room has a handful of boxes at a time.
inline constexpr std::size_t kMaxListedBoxes = 32;

// type@=tsgs: a viewer grabbed from a box in the room.
struct GrabMessage {
  AnsiText room;     // rid
  AnsiText giverId;  // sid, whose box it was
  AnsiText giver;    // snk
  AnsiText grabber;  // dnk
  AnsiText silver;   // what the grab brought, as the room says it

  bool operator==(const GrabMessage&) const = default;
};

// The message a body holds, or nothing for any other body and for a box message without the
// two moments, with a moment that is not a plain number of seconds, or with one that closes
// before it opens. The items are found on the raw text first and each value decoded after
// (percent escapes, then @S and @A, then UTF-8 to 936), so that a decoded character can never
// make or move an item.
std::optional<BoxMessage> ReadBoxMessage(std::string_view body);
std::optional<GrabMessage> ReadGrabMessage(std::string_view body);
// The list a tslist body holds, items without rpid or a plain ot left out; nothing for any other
// body. The room of each box is the list's.
std::optional<BoxList> ReadBoxList(std::string_view body);

}  // namespace kestrova::recognition
