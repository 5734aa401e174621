#include "rockets/broadcast.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>

#include "barrage/frame_codec.h"
#include "rockets/body_search.h"
#include "rockets/gift_time.h"
#include "rockets/recognition_roads.h"
#include "text/regex_object.h"
#include "text/text.h"

namespace kestrova::rockets {
namespace {

// --- The keys --------------------------------------------------------------------------------

constexpr std::string_view kTypeMarker = "type@=spbc/";
constexpr std::string_view kGiftBoxKey = "/gb@=";

// An item's key and the field of the broadcast its value fills.
struct ItemField {
  std::string_view key;
  AnsiText Broadcast::*field;
};

// The items the broadcast pattern captures, in order. The pattern and the hand matcher are both
// built from this table.
constexpr std::array<ItemField, 5> kCapturedItems = {{{"sn", &Broadcast::giver},
                                                      {"dn", &Broadcast::anchor},
                                                      {"gn", &Broadcast::gift},
                                                      {"gc", &Broadcast::count},
                                                      {"drid", &Broadcast::room}}};
// The gift's time: the first run of this many digits after the last captured item.
constexpr std::size_t kTimeDigits = 10;
constexpr std::size_t kGroups = kCapturedItems.size() + 1;

// The items taken as they stand, each the first after the type marker.
constexpr std::array<ItemField, 6> kRawItems = {{{"/gfid@=", &Broadcast::giftId},
                                                 {"/cl2@=", &Broadcast::category},
                                                 {"/bid@=", &Broadcast::bid},
                                                 {"/es@=", &Broadcast::es},
                                                 {"/gs@=", &Broadcast::gs},
                                                 {"/sid@=", &Broadcast::giverId}}};
// The bid, whose value may also hold the gift's time.
constexpr std::size_t kBidItem = 2;
static_assert(kRawItems[kBidItem].field == &Broadcast::bid);

// A text put together at compile time: the markers built from the keys keep a view of it, so it
// must live as long as the program.
struct BuiltText {
  std::array<char, 160> chars{};
  std::size_t size = 0;

