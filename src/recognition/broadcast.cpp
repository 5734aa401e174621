#include "recognition/broadcast.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include "barrage/frame_codec.h"
#include "recognition/body_search.h"
#include "recognition/broadcast_items.h"
#include "recognition/gift_time.h"
#include "recognition/recognition_roads.h"
#include "text/regex_object.h"
#include "text/text.h"

namespace kestrova::recognition {

namespace items {
namespace {

AnsiText ArrivalTime(const ports::Clock& clock) {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(clock.Now()).time_since_epoch().count();
  return std::to_string(seconds);
}

}  // namespace

// The protocol escapes "/" as "@S" and "@" as "@A" inside values; "@S" goes first so that an
// escaped "@" followed by "S" (written "@AS") stays "@S". Values are short: a plain loop looks
// for "@" faster than a call would.
void Unescape(AnsiText& value) {
  if (std::find(value.begin(), value.end(), '@') == value.end()) return;
  value = text::ReplaceAll(text::ReplaceAll(value, "@S", "/"), "@A", "@");
}

// The value of the item whose key ends at `begin`: up to the next "/" byte, or to the end. No
// double-byte character of 936 or its four-byte forms holds that byte, nor does UTF-8, so this
// is also the next "/" character.
std::string_view ValueFrom(std::string_view text, std::size_t begin) {
  const std::size_t end = text.find('/', begin);
  return text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

// Whether a bid value is shaped <digits>_<ten digits>_<digits>; if so its ten digits.
std::optional<std::string_view> TimeInBid(std::string_view value) {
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
  if (second != std::string_view::npos && second - first - 1 == kTimeDigits &&
      allDigits(value.substr(0, first)) && allDigits(value.substr(first + 1, kTimeDigits)) &&
      allDigits(value.substr(second + 1))) {
    return value.substr(first + 1, kTimeDigits);
  }
  return std::nullopt;
}

// The gift's time: the one inside `bid` when the body has one, else the sixth group, else the
// arrival time; and the moment it stands for.
void FinishTime(Broadcast& broadcast, std::string_view bidTime, const ports::Clock& clock) {
  if (!bidTime.empty()) {
    broadcast.giftTime = AnsiText(bidTime);
  } else if (broadcast.giftTime.empty()) {
    broadcast.giftTime = ArrivalTime(clock);
    broadcast.timeOfItsOwn = false;
  }
  broadcast.giftTimeRead = ReadGiftTime(broadcast.giftTime);
  broadcast.giftSeconds = GiftSecondsOf(broadcast.giftTimeRead);
}

// The field group g (1-based in the pattern, 0-based here) fills.
AnsiText& GroupField(Broadcast& broadcast, std::size_t g) {
  return g < kCapturedItems.size() ? broadcast.*kCapturedItems[g].field : broadcast.giftTime;
}

AnsiText DecodedTimeRun(std::string_view utf8Rest) {
  std::string_view text = utf8Rest;
  std::string decoded;
  if (text.find('%') != std::string_view::npos) {
    text::AppendPercentDecoded(utf8Rest, decoded);
    text = decoded;
  }
  const std::size_t run = FindDigitRun(text, 0, kTimeDigits);
  return run == std::string_view::npos ? AnsiText() : AnsiText(text.substr(run, kTimeDigits));
}

}  // namespace items

namespace {

using namespace items;

// --- The described road, over the 936 text -------------------------------------------------
//
// The items are found on the body as it came, converted to 936 as a whole, with the double-byte
// text routines and the engine; only then is each value decoded. So an escape can never make or
// move an item: a "%2F" in a name stays a "/" in that name, and a "%" that ends a name cannot
// take the "/" after it for a digit.

// A value found in the 936 text, its percent escapes undone: read back to the UTF-8 it came as,
// decoded by PercentDecode with the conversion to 936. A value without "%" is already what the
// decoding would give.
AnsiText PercentDecodedGbk(std::string_view value) {
  if (value.find('%') == std::string_view::npos) return AnsiText(value);
  return text::PercentDecode(text::GbkToUtf8(AnsiText(value)), text::Utf8::ConvertToGbk);
}

Judgement RecognizeGbk(const AnsiText& gbk, const ports::Clock& clock, Broadcast& broadcast) {
  const int typeAt = text::FindText(gbk, AnsiText(kTypeMarker), 1, text::Case::Insensitive);
  if (typeAt == -1) return Judgement::NoGiftBoxRocket;
  const AnsiText giftBox =
      text::TextBetween(gbk, AnsiText(kGiftBoxKey), "/", 0, text::Case::Sensitive);
  if (PercentDecodedGbk(giftBox) != "1") return Judgement::NoGiftBoxRocket;

  text::RegexObject regex;
  regex.Match(AnsiText(kBroadcastPattern), gbk, kBroadcastMatchOptions);
  // The number of groups comes from the first match and the texts from the last; a frame body
  // holds one broadcast, so both are the same match.
  const std::int32_t groups = regex.SubMatchCount();
  if (groups < static_cast<std::int32_t>(kGroups)) {
    regex.Destroy();
    return Judgement::PatternMissed;
  }
  for (std::size_t g = 0; g < kGroups; ++g) {
    GroupField(broadcast, g) =
        regex.SubMatchText(regex.MatchCount(), static_cast<std::int32_t>(g + 1));
  }
  // The time is read from the text after drid as it decodes, not from the raw digits the
  // pattern took: the same text in UTF-8, since the engine's \d sees whole characters there.
  std::int32_t dridAt = -2;
  const AnsiText drid = regex.SubMatchText(
      regex.MatchCount(), static_cast<std::int32_t>(kCapturedItems.size()), dridAt);
  regex.Destroy();
  if (dridAt >= 0) {
    const auto restAt = static_cast<std::size_t>(dridAt) + drid.size() + 1;
    broadcast.giftTime =
        restAt <= gbk.size() ? DecodedTimeRun(text::GbkToUtf8(gbk.substr(restAt))) : AnsiText();
  }
  for (const ItemField& item : kCapturedItems) {
    AnsiText& value = broadcast.*item.field;
    value = PercentDecodedGbk(value);
    Unescape(value);
  }

  const auto findKey = [&gbk](std::size_t item, std::size_t from) -> std::size_t {
    const int p = text::FindText(gbk, AnsiText(kKeyedItems[item].key), static_cast<int>(from) + 1);
    return p == -1 ? std::string_view::npos : static_cast<std::size_t>(p - 1);
  };
  const auto from = static_cast<std::size_t>(typeAt - 1);
  for (std::size_t i = 0; i < kKeyedItems.size(); ++i) {
    const std::size_t key = findKey(i, from);
    if (key == std::string_view::npos) continue;
    AnsiText& value = broadcast.*kKeyedItems[i].field;
    value = PercentDecodedGbk(ValueFrom(gbk, key + kKeyedItems[i].key.size()));
    Unescape(value);
  }
  // Other ten-digit runs (a negative rid or ifs) may stand between drid and bid, so the time
  // inside bid wins when the body has one; a bid of another shape is passed over for the next.
  // Escapes in a bid could make its digits, so each is judged decoded.
  std::optional<std::string_view> bidTime = TimeInBid(broadcast.bid);
  AnsiText laterBid;
  for (std::size_t at = findKey(kBidItem, from); !bidTime && at != std::string_view::npos;) {
    const std::size_t begin = at + kKeyedItems[kBidItem].key.size();
    at = findKey(kBidItem, begin);
    if (at == std::string_view::npos) break;
    laterBid = PercentDecodedGbk(ValueFrom(gbk, at + kKeyedItems[kBidItem].key.size()));
    bidTime = TimeInBid(laterBid);
  }
  FinishTime(broadcast, bidTime.value_or(std::string_view()), clock);
  return Judgement::Recognized;
}

}  // namespace

const std::string_view kBroadcastPattern = items::kPatternText.View();

bool PassesRawTest(const RawScan& scan) {
  return scan.verdict == RawVerdict::MaybeRocket;
}

Judgement RecognizeGbkText(const AnsiText& gbk, const ports::Clock& clock, Broadcast& broadcast) {
  return RecognizeGbk(gbk, clock, broadcast);
}

std::optional<RocketRecord> RecordOf(Judgement judgement, Broadcast& broadcast) {
  if (judgement == Judgement::NoGiftBoxRocket) return std::nullopt;
  RocketRecord record;
  if (judgement == Judgement::Recognized) {
    record.reserve(kRocketTexts);
    for (const items::ItemField& item : items::kCapturedItems) {
      record.push_back(std::move(broadcast.*item.field));
    }
    record.push_back(std::move(broadcast.giftTime));
  }
  return record;
}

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
  if (!PassesRawTest(scan)) return std::nullopt;
  return body;
}

std::optional<Broadcast> RecognizeRocket(std::span<const std::uint8_t> frame,
                                         const ports::Clock& clock, const barrage::BodyPass& pass) {
  // Filled where it will be returned, the one object every path returns, so that it is built
  // in place and never moved: a broadcast is eleven texts, and every rocket passes here.
  std::optional<Broadcast> broadcast;
  if (const std::optional<std::string_view> body = RocketCandidateBody(frame, pass)) {
    if (RecognizeBodyText(*body, clock, broadcast.emplace()) != Judgement::Recognized) {
      broadcast.reset();
    }
  }
  return broadcast;
}

std::optional<RocketRecord> RecognizeBroadcast(std::span<const std::uint8_t> frame,
                                               const ports::Clock& clock,
                                               const barrage::BodyPass& pass) {
  const std::optional<std::string_view> body = RocketCandidateBody(frame, pass);
  if (!body) return std::nullopt;
  Broadcast broadcast;
  return RecordOf(RecognizeBodyText(*body, clock, broadcast), broadcast);
}

}  // namespace kestrova::recognition
