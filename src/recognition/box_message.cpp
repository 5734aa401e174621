#include "recognition/box_message.h"

#include <algorithm>
#include <array>
#include <string>

#include "text/text.h"

namespace kestrova::recognition {
namespace {

constexpr std::string_view kItemSeparator = "@=";

// The raw values of the keys asked for, each from its first item; an item is the text between
// two "/" (or the body's start and end), its key before the first "@=". The protocol writes "/"
// and "@" inside values as "@S" and "@A", so the raw text's "/" are exactly the items' ends.
template <std::size_t N>
std::array<std::optional<std::string_view>, N> RawValues(
    std::string_view body, const std::array<std::string_view, N>& keys) {
  std::array<std::optional<std::string_view>, N> values;
  std::size_t begin = 0;
  while (begin < body.size()) {
    std::size_t end = body.find('/', begin);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view item = body.substr(begin, end - begin);
    const std::size_t separator = item.find(kItemSeparator);
    if (separator != std::string_view::npos) {
      const std::string_view key = item.substr(0, separator);
      for (std::size_t k = 0; k < N; ++k) {
        if (!values[k] && key == keys[k])
          values[k] = item.substr(separator + kItemSeparator.size());
      }
    }
    begin = end + 1;
  }
  return values;
}

// The protocol's escapes undone once, left to right: "@S" is "/", "@A" is "@". A nested message
// comes out of its enclosing value this way, one level at a time.
std::string Unnested(std::string_view value) {
  std::string plain;
  plain.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '@' && i + 1 < value.size() && (value[i + 1] == 'S' || value[i + 1] == 'A')) {
      plain += value[i + 1] == 'S' ? '/' : '@';
      ++i;
    } else {
      plain += value[i];
    }
  }
  return plain;
}

// One value as text: percent escapes, then the protocol's own (@S is "/", @A is "@"), then the
// UTF-8 the servers send to 936. Read left to right, "@AS" stays "@S".
AnsiText Decoded(std::optional<std::string_view> raw) {
  if (!raw) return {};
  std::string percent;
  text::AppendPercentDecoded(*raw, percent);
  return text::Utf8ToGbk(Unnested(percent));
}

// Whole seconds: one to twelve decimal digits, as the raw text has them. Twelve is far beyond
// any moment the platform can mean and still far from overflowing.
std::optional<std::int64_t> Seconds(std::optional<std::string_view> raw) {
  if (!raw || raw->empty() || raw->size() > 12) return std::nullopt;
  if (!std::all_of(raw->begin(), raw->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t seconds = 0;
  for (const char c : *raw) seconds = seconds * 10 + (c - '0');
  return seconds;
}

}  // namespace

std::optional<BoxMessage> ReadBoxMessage(std::string_view body) {
  enum { kType, kRoom, kBox, kGiverId, kGiver, kCreated, kOpens, kCloses, kKeys };
  constexpr std::array<std::string_view, kKeys> kNames = {"type", "rid", "rpid", "sid",
                                                          "snk",  "tm",  "ot",   "dt"};
  // A busy room sends hundreds of other messages a second: they are passed over unread.
  if (body.find("type@=tsboxb") == std::string_view::npos) return std::nullopt;
  const auto raw = RawValues(body, kNames);
  if (raw[kType] != "tsboxb") return std::nullopt;
  const std::optional<std::int64_t> opens = Seconds(raw[kOpens]);
  const std::optional<std::int64_t> closes = Seconds(raw[kCloses]);
  if (!opens || !closes || *closes < *opens) return std::nullopt;
  BoxMessage box;
  box.room = Decoded(raw[kRoom]);
  box.boxId = Decoded(raw[kBox]);
  box.giverId = Decoded(raw[kGiverId]);
  box.giver = Decoded(raw[kGiver]);
  box.created = Seconds(raw[kCreated]);
  box.opens = *opens;
  box.closes = *closes;
  return box;
}

std::optional<BoxList> ReadBoxList(std::string_view body) {
  enum { kType, kRoom, kList, kKeys };
  constexpr std::array<std::string_view, kKeys> kNames = {"type", "rid", "list"};
  if (body.find("type@=tslist") == std::string_view::npos) return std::nullopt;
  const auto raw = RawValues(body, kNames);
  if (raw[kType] != "tslist") return std::nullopt;
  BoxList list;
  list.room = Decoded(raw[kRoom]);
  if (!raw[kList]) return list;
  // The list's value, one level out, is its items separated by "/"; each item, one more level
  // out, is a box message of its own.
  const std::string items = Unnested(*raw[kList]);
  std::size_t begin = 0;
  while (begin < items.size() && list.boxes.size() < kMaxListedBoxes) {
    std::size_t end = items.find('/', begin);
    if (end == std::string::npos) end = items.size();
    const std::string item = Unnested(std::string_view(items).substr(begin, end - begin));
    begin = end + 1;
    enum { kBox, kGiverId, kGiver, kCreated, kOpens, kCloses, kItemKeys };
    constexpr std::array<std::string_view, kItemKeys> kItemNames = {"rpid", "sid", "snk",
                                                                    "tm",   "ot",  "dt"};
    const auto values = RawValues(std::string_view(item), kItemNames);
    const std::optional<std::int64_t> opens = Seconds(values[kOpens]);
    if (!values[kBox] || values[kBox]->empty() || !opens) continue;
    const std::optional<std::int64_t> closes = Seconds(values[kCloses]);
    if (closes && *closes < *opens) continue;
    BoxMessage box;
    box.room = list.room;
    box.boxId = Decoded(values[kBox]);
    box.giverId = Decoded(values[kGiverId]);
    box.giver = Decoded(values[kGiver]);
    box.created = Seconds(values[kCreated]);
    box.opens = *opens;
    box.closes = closes.value_or(*opens + kListedBoxOpenSeconds);
    list.boxes.push_back(std::move(box));
  }
  return list;
}

std::optional<GrabMessage> ReadGrabMessage(std::string_view body) {
  enum { kType, kRoom, kGiverId, kGiver, kGrabber, kSilver, kKeys };
  constexpr std::array<std::string_view, kKeys> kNames = {"type", "rid", "sid",
                                                          "snk",  "dnk", "silver"};
  if (body.find("type@=tsgs") == std::string_view::npos) return std::nullopt;
  const auto raw = RawValues(body, kNames);
  if (raw[kType] != "tsgs") return std::nullopt;
  return GrabMessage{Decoded(raw[kRoom]), Decoded(raw[kGiverId]), Decoded(raw[kGiver]),
                     Decoded(raw[kGrabber]), Decoded(raw[kSilver])};
}

}  // namespace kestrova::recognition
