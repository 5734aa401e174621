// The road over the raw UTF-8 text: the body's items found by one walk over its "/" and the
// broadcast pattern followed by hand, with the engine's results, wherever that gives what the
// described road gives (see RecognizeBodyText); only then is each value decoded.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include "recognition/body_search.h"
#include "recognition/broadcast.h"
#include "recognition/broadcast_items.h"
#include "recognition/recognition_roads.h"
#include "text/code_page.h"
#include "text/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestrova::recognition {
namespace {

using namespace items;

constexpr Marker kTypeMarkerAnyCase{kTypeMarker, text::Case::Insensitive};
constexpr Marker kGiftBoxKeyMarker{kGiftBoxKey, text::Case::Sensitive};
constexpr Marker kGiftBoxOneMarker{"/gb@=1/", text::Case::Sensitive};

template <std::size_t... K>
constexpr std::array<Marker, sizeof...(K)> KeyMarkers(std::index_sequence<K...> /*keys*/) {
  static_assert(((kKeysBefore[K].size >= 4 && kKeysBefore[K].size <= 16) && ...),
                "a key too short or too long for a Marker");
  return {Marker{kKeysBefore[K].View(), text::Case::Insensitive}...};
}
// The start of a broadcast ("type@=spbc/sn@=") and the keys between its values, letters in
// either case as the engine takes them.
constexpr auto kKeyMarkers = KeyMarkers(std::make_index_sequence<kCapturedItems.size()>{});
constexpr std::size_t kLastValue = kCapturedItems.size() - 1;

template <std::size_t... K>
constexpr std::array<Marker, sizeof...(K)> KeyedItemMarkers(std::index_sequence<K...> /*items*/) {
  return {Marker{kKeyedItems[K].key, text::Case::Sensitive}...};
}
constexpr auto kKeyedItemMarkers = KeyedItemMarkers(std::make_index_sequence<kKeyedItems.size()>{});

// The groups of the last match of the broadcast pattern, as byte spans; bit g of `present` is
// clear for a group g that took part in no match.
struct BroadcastGroups {
  std::array<text::LastMatchFinder::Span, kGroups> spans;
  unsigned present = 0;
};

// Where a value found by the walk lies: `end` is the "/" that closes it, npos where none does.
struct ValueAt {
  std::size_t begin = std::string_view::npos;
  std::size_t end = std::string_view::npos;

  bool Found() const { return begin != std::string_view::npos; }
  // The value as ValueFrom takes it: to the end of the text where no "/" closes it.
  std::string_view In(std::string_view text) const {
    return end == std::string_view::npos ? text.substr(begin) : text.substr(begin, end - begin);
  }
};

// What one walk over the "/" of a body from its type marker on finds: every item is a key after
// a "/", so each search the road needs after the marker is a look at the bytes after one of them.
struct Walk {
  // The value of the first of each keyed item.
  std::array<ValueAt, kKeyedItems.size()> items;
  // The value of the first "/gb@=" at or after the type marker.
  ValueAt giftBox;
  // The five values of the broadcast pattern's match that starts at the type marker, as the
  // matcher below takes them, and the "/" that ends the last; complete only when the walk met
  // every key of the pattern.
  std::array<text::LastMatchFinder::Span, kCapturedItems.size()> values;
  std::size_t lastValueEnd = std::string_view::npos;
  // Where the last start of a match ("type@=spbc/sn@=") after the type marker stands; npos for
  // none.
  std::size_t lastStart = std::string_view::npos;
};

// The four bytes after the "/" of a key, as one little-endian word.
constexpr std::uint32_t HeadOf(std::string_view key) {
  std::uint32_t head = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    head |= std::uint32_t{static_cast<unsigned char>(key.at(k + 1))} << (8 * k);
  }
  return head;
}
static_assert(std::endian::native == std::endian::little);
constexpr std::uint32_t kGiftBoxHead = HeadOf(kGiftBoxKey);
constexpr auto kKeyedHeads = [] {
  std::array<std::uint32_t, kKeyedItems.size()> heads{};
  for (std::size_t i = 0; i < kKeyedItems.size(); ++i) heads.at(i) = HeadOf(kKeyedItems.at(i).key);
  return heads;
}();
// The "/" inside the start of a match.
constexpr std::size_t kSlashInStart = kTypeMarker.size() - 1;

