#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "barrage/frame_splitter.h"
#include "ports/ports.h"
#include "ports/types.h"
#include "text/regex_object.h"

namespace kestrova::rockets {

// The six texts captured from a gift-box rocket broadcast, code page 936, in this order:
// giver (sn), anchor (dn), gift name (gn), count (gc), room (drid), ten-digit gift time.
// A broadcast that passes the filters but not the pattern gives fewer texts.
using RocketRecord = std::vector<AnsiText>;

inline constexpr std::size_t kRocketTexts = 6;

// The six items of a rocket broadcast. The time after `drid` is optional here so that a rocket
// whose body carries no ten-digit run still yields its five texts; it gets the arrival time.
// Values may hold a line break, which "." would not cross, so they are taken as any characters
// up to the next key.
inline constexpr const char* kBroadcastPattern =
    "type@=spbc/sn@=([\\s\\S]*?)/dn@=([\\s\\S]*?)/gn@=([\\s\\S]*?)/gc@=([\\s\\S]*?)"
    "/drid@=([\\s\\S]*?)/(?:[\\s\\S]*?(\\d{10}))?";
inline constexpr text::MatchOptions kBroadcastMatchOptions{
    text::LetterCase::Ignore, text::LineAnchors::AtTextEnds, text::MatchScope::All,
    text::QuoteToken::Expand};

// Judges one whole frame (12-byte header, body, zero byte). `clock` supplies the arrival time
// for a broadcast that carries no time of its own.
// The time of the gift is the ten digits inside the `bid` item when there is one, else the first
// ten-digit run after the `drid` item, else the arrival time from `clock` in Unix seconds: a
// gift-box rocket is never dropped for lack of a time. Texts 1 to 5 are unescaped (@S is "/",
// @A is "@"). Keeps nothing between calls; safe on any thread. `pass`, when ReadRocketBody made
// it while the splitter cut this frame, spares the raw-byte test a second read of the body.
std::optional<RocketRecord> RecognizeBroadcast(std::span<const std::uint8_t> frame,
                                               const ports::Clock& clock,
                                               const barrage::BodyPass& pass = {});

// A recognised gift-box rocket, and whether its time is its own or the arrival time that
// stands in for a missing one.
struct Recognized {
  RocketRecord record;
  bool timeOfItsOwn = true;
};

// RecognizeBroadcast, telling also where the time came from.
std::optional<Recognized> RecognizeRocket(std::span<const std::uint8_t> frame,
                                          const ports::Clock& clock,
                                          const barrage::BodyPass& pass = {});

// The raw-byte test as the splitter's body reader (barrage::FrameSplitter): the splitter's search
// for a zero byte and the test become one pass over each body, and the frame's consumers hand
// the pass on to RecognizeBroadcast, RecognizeRocket or RocketCandidateBody.
barrage::BodyPass ReadRocketBody(std::span<const std::uint8_t> body);

// The body of a frame: from byte 13 up to the first zero byte, without the frame's last byte.
std::string_view FrameBody(std::span<const std::uint8_t> frame);

// The raw-byte test RecognizeBroadcast runs first. False only for a body that the full path
// would certainly reject: one with no "%" escape and no "spbc" in any letter case.
bool MightBeRocketBody(std::string_view body);

// FrameBody(frame) when MightBeRocketBody would pass it, else nullopt: the body's end and the
// raw-byte test in one pass over the bytes, where the two take a pass each, and none when
// ReadRocketBody made `pass` for this frame.
std::optional<std::string_view> RocketCandidateBody(std::span<const std::uint8_t> frame,
                                                    const barrage::BodyPass& pass = {});

// The full path over one body, without the raw-byte test.
std::optional<RocketRecord> RecognizeBody(std::string_view body, const ports::Clock& clock);

// The full path by the described road alone: the decoded body converted to code page 936 as a
// whole and searched with the double-byte text routines and RegexObject. RecognizeBody and
// RecognizeRocket take a shorter road over the UTF-8 text wherever it gives the same result,
// and this one stays as the yardstick that the tests and the fuzz oracle hold them to.
std::optional<Recognized> RecognizeBodyThroughGbk(std::string_view body, const ports::Clock& clock);

}  // namespace kestrova::rockets
