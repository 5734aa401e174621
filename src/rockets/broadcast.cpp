#include "rockets/broadcast.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string>

#include "barrage/frame_codec.h"
#include "rockets/body_search.h"
#include "text/regex_object.h"
#include "text/text.h"

namespace kestrova::rockets {
namespace {

constexpr std::size_t kTimeText = 5;  // index of the gift time in the record

constexpr std::string_view kTypeMarker = "type@=spbc/";
constexpr std::string_view kGiftBoxKey = "/gb@=";
constexpr std::string_view kBidKey = "/bid@=";

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The protocol escapes "/" as "@S" and "@" as "@A" inside values; "@S" goes first so that an
// escaped "@" followed by "S" (written "@AS") stays "@S". Values are short: a plain loop looks
// for "@" faster than a call would.
void Unescape(AnsiText& value) {
  if (std::find(value.begin(), value.end(), '@') == value.end()) return;
  value = text::ReplaceAll(text::ReplaceAll(value, "@S", "/"), "@A", "@");
}

// The ten digits of the first `bid` item shaped <digits>_<ten digits>_<digits> at or after
// byte offset `from`, where findKey(offset) gives the offset of the next "/bid@=" at or after
// `offset` (npos when there is none); empty when there is none. The item's value runs to the
// next "/" byte: no double-byte character of 936 or its four-byte forms holds that byte, nor does
// UTF-8, so this is also the next "/" character.
template <typename FindKey>
AnsiText BidTime(std::string_view decoded, std::size_t from, FindKey findKey) {
  std::size_t at = findKey(from);
  while (at != std::string_view::npos) {
    const std::size_t begin = at + kBidKey.size();
    std::size_t end = decoded.find('/', begin);
    if (end == std::string_view::npos) end = decoded.size();
    const std::string_view value = decoded.substr(begin, end - begin);
    const auto underscore = [value](std::size_t from) -> std::size_t {
      const auto* const found =
          std::find(value.begin() + static_cast<std::ptrdiff_t>(from), value.end(), '_');
      return found == value.end() ? std::string_view::npos
                                  : static_cast<std::size_t>(found - value.begin());
    };
    const std::size_t first = underscore(0);
    const std::size_t second =
        first == std::string_view::npos ? std::string_view::npos : underscore(first + 1);
    const auto allDigits = [](std::string_view part) {
      return !part.empty() && std::ranges::all_of(part, IsDigit);
    };
    if (second != std::string_view::npos && second - first - 1 == 10 &&
        allDigits(value.substr(0, first)) && allDigits(value.substr(first + 1, 10)) &&
        allDigits(value.substr(second + 1))) {
      return AnsiText(value.substr(first + 1, 10));
    }
    at = findKey(begin);
  }
  return {};
}

AnsiText ArrivalTime(const ports::Clock& clock) {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(clock.Now()).time_since_epoch().count();
  return std::to_string(seconds);
}

// Texts 1 to 5 unescaped, and the time: from `bid` when the body has one, else the sixth
// group, else the arrival time.
Recognized Finish(RocketRecord record, AnsiText bid, const ports::Clock& clock) {
  for (std::size_t i = 0; i < kTimeText; ++i) Unescape(record[i]);
  // Other ten-digit runs (a negative rid or ifs) may stand between drid and bid, so the time
  // inside bid wins when the body has one.
  bool ownTime = true;
  if (!bid.empty()) {
    record[kTimeText] = std::move(bid);
  } else if (record[kTimeText].empty()) {
    record[kTimeText] = ArrivalTime(clock);
    ownTime = false;
  }
  return Recognized{.record = std::move(record), .timeOfItsOwn = ownTime};
}

// --- The described road, over the 936 text -------------------------------------------------

// The filters with the double-byte text routines, the pattern through RegexObject.
std::optional<Recognized> RecognizeGbk(const AnsiText& decoded, const ports::Clock& clock) {
  const int typeAt = text::FindText(decoded, AnsiText(kTypeMarker), 1, text::Case::Insensitive);
  if (typeAt == -1) return std::nullopt;
  if (text::TextBetween(decoded, AnsiText(kGiftBoxKey), "/", 0, text::Case::Sensitive) != "1")
    return std::nullopt;

  text::RegexObject regex;
  regex.Match(kBroadcastPattern, decoded, kBroadcastMatchOptions);
  RocketRecord record;
  // The number of groups comes from the first match and the texts from the last; a frame body
  // holds one broadcast, so both are the same match.
  const std::int32_t groups = regex.SubMatchCount();
  for (std::int32_t g = 1; g <= groups; ++g) {
    record.push_back(regex.SubMatchText(regex.MatchCount(), g));
  }
  regex.Destroy();
  if (record.size() < kRocketTexts) return Recognized{.record = std::move(record)};

  const auto findKey = [&decoded](std::size_t from) -> std::size_t {
    const int p = text::FindText(decoded, AnsiText(kBidKey), static_cast<int>(from) + 1);
    return p == -1 ? std::string_view::npos : static_cast<std::size_t>(p - 1);
  };
  AnsiText bid = BidTime(decoded, static_cast<std::size_t>(typeAt - 1), findKey);
  return Finish(std::move(record), std::move(bid), clock);
}

// --- The road over the UTF-8 text ----------------------------------------------------------

constexpr Marker kTypeMarkerAnyCase{kTypeMarker, text::Case::Insensitive};
constexpr Marker kGiftBoxKeyMarker{kGiftBoxKey, text::Case::Sensitive};
constexpr Marker kGiftBoxOneMarker{"/gb@=1/", text::Case::Sensitive};
constexpr Marker kBidKeyMarker{kBidKey, text::Case::Sensitive};

// The six groups of the last match of the broadcast pattern, as byte spans; nullopt for a group
// that took part in no match.
using BroadcastGroups = std::array<std::optional<text::LastMatchFinder::Span>, kRocketTexts>;

enum class HandMatch { Found, NotFound, Unsure };

// The broadcast pattern matched without the engine, over UTF-8 text, with the engine's results:
// the engine costs more than all the rest of a broadcast's road, and the pattern is simple
// enough to follow by hand where it succeeds. Its keys are plain text between lazy runs of any
// characters, so at a start the engine takes for each group the text up to the first following
// occurrence of the next key: if the rest cannot match from there it cannot from any later place
// either. The optional tail takes the first run of ten ASCII digits after the "/" that ends
// drid, or nothing. All matches are found from left to right, each search starting where the
// last match ended, and the last one counts.
//
// Where a start matches "type@=spbc/sn@=" but a later key is missing, the engine would backtrack
// through every combination of the keys before it gives up, and may stop at its match limit
// instead, which changes the result; that, texts long enough to come near the limit at all, and
// the one character that the caseless engine takes for an ASCII letter of the pattern (U+017F,
// long s, for "s") are left to the engine: Unsure. `typeAt` is where "type@=spbc/" stands first
// in any letter case.
HandMatch MatchBroadcastByHand(std::string_view text, std::size_t typeAt, BroadcastGroups& groups) {
  constexpr std::size_t kLongestText = std::size_t{16} * 1024;
  constexpr std::string_view kLongS = "\xC5\xBF";
  constexpr Marker kStart{"type@=spbc/sn@=", text::Case::Insensitive};
  constexpr std::array<Marker, 4> kKeys = {
      Marker{"/dn@=", text::Case::Insensitive}, Marker{"/gn@=", text::Case::Insensitive},
      Marker{"/gc@=", text::Case::Insensitive}, Marker{"/drid@=", text::Case::Insensitive}};
  constexpr std::size_t kTimeDigits = 10;
  if (text.size() > kLongestText || text.find(kLongS) != std::string_view::npos) {
    return HandMatch::Unsure;
  }
  bool found = false;
  // No match can begin before the first "type@=spbc/", and the first usually begins there.
  std::size_t from = typeAt;
  for (;;) {
    const std::size_t start = from + kStart.size() <= text.size() && kStart.At(text, from)
                                  ? from
                                  : kStart.Find(text, from);
    if (start == std::string_view::npos) break;
    BroadcastGroups match;
    std::size_t begin = start + kStart.size();
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      const std::size_t key = kKeys[k].Find(text, begin);
      if (key == std::string_view::npos) return HandMatch::Unsure;
      match[k] = text::LastMatchFinder::Span{begin, key};
      begin = key + kKeys[k].size();
    }
    const std::size_t slash = text.find('/', begin);
    if (slash == std::string_view::npos) return HandMatch::Unsure;
    match[4] = text::LastMatchFinder::Span{begin, slash};
    std::size_t end = slash + 1;
    if (const std::size_t digits = FindDigitRun(text, slash + 1, kTimeDigits);
        digits != std::string_view::npos) {
      match[5] = text::LastMatchFinder::Span{digits, digits + kTimeDigits};
      end = digits + kTimeDigits;
    }
    groups = match;
    found = true;
    from = end;
  }
  return found ? HandMatch::Found : HandMatch::NotFound;
}

// What the first "/gb@=" of a decoded body says.
enum class GiftBox { None, One, Other };

GiftBox FirstGiftBox(std::string_view text) {
  const std::size_t key = kGiftBoxKeyMarker.Find(text);
  if (key == std::string_view::npos) return GiftBox::None;
  const std::size_t from = key + kGiftBoxKey.size();
  const std::size_t to = text.find('/', from);
  return to != std::string_view::npos && to - from == 1 && text[from] == '1' ? GiftBox::One
                                                                             : GiftBox::Other;
}

// The road over the UTF-8 text of a body whose characters all come back unchanged from 936 and
// keep the double-byte routines on whole characters (text::KeepsCharactersThroughGbk). There
// every ASCII character stands in the UTF-8 text where it stands in the 936 text, among the same
// characters, and no other byte of either reads as ASCII to a search that keeps to whole
// characters; a plain byte search of the UTF-8 text therefore finds what FindText finds in the
// 936 text, and the engine, which sees UTF-8 in both, matches the same text. Only the captured
// texts are converted to 936, once each. The filters have passed; `typeAt` is where
// "type@=spbc/" stands first.
std::optional<Recognized> RecognizeUtf8(std::string_view decoded, std::size_t typeAt,
                                        const ports::Clock& clock) {
  BroadcastGroups groups;
  const HandMatch byHand = MatchBroadcastByHand(decoded, typeAt, groups);
  if (byHand == HandMatch::NotFound) return Recognized{};
  if (byHand == HandMatch::Unsure) {
    thread_local text::LastMatchFinder finder(kBroadcastPattern, kBroadcastMatchOptions);
    if (!finder.Find(decoded)) return Recognized{};
    // The pattern has its six groups, so a match gives a whole record.
    for (std::size_t g = 0; g < kRocketTexts; ++g) {
      groups[g] = finder.Group(static_cast<std::int32_t>(g + 1));
    }
  }
  RocketRecord record(kRocketTexts);
  // Converted on the stack where the text is short, as names are, and then copied, so that a
  // text short enough to sit inside its string allocates nothing.
  std::array<char, 256> buffer{};
  for (std::size_t g = 0; g < kRocketTexts; ++g) {
    if (!groups[g]) continue;
    const std::string_view group =
        decoded.substr(groups[g]->begin, groups[g]->end - groups[g]->begin);
    if (group.size() * 2 <= buffer.size()) {
      char* end = text::WriteUtf8AsGbk(group, buffer.data());
      record[g].assign(buffer.data(), end);
    } else {
      text::AppendUtf8ToGbk(group, record[g]);
    }
  }

  const auto findKey = [decoded](std::size_t from) { return kBidKeyMarker.Find(decoded, from); };
  AnsiText bid = BidTime(decoded, typeAt, findKey);
  return Finish(std::move(record), std::move(bid), clock);
}

std::optional<Recognized> RecognizeWithTime(std::string_view body, const ports::Clock& clock) {
  // A body with escapes is decoded into a buffer the thread keeps; one without is its own
  // decoded text. Most bodies then never need a 936 text at all.
  std::string_view decoded = body;
  thread_local std::string unescaped;
  if (body.find('%') != std::string_view::npos) {
    unescaped.clear();
    text::AppendPercentDecoded(body, unescaped);
    decoded = unescaped;
  }
  // The 936 text keeps the ASCII characters of the decoded one in their order and loses none of
  // the characters between them (it only ends early at a zero byte), so the filters can only
  // pass where the decoded text holds "type@=spbc/" and "/gb@=1/" as they stand: rockets without
  // a gift box end here on either road.
  const std::size_t typeAt = kTypeMarkerAnyCase.Find(decoded);
  if (typeAt == std::string_view::npos) return std::nullopt;
  const GiftBox giftBox = FirstGiftBox(decoded);
  if (giftBox == GiftBox::None) return std::nullopt;
  if (giftBox == GiftBox::Other && kGiftBoxOneMarker.Find(decoded) == std::string_view::npos) {
    return std::nullopt;
  }
  if (text::KeepsCharactersThroughGbk(decoded)) {
    // Here the first "/gb@=" is the one FindText finds in the 936 text.
    if (giftBox != GiftBox::One) return std::nullopt;
    return RecognizeUtf8(decoded, typeAt, clock);
  }
  // Invalid UTF-8, U+FFFD, characters written as "?" or that read back as others, the euro
  // sign: the 936 text differs from the UTF-8 one, so the road goes through it.
  AnsiText gbk;
  text::AppendUtf8ToGbk(decoded, gbk);
  return RecognizeGbk(gbk, clock);
}

bool PassesRawTest(const RawScan& scan, std::string_view body) {
  return scan.verdict == RawVerdict::MaybeRocket ||
         (scan.verdict == RawVerdict::Decode && DecodedHoldsSpbc(body));
}

}  // namespace