// Whether the rest of `key`, after its "/" and the four bytes of its head, stands at `at`.
bool TailStandsAt(std::string_view text, std::size_t at, std::string_view key) {
  if (text.size() - at < key.size()) return false;
  for (std::size_t k = 5; k < key.size(); ++k) {
    if (text[at + k] != key[k]) return false;
  }
  return true;
}

// The walk's state between one "/" and the next.
class Walker {
 public:
  Walker(std::string_view text, std::size_t typeAt)
      : m_text(text),
        m_typeAt(typeAt),
        m_key(StartsMatch(typeAt) ? 1 : kKeyMarkers.size() + 1),
        m_begin(typeAt + kKeyMarkers[0].size()) {}

  void AtSlash(std::size_t at) {
    if (m_open != nullptr) {
      *m_open = at;
      m_open = nullptr;
    }
    FollowMatch(at);
    // A later start has its "/" after the type marker's "c" too.
    if (at >= m_typeAt + kSlashInStart + kKeyMarkers[0].size() && (m_text[at - 1] | 0x20) == 'c' &&
        StartsMatch(at - kSlashInStart)) {
      m_walk.lastStart = at - kSlashInStart;
    }
    NoteKeyedItem(at);
  }

  Walk Result() { return m_walk; }

 private:
  bool StartsMatch(std::size_t at) const {
    const Marker& start = kKeyMarkers[0];
    return at + start.size() <= m_text.size() && start.At(m_text, at);
  }

  // The next key of the match that starts at the type marker, or the "/" that ends its last
  // value.
  void FollowMatch(std::size_t at) {
    if (at < m_begin || m_key > kKeyMarkers.size()) return;
    if (m_key == kKeyMarkers.size()) {
      m_walk.values[kLastValue] = {m_begin, at};
      m_walk.lastValueEnd = at;
      ++m_key;
      return;
    }
    const Marker& next = kKeyMarkers[m_key];
    if (at + next.size() <= m_text.size() && next.At(m_text, at)) {
      m_walk.values[m_key - 1] = {m_begin, at};
      m_begin = at + next.size();
      ++m_key;
    }
  }

  // The four bytes after the "/" tell the keys apart; a key is checked whole only where they
  // are its own.
  void NoteKeyedItem(std::size_t at) {
    if (at + 5 > m_text.size()) return;
    std::uint32_t head = 0;
    std::memcpy(&head, m_text.data() + at + 1, sizeof head);
    if (head == kGiftBoxHead) {
      Open(m_walk.giftBox, at + kGiftBoxKey.size());
      return;
    }
    for (std::size_t i = 0; i < kKeyedItems.size(); ++i) {
      if (head == kKeyedHeads[i] && TailStandsAt(m_text, at, kKeyedItems[i].key)) {
        Open(m_walk.items[i], at + kKeyedItems[i].key.size());
        return;
      }
    }
  }

  // The first of each item counts: its value begins at `begin` and ends at the next "/".
  void Open(ValueAt& value, std::size_t begin) {
    if (value.Found()) return;
    value.begin = begin;
    m_open = &value.end;
  }

  std::string_view m_text;
  std::size_t m_typeAt;
  // The key of the match that the walk looks for next, past the last one when it looks for none:
  // a match is followed only from a start at the type marker, where the first one nearly
  // always is.
  std::size_t m_key;
  std::size_t m_begin;
  // The value whose end the next "/" is.
  std::size_t* m_open = nullptr;
  Walk m_walk;
};

Walk WalkItems(std::string_view text, std::size_t typeAt) {
  Walker walker(text, typeAt);
  ForEachByte(text, typeAt + kSlashInStart, '/', [&walker](std::size_t at) {
    walker.AtSlash(at);
    return true;
  });
  return walker.Result();
}

enum class HandMatch { Found, NotFound, Unsure };

