#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "barrage/frame_splitter.h"
#include "ports/ports.h"
#include "ports/types.h"
#include "recognition/gift_time.h"

// Broadcast recognition: whether a frame of the barrage stream is a platform-wide rocket
// broadcast that carries a gift box, and what it says. Keeps nothing between calls; safe on any
// thread.
namespace kestrova::recognition {

// A recognised gift-box rocket broadcast. Every item is found on the body as it came, and only
// then is its value decoded: "%XY" escapes undone (the UTF-8 they give converted to code page
// 936), then the protocol's own (@S is "/", @A is "@"). So a decoded "/" stays inside its value
// and never makes or moves an item.
struct Broadcast {
  AnsiText giver;   // sn
  AnsiText anchor;  // dn
  AnsiText gift;    // gn
  AnsiText count;   // gc
  AnsiText room;    // drid
  // The time text the list's time cell formats: the ten digits inside the `bid` item when there
  // is one, else the first ten-digit run after the `drid` item, else the arrival time in Unix
  // seconds: a gift-box rocket is never dropped for lack of a time.
  AnsiText giftTime;
  // False when the arrival time stands in for a time the broadcast did not carry.
  bool timeOfItsOwn = true;
  // giftTime read once, here: ten characters are seconds, any other text of up to eighteen
  // decimal digits milliseconds (as the time cell reads it), anything else no moment. The row's
  // cells and its moment are made from this reading, never from the text again.
  GiftTimeText giftTimeRead;
  // The moment giftTime stands for, in Unix seconds; nothing for a text that stands for none.
  std::optional<std::int64_t> giftSeconds;
  // Items the outputs key and filter on, each the value of its first item after the type marker,
  // empty when the body has none.
  AnsiText giftId;    // gfid
  AnsiText category;  // cl2
  AnsiText bid;       // the whole bid value, time and all
  AnsiText es;
  AnsiText gs;
  AnsiText giverId;  // sid: the giver's user id, which the room's box messages name too

  bool operator==(const Broadcast&) const = default;
};

// The six texts captured from a gift-box rocket broadcast, code page 936, in this order:
// giver (sn), anchor (dn), gift name (gn), count (gc), room (drid), ten-digit gift time.
// A broadcast that passes the filters but not the pattern gives no texts.
using RocketRecord = std::vector<AnsiText>;

inline constexpr std::size_t kRocketTexts = 6;

// Judges one whole frame (12-byte header, body, zero byte): the broadcast, or nothing for a
// frame that is no gift-box rocket or that the broadcast pattern does not match. `clock`
// supplies the arrival time for a broadcast that carries no time of its own. `pass`, when
// ReadRocketBody made it while the splitter cut this frame, spares the raw-byte test a second
// read of the body.
std::optional<Broadcast> RecognizeRocket(std::span<const std::uint8_t> frame,
                                         const ports::Clock& clock,
                                         const barrage::BodyPass& pass = {});

// The same judgement as the six texts of a RocketRecord, from the same work: no record for a
// frame that is no gift-box rocket, a record of no texts for one that passes the filters but not
// the pattern.
std::optional<RocketRecord> RecognizeBroadcast(std::span<const std::uint8_t> frame,
                                               const ports::Clock& clock,
                                               const barrage::BodyPass& pass = {});

// The raw-byte test as the splitter's body reader (barrage::FrameSplitter): the splitter's search
// for a zero byte and the test become one pass over each body, and the frame's consumers hand
// the pass on to RecognizeRocket, RecognizeBroadcast or RocketCandidateBody.
barrage::BodyPass ReadRocketBody(std::span<const std::uint8_t> body);

// The frame's body (from byte 13 up to the first zero byte, without the frame's last byte) when
// the raw-byte test passes it, else nullopt. The test is false only for a body that the full
// path would certainly reject: one in which "type@=spbc/" does not stand as raw bytes, letters in
// any case (an escape cannot make it). The body's end and the test take one pass over the bytes,
// and none when ReadRocketBody made `pass` for this frame.
std::optional<std::string_view> RocketCandidateBody(std::span<const std::uint8_t> frame,
                                                    const barrage::BodyPass& pass = {});

}  // namespace kestrova::recognition