barrage::BodyPass ReadRocketBody(std::span<const std::uint8_t> body) {
  const RawScan scan = ScanFrameBody(body);
  return {.firstZero = scan.end,
          .reader = ReadRocketBody,
          .word = static_cast<std::uint8_t>(scan.verdict)};
}

std::optional<std::string_view> RocketCandidateBody(std::span<const std::uint8_t> frame,
                                                    const barrage::BodyPass& pass) {
  if (frame.size() <= barrage::kFrameHeaderSize + 1) return std::nullopt;
  const auto bytes =
      frame.subspan(barrage::kFrameHeaderSize, frame.size() - barrage::kFrameHeaderSize - 1);
  // Another reader's word means nothing here.
  const RawScan scan = pass.reader == ReadRocketBody
                           ? RawScan{pass.firstZero, static_cast<RawVerdict>(pass.word)}
                           : ScanFrameBody(bytes);
  const std::string_view body(reinterpret_cast<const char*>(bytes.data()), scan.end);
  if (!PassesRawTest(scan, body)) return std::nullopt;
  return body;
}

std::string_view FrameBody(std::span<const std::uint8_t> frame) {
  if (frame.size() <= barrage::kFrameHeaderSize + 1) return {};
  const auto* begin = reinterpret_cast<const char*>(frame.data()) + barrage::kFrameHeaderSize;
  const std::size_t length = frame.size() - barrage::kFrameHeaderSize - 1;
  const void* zero = std::memchr(begin, 0, length);
  return {begin, zero == nullptr
                     ? length
                     : static_cast<std::size_t>(static_cast<const char*>(zero) - begin)};
}