// The broadcast pattern matched without the engine, over UTF-8 text, with the engine's results:
// the engine costs more than all the rest of a broadcast's road, and the pattern is simple
// enough to follow by hand where it succeeds. Its keys are plain text between lazy runs of any
// characters, so at a start the engine takes for each group the text up to the first following
// occurrence of the next key: if the rest cannot match from there it cannot from any later place
// either. The optional tail takes the first run of ten ASCII digits after the "/" that ends
// the last value, or nothing. All matches are found from left to right, each search starting
// where the last match ended, and the last one counts. The match that starts at the type marker
// is the walk's.
//
// Where a start matches "type@=spbc/sn@=" but a later key is missing, the engine would backtrack
// through every combination of the keys before it gives up, and may stop at its match limit
// instead, which changes the result; that, texts long enough to come near the limit at all, and
// the one character that the caseless engine takes for an ASCII letter of the pattern (U+017F,
// long s, for "s") are left to the engine: Unsure. `typeAt` is where "type@=spbc/" stands first
// in any letter case.
// The five values of the match that starts at `at` and the "/" that ends the last: the walk's for
// the match at the type marker, else found key by key. npos where a key is missing.
std::size_t ValuesOfMatch(std::string_view text, std::size_t at, std::size_t typeAt,
                          const Walk& walk, BroadcastGroups& groups) {
  if (at == typeAt && walk.lastValueEnd != std::string_view::npos) {
    std::copy(walk.values.begin(), walk.values.end(), groups.spans.begin());
    return walk.lastValueEnd;
  }
  std::size_t begin = at + kKeyMarkers[0].size();
  for (std::size_t k = 1; k < kKeyMarkers.size(); ++k) {
    const std::size_t key = kKeyMarkers[k].Find(text, begin);
    if (key == std::string_view::npos) return std::string_view::npos;
    groups.spans[k - 1] = text::LastMatchFinder::Span{begin, key};
    begin = key + kKeyMarkers[k].size();
  }
  const std::size_t slash = text.find('/', begin);
  if (slash != std::string_view::npos) {
    groups.spans[kLastValue] = text::LastMatchFinder::Span{begin, slash};
  }
  return slash;
}

HandMatch MatchBroadcastByHand(std::string_view text, std::size_t typeAt, const Walk& walk,
                               BroadcastGroups& groups) {
  constexpr std::size_t kLongestText = std::size_t{16} * 1024;
  constexpr std::string_view kLongS = "\xC5\xBF";
  const Marker& start = kKeyMarkers[0];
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
    // Every group but the time takes part in a match.
    groups.present = (1U << kCapturedItems.size()) - 1;
    const std::size_t slash = ValuesOfMatch(text, at, typeAt, walk, groups);
    if (slash == std::string_view::npos) return HandMatch::Unsure;
    std::size_t end = slash + 1;
    if (const std::size_t digits = FindDigitRun(text, slash + 1, kTimeDigits);
        digits != std::string_view::npos) {
      groups.spans[kLastValue + 1] = text::LastMatchFinder::Span{digits, digits + kTimeDigits};
      groups.present |= 1U << (kLastValue + 1);
      end = digits + kTimeDigits;
    }
    found = true;
    from = end;
    // The walk saw every start there is after the type marker.
    if (walk.lastValueEnd != std::string_view::npos &&
        (walk.lastStart == std::string_view::npos || walk.lastStart < end)) {
      break;
    }
  }
  return found ? HandMatch::Found : HandMatch::NotFound;
}

// A buffer each thread keeps for a value's escapes undone, so that a rocket costs no allocation
// for them.
std::string& DecodeBuffer() {
  thread_local std::string buffer;
  buffer.clear();
  return buffer;
}

// Whether a gb value says there is a gift box: "1", escapes undone. Converted to 936, only "1"
// gives "1".
bool SaysGiftBox(std::string_view value) {
  if (value == "1") return true;
  if (value.find('%') == std::string_view::npos) return false;
  std::string& decoded = DecodeBuffer();
  text::AppendPercentDecoded(value, decoded);
  return decoded == "1";
}

