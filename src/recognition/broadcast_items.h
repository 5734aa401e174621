#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "ports/ports.h"
#include "ports/types.h"
#include "recognition/broadcast.h"

// The items of a rocket broadcast as both roads of recognition read them (broadcast.cpp, the
// described road through the 936 text; raw_road.cpp, the road over the raw UTF-8 text): the keys,
// the broadcast pattern built from them, and the small helpers over a value. Declared once here so
// that the two roads can never disagree on a key. Internal to recognition.
namespace kestrova::recognition::items {

inline constexpr std::string_view kTypeMarker = "type@=spbc/";
inline constexpr std::string_view kGiftBoxKey = "/gb@=";

// An item's key and the field of the broadcast its value fills.
struct ItemField {
  std::string_view key;
  AnsiText Broadcast::*field;
};

// The items the broadcast pattern captures, in order. The pattern and the hand matcher are both
// built from this table.
inline constexpr std::array<ItemField, 5> kCapturedItems = {{{"sn", &Broadcast::giver},
                                                             {"dn", &Broadcast::anchor},
                                                             {"gn", &Broadcast::gift},
                                                             {"gc", &Broadcast::count},
                                                             {"drid", &Broadcast::room}}};
// The gift's time: the first run of this many digits after the last captured item.
inline constexpr std::size_t kTimeDigits = 10;
inline constexpr std::size_t kGroups = kCapturedItems.size() + 1;

// The items taken by key, each the first after the type marker.
inline constexpr std::array<ItemField, 6> kKeyedItems = {{{"/gfid@=", &Broadcast::giftId},
                                                          {"/cl2@=", &Broadcast::category},
                                                          {"/bid@=", &Broadcast::bid},
                                                          {"/es@=", &Broadcast::es},
                                                          {"/gs@=", &Broadcast::gs},
                                                          {"/sid@=", &Broadcast::giverId}}};
// The bid, whose value may also hold the gift's time.
inline constexpr std::size_t kBidItem = 2;
static_assert(kKeyedItems[kBidItem].field == &Broadcast::bid);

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
inline constexpr std::array<BuiltText, sizeof...(K)> KeysBefore(
    std::index_sequence<K...> /*keys*/) {
  return {KeyBefore(K)...};
}
inline constexpr auto kKeysBefore = KeysBefore(std::make_index_sequence<kCapturedItems.size()>{});

// Every value is taken as any characters up to the next key ("." would not cross a line break
// inside a value), and the time is optional.
inline constexpr BuiltText kPatternText = [] {
  BuiltText pattern;
  for (const BuiltText& key : kKeysBefore) {
    pattern += key.View();
    pattern += std::string_view(R"re(([\s\S]*?))re");
  }
  pattern += std::string_view(R"re(/(?:[\s\S]*?(\d{)re");
  pattern += kTimeDigits;
  pattern += std::string_view("}))?");
  return pattern;
}();

inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The protocol escapes "/" as "@S" and "@" as "@A" inside values; "@S" goes first so that an
// escaped "@" followed by "S" (written "@AS") stays "@S".
void Unescape(AnsiText& value);
// The value of the item whose key ends at `begin`: up to the next "/" byte, or to the end. No
// double-byte character of 936 or its four-byte forms holds that byte, nor does UTF-8, so this
// is also the next "/" character.
std::string_view ValueFrom(std::string_view text, std::size_t begin);
// Whether a bid value is shaped <digits>_<ten digits>_<digits>; if so its ten digits.
std::optional<std::string_view> TimeInBid(std::string_view value);
// The gift's time: the one inside `bid` when the body has one, else the sixth group, else the
// arrival time; and the moment it stands for, read from it here once.
void FinishTime(Broadcast& broadcast, std::string_view bidTime, const ports::Clock& clock);
// The field group g (1-based in the pattern, 0-based here) fills.
AnsiText& GroupField(Broadcast& broadcast, std::size_t g);
// The sixth group as the described reading finds it: the first run of ten ASCII digits in the
// UTF-8 text after the "/" that ends drid's value, read with its percent escapes undone, so that
// an escape's hex digits never join a run ("x@=%201500000000" holds 1500000000). Empty when the
// text has none.
AnsiText DecodedTimeRun(std::string_view utf8Rest);

}  // namespace kestrova::recognition::items
