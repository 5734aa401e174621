#pragma once

#include <optional>
#include <string_view>

#include "ports/ports.h"
#include "ports/types.h"
#include "recognition/body_search.h"
#include "recognition/broadcast.h"
#include "text/regex_object.h"

// The inside of broadcast recognition, for the code that holds it to account and nothing else.
// The program enters recognition by frames only (broadcast.h); the tests and the fuzz oracle also
// take the roads one at a time over bare bodies, so that the road over the raw UTF-8 text can be
// compared with the described one through the 936 text. Declared here, rather than
// copied into the test-support library, so that what they compare is the very code the program
// runs. Keeps nothing between calls; safe on any thread.
namespace kestrova::recognition {

// The broadcast pattern as the engine is given it, built from the table of keys that the hand
// matcher walks too, so that a key is named in one place. It differs from the described pattern
// in two ways: values are taken as any characters ("[\s\S]"), since a value may hold a line
// break that "." would not cross, and the time after `drid` is optional, so that a rocket whose
// body carries no ten-digit run still gives its five texts and takes the arrival time.
extern const std::string_view kBroadcastPattern;
inline constexpr text::MatchOptions kBroadcastMatchOptions{
    text::LetterCase::Ignore, text::LineAnchors::AtTextEnds, text::MatchScope::All,
    text::QuoteToken::Expand};

// What the full path made of a body.
enum class Judgement {
  NoGiftBoxRocket,  // the filters ("type@=spbc/", a first `gb` of "1") did not pass it
  PatternMissed,    // they did, but the broadcast pattern did not match: a record of no texts
  Recognized,       // a broadcast
};

// The full path over one body, without the raw-byte test: the road over the raw UTF-8 text
// wherever it gives what the described road gives, else the described road. `broadcast`, empty
// on entry, is filled only for Judgement::Recognized: the caller keeps it where it will be used,
// so that its eleven texts are never moved on the way.
Judgement RecognizeBodyText(std::string_view body, const ports::Clock& clock, Broadcast& broadcast);

// The described road, fields first, over a body converted to 936 as a whole with its percent
// escapes still in it: the type marker, the first gb and the keyed items found with the
// double-byte text routines and the pattern through RegexObject; then each value decoded on its
// own, read back to the UTF-8 it came as and put through PercentDecode with the conversion to
// 936 (a value without "%" is taken as it stands), and "@S" and "@A" undone. A gb value counts
// as "1" decoded, and a bid's time is read from its decoded value.
Judgement RecognizeGbkText(const AnsiText& gbk, const ports::Clock& clock, Broadcast& broadcast);

// The record RecognizeBroadcast gives for a judgement: none where the body did not pass the
// filters, no texts where the pattern did not match, else the broadcast's six texts, moved out.
std::optional<RocketRecord> RecordOf(Judgement judgement, Broadcast& broadcast);

// The raw-byte test's verdict on a body that `scan` read.
bool PassesRawTest(const RawScan& scan);

}  // namespace kestrova::recognition