// A piece of UTF-8 text in 936. ASCII is the same in both, as numbers and most keyed items are;
// the rest is converted on the stack where the text is short, as names are, and then copied, so
// that a text short enough to sit inside its string allocates nothing.
void AssignAsGbk(std::string_view utf8, bool ascii, AnsiText& out) {
  if (ascii) {
    out.assign(utf8);
    return;
  }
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

// What a value holds that decoding must deal with.
struct ValueKinds {
  bool percent = false;
  bool at = false;
  bool ascii = true;
};

// Whether any byte of `word` is zero.
constexpr std::uint64_t ZeroByteIn(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  return (word - kOnes) & ~word & kHighBits;
}

// Eight bytes at a time, the last eight overlapping the ones before, and a short value in one
// word: most values are a few digits, names a few dozen bytes, and every rocket has ten.
ValueKinds KindsOf(std::string_view value) {
  constexpr std::uint64_t kPercents = 0x2525252525252525ULL;
  constexpr std::uint64_t kAts = 0x4040404040404040ULL;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  const char* p = value.data();
  const std::size_t n = value.size();
  std::uint64_t percents = 0;
  std::uint64_t ats = 0;
  std::uint64_t all = 0;
  const auto look = [&](std::uint64_t word) {
    percents |= ZeroByteIn(word ^ kPercents);
    ats |= ZeroByteIn(word ^ kAts);
    all |= word;
  };
  const auto load = [p]<typename Word>(std::size_t at, Word) {
    Word word = 0;
    std::memcpy(&word, p + at, sizeof word);
    return std::uint64_t{word};
  };
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) look(load(i, std::uint64_t{}));
    if (i < n) look(load(n - 8, std::uint64_t{}));
  } else if (n >= 4) {
    look(load(0, std::uint32_t{}) | load(n - 4, std::uint32_t{}) << 32);
  } else if (n > 0) {
    // The zero bytes above are none of the three.
    look(load(0, std::uint8_t{}) | load(n / 2, std::uint8_t{}) << 8 |
         load(n - 1, std::uint8_t{}) << 16);
  }
  return {.percent = percents != 0, .at = ats != 0, .ascii = (all & kHighBits) == 0};
}

// A value of the raw text as the row shows it: its percent escapes undone and the UTF-8 they
// give converted to 936, then the protocol's own escapes. Where the body keeps its characters
// through 936 this is what the described road makes of the same value, and each value is looked
// at once to learn which of those steps it needs.
void DecodeValue(std::string_view raw, AnsiText& out) {
  ValueKinds kinds = KindsOf(raw);
  if (kinds.percent) {
    std::string& decoded = DecodeBuffer();
    text::AppendPercentDecoded(raw, decoded);
    AssignAsGbk(decoded, false, out);
    kinds.at = decoded.find('@') != std::string::npos;
  } else {
    AssignAsGbk(raw, kinds.ascii, out);
  }
  // A text without an "@" character has no escape to undo, whatever trail bytes its 936 form has.
  if (kinds.at) Unescape(out);
}