bool MightBeRocketBody(std::string_view body) {
  return PassesRawTest(ScanBody(body), body);
}

std::optional<RocketRecord> RecognizeBody(std::string_view body, const ports::Clock& clock) {
  std::optional<Recognized> recognized = RecognizeWithTime(body, clock);
  if (!recognized) return std::nullopt;
  return std::move(recognized->record);
}

std::optional<Recognized> RecognizeBodyThroughGbk(std::string_view body,
                                                  const ports::Clock& clock) {
  return RecognizeGbk(text::PercentDecode(AnsiText(body), text::Utf8::ConvertToGbk), clock);
}

std::optional<Recognized> RecognizeRocket(std::span<const std::uint8_t> frame,
                                          const ports::Clock& clock,
                                          const barrage::BodyPass& pass) {
  const std::optional<std::string_view> body = RocketCandidateBody(frame, pass);
  if (!body) return std::nullopt;
  return RecognizeWithTime(*body, clock);
}

std::optional<RocketRecord> RecognizeBroadcast(std::span<const std::uint8_t> frame,
                                               const ports::Clock& clock,
                                               const barrage::BodyPass& pass) {
  const std::optional<std::string_view> body = RocketCandidateBody(frame, pass);
  if (!body) return std::nullopt;
  return RecognizeBody(*body, clock);
}

}  // namespace kestrova::rockets