  constexpr BuiltText& operator+=(std::string_view piece) {
    for (const char c : piece) chars.at(size++) = c;
    return *this;
  }
  constexpr BuiltText& operator+=(std::size_t number) {
    std::array<char, 20> digits{};
    std::size_t count = 0;
    do {
      digits.at(count++) = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number != 0);
    while (count > 0) chars.at(size++) = digits.at(--count);
    return *this;
  }
  constexpr std::string_view View() const { return {chars.data(), size}; }
};

// The text before the value of captured item k: the type marker and the first key, or the "/"
// that ends the value before and the key.
constexpr BuiltText KeyBefore(std::size_t k) {
  BuiltText text;
  text += k == 0 ? kTypeMarker : std::string_view("/");
  text += kCapturedItems.at(k).key;
  text += std::string_view("@=");
  return text;
}

template <std::size_t... K>
constexpr std::array<BuiltText, sizeof...(K)> KeysBefore(std::index_sequence<K...>) {
  return {KeyBefore(K)...};
}
constexpr auto kKeysBefore = KeysBefore(std::make_index_sequence<kCapturedItems.size()>{});

// Every value is taken as any characters up to the next key ("." would not cross a line break
// inside a value), and the time is optional.
constexpr BuiltText kPatternText = [] {
  BuiltText pattern;
  for (const BuiltText& key : kKeysBefore) {
    pattern += key.View();
    pattern += std::string_view("([\\s\\S]*?)");
  }
  pattern += std::string_view("/(?:[\\s\\S]*?(\\d{");
  pattern += kTimeDigits;
  pattern += std::string_view("}))?");
  return pattern;
}();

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

// The raw items of a decoded body, as views of it, and the time inside the first well-shaped
// bid.
struct FoundItems {
  std::array<std::string_view, kRawItems.size()> values;
  std::string_view bidTime;
};

// `findKey(i, from)` gives the offset of the next key of raw item i at or after `from` (npos
// when there is none), as each road searches; every search starts at the type marker, `typeAt`.
template <typename FindKey>
FoundItems FindRawItems(std::string_view decoded, std::size_t typeAt, FindKey findKey) {
  FoundItems found;
  std::array<std::size_t, kRawItems.size()> keys{};
  for (std::size_t i = 0; i < kRawItems.size(); ++i) {
    keys[i] = findKey(i, typeAt);
    if (keys[i] != std::string_view::npos) {
      found.values[i] = ValueFrom(decoded, keys[i] + kRawItems[i].key.size());
    }
  }
  // Other ten-digit runs (a negative rid or ifs) may stand between drid and bid, so the time
  // inside bid wins when the body has one; a bid of another shape is passed over for the next.
  for (std::size_t at = keys[kBidItem]; at != std::string_view::npos;) {
    const std::size_t begin = at + kRawItems[kBidItem].key.size();
    if (const auto time = TimeInBid(ValueFrom(decoded, begin))) {
      found.bidTime = *time;
      break;
    }
    at = findKey(kBidItem, begin);
  }
  return found;
}

AnsiText ArrivalTime(const ports::Clock& clock) {
  const auto seconds =
      std::chrono::floor<std::chrono::seconds>(clock.Now()).time_since_epoch().count();
  return std::to_string(seconds);
}

// The broadcast from its texts in 936, still escaped: the escapes undone, and the time from
// `bid` when the body has one, else the sixth group, else the arrival time.
void Finish(Broadcast& broadcast, std::string_view bidTime, const ports::Clock& clock) {
  for (const ItemField& item : kCapturedItems) Unescape(broadcast.*item.field);
  for (const ItemField& item : kRawItems) Unescape(broadcast.*item.field);
  if (!bidTime.empty()) {
    broadcast.giftTime = AnsiText(bidTime);
  } else if (broadcast.giftTime.empty()) {
    broadcast.giftTime = ArrivalTime(clock);
    broadcast.timeOfItsOwn = false;
  }
  broadcast.giftSeconds = GiftSecondsOf(ReadGiftTime(broadcast.giftTime));
}

// The field group g (1-based in the pattern, 0-based here) fills.
AnsiText& GroupField(Broadcast& broadcast, std::size_t g) {
  return g < kCapturedItems.size() ? broadcast.*kCapturedItems[g].field : broadcast.giftTime;
}

// --- The described road, over the 936 text -------------------------------------------------

Judgement RecognizeGbk(const AnsiText& decoded, const ports::Clock& clock, Broadcast& broadcast) {
  const int typeAt = text::FindText(decoded, AnsiText(kTypeMarker), 1, text::Case::Insensitive);
  if (typeAt == -1) return Judgement::NoGiftBoxRocket;
  if (text::TextBetween(decoded, AnsiText(kGiftBoxKey), "/", 0, text::Case::Sensitive) != "1")
    return Judgement::NoGiftBoxRocket;

  text::RegexObject regex;
  regex.Match(AnsiText(kBroadcastPattern), decoded, kBroadcastMatchOptions);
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
  regex.Destroy();

  const auto findKey = [&decoded](std::size_t item, std::size_t from) -> std::size_t {
    const int p =
        text::FindText(decoded, AnsiText(kRawItems[item].key), static_cast<int>(from) + 1);
    return p == -1 ? std::string_view::npos : static_cast<std::size_t>(p - 1);
  };
  const FoundItems found = FindRawItems(decoded, static_cast<std::size_t>(typeAt - 1), findKey);
  for (std::size_t i = 0; i < kRawItems.size(); ++i) {
    broadcast.*kRawItems[i].field = AnsiText(found.values[i]);
  }
  Finish(broadcast, found.bidTime, clock);
  return Judgement::Recognized;
}

// --- The road over the UTF-8 text ----------------------------------------------------------

constexpr Marker kTypeMarkerAnyCase{kTypeMarker, text::Case::Insensitive};
constexpr Marker kGiftBoxKeyMarker{kGiftBoxKey, text::Case::Sensitive};
constexpr Marker kGiftBoxOneMarker{"/gb@=1/", text::Case::Sensitive};

template <std::size_t... K>
constexpr std::array<Marker, sizeof...(K)> KeyMarkers(std::index_sequence<K...>) {
  static_assert(((kKeysBefore[K].size >= 4 && kKeysBefore[K].size <= 16) && ...),
                "a key too short or too long for a Marker");
  return {Marker{kKeysBefore[K].View(), text::Case::Insensitive}...};
}
// The start of a broadcast ("type@=spbc/sn@=") and the keys between its values, letters in
// either case as the engine takes them.
constexpr auto kKeyMarkers = KeyMarkers(std::make_index_sequence<kCapturedItems.size()>{});

template <std::size_t... K>
constexpr std::array<Marker, sizeof...(K)> RawItemMarkers(std::index_sequence<K...>) {
  return {Marker{kRawItems[K].key, text::Case::Sensitive}...};
}
constexpr auto kRawItemMarkers = RawItemMarkers(std::make_index_sequence<kRawItems.size()>{});

// The groups of the last match of the broadcast pattern, as byte spans; nullopt for a group
// that took part in no match.
using BroadcastGroups = std::array<std::optional<text::LastMatchFinder::Span>, kGroups>;

enum class HandMatch { Found, NotFound, Unsure };

// The broadcast pattern matched without the engine, over UTF-8 text, with the engine's results:
// the engine costs more than all the rest of a broadcast's road, and the pattern is simple
// enough to follow by hand where it succeeds. Its keys are plain text between lazy runs of any
// characters, so at a start the engine takes for each group the text up to the first following
// occurrence of the next key: if the rest cannot match from there it cannot from any later place
// either. The optional tail takes the first run of ten ASCII digits after the "/" that ends
// the last value, or nothing. All matches are found from left to right, each search starting
// where the last match ended, and the last one counts.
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
  const Marker& start = kKeyMarkers[0];
  constexpr std::size_t kLastValue = kCapturedItems.size() - 1;
  if (text.size() > kLongestText || text.find(kLongS) != std::string_view::npos) {
    return HandMatch::Unsure;
  }
  bool found = false;
  // No match can begin before the first "type@=spbc/", and the first usually begins there.
  std::size_t from = typeAt;
  for (;;) {
    const std::size_t at =
        from + start.size() <= text.size() && start.At(text, from) ? from : start.Find(text, from);
    if (at == std::string_view::npos) break;
    BroadcastGroups match;
    std::size_t begin = at + start.size();
    for (std::size_t k = 1; k < kKeyMarkers.size(); ++k) {
      const std::size_t key = kKeyMarkers[k].Find(text, begin);
      if (key == std::string_view::npos) return HandMatch::Unsure;
      match[k - 1] = text::LastMatchFinder::Span{begin, key};
      begin = key + kKeyMarkers[k].size();
    }
    const std::size_t slash = text.find('/', begin);
    if (slash == std::string_view::npos) return HandMatch::Unsure;
    match[kLastValue] = text::LastMatchFinder::Span{begin, slash};
    std::size_t end = slash + 1;
    if (const std::size_t digits = FindDigitRun(text, slash + 1, kTimeDigits);
        digits != std::string_view::npos) {
      match[kLastValue + 1] = text::LastMatchFinder::Span{digits, digits + kTimeDigits};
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

// A piece of UTF-8 text in 936. Converted on the stack where the text is short, as names are,
// and then copied, so that a text short enough to sit inside its string allocates nothing.
void AssignAsGbk(std::string_view utf8, AnsiText& out) {
  // Not cleared first: only what the conversion writes is read.
  std::array<char, 256> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  if (utf8.size() * 2 <= buffer.size()) {
    char* end = text::WriteUtf8AsGbk(utf8, buffer.data());
    out.assign(buffer.data(), end);
  } else {
    out.clear();
    text::AppendUtf8ToGbk(utf8, out);
  }
}

// The road over the UTF-8 text of a body whose characters all come back unchanged from 936 and
// keep the double-byte routines on whole characters (text::KeepsCharactersThroughGbk). There
// every ASCII character stands in the UTF-8 text where it stands in the 936 text, among the same
// characters, and no other byte of either reads as ASCII to a search that keeps to whole
// characters; a plain byte search of the UTF-8 text therefore finds what FindText finds in the
// 936 text, and the engine, which sees UTF-8 in both, matches the same text. Only the captured
// texts are converted to 936, once each. The filters have passed; `typeAt` is where
// "type@=spbc/" stands first.
Judgement RecognizeUtf8(std::string_view decoded, std::size_t typeAt, const ports::Clock& clock,
                        Broadcast& broadcast) {
  BroadcastGroups groups;
  const HandMatch byHand = MatchBroadcastByHand(decoded, typeAt, groups);
  if (byHand == HandMatch::NotFound) return Judgement::PatternMissed;
  if (byHand == HandMatch::Unsure) {
    thread_local text::LastMatchFinder finder(AnsiText(kBroadcastPattern), kBroadcastMatchOptions);
    if (!finder.Find(decoded)) return Judgement::PatternMissed;
    // The pattern has its six groups, so a match gives a whole broadcast.
    for (std::size_t g = 0; g < kGroups; ++g) {
      groups[g] = finder.Group(static_cast<std::int32_t>(g + 1));
    }
  }
  for (std::size_t g = 0; g < kGroups; ++g) {
    if (!groups[g]) continue;
    AssignAsGbk(decoded.substr(groups[g]->begin, groups[g]->end - groups[g]->begin),
                GroupField(broadcast, g));
  }

  const auto findKey = [decoded](std::size_t item, std::size_t from) {
    return kRawItemMarkers[item].Find(decoded, from);
  };
  const FoundItems found = FindRawItems(decoded, typeAt, findKey);
  for (std::size_t i = 0; i < kRawItems.size(); ++i) {
    if (!found.values[i].empty()) AssignAsGbk(found.values[i], broadcast.*kRawItems[i].field);
  }
  // The ten digits of a bid are ASCII, the same in both texts.
  Finish(broadcast, found.bidTime, clock);
  return Judgement::Recognized;
}

}  // namespace

const std::string_view kBroadcastPattern = kPatternText.View();

bool PassesRawTest(const RawScan& scan, std::string_view body) {
  return scan.verdict == RawVerdict::MaybeRocket ||
         (scan.verdict == RawVerdict::Decode && DecodedHoldsSpbc(body));
}

Judgement RecognizeGbkText(const AnsiText& decoded, const ports::Clock& clock,
                           Broadcast& broadcast) {
  return RecognizeGbk(decoded, clock, broadcast);
}

Judgement RecognizeBodyText(std::string_view body, const ports::Clock& clock,
                            Broadcast& broadcast) {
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
  if (typeAt == std::string_view::npos) return Judgement::NoGiftBoxRocket;
  const GiftBox giftBox = FirstGiftBox(decoded);
  if (giftBox == GiftBox::None) return Judgement::NoGiftBoxRocket;
  if (giftBox == GiftBox::Other && kGiftBoxOneMarker.Find(decoded) == std::string_view::npos) {
    return Judgement::NoGiftBoxRocket;
  }
  if (text::KeepsCharactersThroughGbk(decoded)) {
    // Here the first "/gb@=" is the one FindText finds in the 936 text.
    if (giftBox != GiftBox::One) return Judgement::NoGiftBoxRocket;
    return RecognizeUtf8(decoded, typeAt, clock, broadcast);
  }
  // Invalid UTF-8, U+FFFD, characters written as "?" or that read back as others, the euro
  // sign: the 936 text differs from the UTF-8 one, so the road goes through it.
  AnsiText gbk;
  text::AppendUtf8ToGbk(decoded, gbk);
  return RecognizeGbk(gbk, clock, broadcast);
}

std::optional<RocketRecord> RecordOf(Judgement judgement, Broadcast& broadcast) {
  if (judgement == Judgement::NoGiftBoxRocket) return std::nullopt;
  RocketRecord record;
  if (judgement == Judgement::Recognized) {
    record.reserve(kRocketTexts);
    for (const ItemField& item : kCapturedItems) {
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
  if (!PassesRawTest(scan, body)) return std::nullopt;
  return body;
}

std::optional<Broadcast> RecognizeRocket(std::span<const std::uint8_t> frame,
                                         const ports::Clock& clock, const barrage::BodyPass& pass) {
  const std::optional<std::string_view> body = RocketCandidateBody(frame, pass);
  if (!body) return std::nullopt;
  // Filled where it will be returned: a broadcast is eleven texts, and every rocket passes here.
  std::optional<Broadcast> broadcast(std::in_place);
  if (RecognizeBodyText(*body, clock, *broadcast) != Judgement::Recognized) return std::nullopt;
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

}  // namespace kestrova::rockets