// The road over the raw UTF-8 text of a body whose characters all come back unchanged from 936
// and keep the double-byte routines on whole characters (text::KeepsCharactersThroughGbk). There
// every ASCII character stands in the UTF-8 text where it stands in the 936 text, among the same
// characters, and no other byte of either reads as ASCII to a search that keeps to whole
// characters; a plain byte search of the UTF-8 text therefore finds what FindText finds in the
// 936 text, the engine, which sees UTF-8 in both, matches the same text, and each value is the
// UTF-8 that the described road reads its value back to. Only the values are decoded and
// converted, once each. The filters have passed; `typeAt` is where "type@=spbc/" stands first.
Judgement RecognizeUtf8(std::string_view raw, std::size_t typeAt, const Walk& walk,
                        const ports::Clock& clock, Broadcast& broadcast) {
  BroadcastGroups groups;
  const HandMatch byHand = MatchBroadcastByHand(raw, typeAt, walk, groups);
  if (byHand == HandMatch::NotFound) return Judgement::PatternMissed;
  if (byHand == HandMatch::Unsure) {
    thread_local text::LastMatchFinder finder(AnsiText(kBroadcastPattern), kBroadcastMatchOptions);
    if (!finder.Find(raw)) return Judgement::PatternMissed;
    // The pattern has its six groups, so a match gives a whole broadcast.
    groups.present = 0;
    for (std::size_t g = 0; g < kGroups; ++g) {
      if (const auto span = finder.Group(static_cast<std::int32_t>(g + 1))) {
        groups.spans[g] = *span;
        groups.present |= 1U << g;
      }
    }
  }
  for (std::size_t g = 0; g < kGroups; ++g) {
    if ((groups.present & (1U << g)) == 0) continue;
    const text::LastMatchFinder::Span span = groups.spans[g];
    DecodeValue(raw.substr(span.begin, span.end - span.begin), GroupField(broadcast, g));
  }
  // The time as the described reading finds it: on the text after drid, its escapes undone.
  if ((groups.present & (1U << kLastValue)) != 0) {
    broadcast.giftTime = DecodedTimeRun(raw.substr(groups.spans[kLastValue].end + 1));
  }
  for (std::size_t i = 0; i < kKeyedItems.size(); ++i) {
    if (walk.items[i].Found()) DecodeValue(walk.items[i].In(raw), broadcast.*kKeyedItems[i].field);
  }
  // As on the described road: the first bid whose decoded value holds a time. Converting to 936
  // and undoing "@S" and "@A" neither make nor take away digits and "_", so the percent escapes
  // undone are enough to judge a later one.
  std::optional<std::string_view> bidTime = TimeInBid(broadcast.bid);
  const Marker& bidKey = kKeyedItemMarkers[kBidItem];
  for (std::size_t at = walk.items[kBidItem].begin; !bidTime && at != std::string_view::npos;) {
    at = bidKey.Find(raw, at);
    if (at == std::string_view::npos) break;
    at += bidKey.size();
    std::string& decoded = DecodeBuffer();
    text::AppendPercentDecoded(ValueFrom(raw, at), decoded);
    bidTime = TimeInBid(decoded);
  }
  FinishTime(broadcast, bidTime.value_or(std::string_view()), clock);
  return Judgement::Recognized;
}

}  // namespace

Judgement RecognizeBodyText(std::string_view body, const ports::Clock& clock,
                            Broadcast& broadcast) {
  // The 936 text keeps the ASCII characters of the body in their order and loses none of the
  // characters between them (it only ends early at a zero byte), so the filters can only pass
  // where the body holds "type@=spbc/" and a "/gb@=" as they stand.
  const std::size_t typeAt = kTypeMarkerAnyCase.Find(body);
  if (typeAt == std::string_view::npos) return Judgement::NoGiftBoxRocket;
  const Walk walk = WalkItems(body, typeAt);
  // A "/gb@=" before the type marker comes first; none can reach into the marker.
  ValueAt giftBoxValue = walk.giftBox;
  if (const std::size_t before = kGiftBoxKeyMarker.Find(body.substr(0, typeAt));
      before != std::string_view::npos) {
    giftBoxValue.begin = before + kGiftBoxKey.size();
    giftBoxValue.end = body.find('/', giftBoxValue.begin);
  }
  if (!giftBoxValue.Found()) return Judgement::NoGiftBoxRocket;
  // TextBetween gives nothing for a value that no "/" closes.
  const bool giftBox =
      giftBoxValue.end != std::string_view::npos && SaysGiftBox(giftBoxValue.In(body));
  // Without escapes a gb value says "1" only as "/gb@=1/": rockets without a gift box end here
  // on either road.
  if (!giftBox && body.find('%') == std::string_view::npos &&
      kGiftBoxOneMarker.Find(body) == std::string_view::npos) {
    return Judgement::NoGiftBoxRocket;
  }
  if (text::KeepsCharactersThroughGbk(body)) {
    // Here the first "/gb@=" is the one FindText finds in the 936 text.
    if (!giftBox) return Judgement::NoGiftBoxRocket;
    return RecognizeUtf8(body, typeAt, walk, clock, broadcast);
  }
  // Invalid UTF-8, U+FFFD, characters written as "?" or that read back as others, the euro
  // sign, a zero byte: the 936 text differs from the UTF-8 one, so the road goes through it.
  AnsiText gbk;
  text::AppendUtf8ToGbk(body, gbk);
  return RecognizeGbkText(gbk, clock, broadcast);
}

}  // namespace kestrova::recognition
