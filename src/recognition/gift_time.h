#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// How the list reads a gift's time text, shared by recognition, which takes the gift's moment
// from it once, and by the row's end cell, which shows the end of a millisecond text in
// milliseconds, as the time cell shows the text. Pure functions; safe on any thread.
namespace kestrova::recognition {

struct GiftTimeText {
  // Ten characters are Unix seconds, as the time cell formats them; any other text of one to
  // eighteen decimal digits is milliseconds, as the time cell's formatting takes it; anything
  // else stands for no moment the list can show.
  enum class Unit { Seconds, Milliseconds, None };
  Unit unit = Unit::None;
  // The number the text's leading decimal digits spell, 0 when there are none.
  std::int64_t number = 0;

  bool operator==(const GiftTimeText&) const = default;
};

inline GiftTimeText ReadGiftTime(std::string_view text) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  GiftTimeText read;
  std::size_t digits = 0;
  // Eighteen digits always fit in 64 bits; a longer run is never a millisecond text.
  while (digits < text.size() && digits < 19 && isDigit(text[digits])) {
    read.number = read.number * 10 + (text[digits] - '0');
    ++digits;
  }
  if (text.size() == 10) {
    read.unit = GiftTimeText::Unit::Seconds;
  } else if (!text.empty() && text.size() <= 18 && digits == text.size()) {
    read.unit = GiftTimeText::Unit::Milliseconds;
  }
  return read;
}

inline std::optional<std::int64_t> GiftSecondsOf(const GiftTimeText& read) {
  switch (read.unit) {
    case GiftTimeText::Unit::Seconds:
      return read.number;
    case GiftTimeText::Unit::Milliseconds:
      return read.number / 1000;
    case GiftTimeText::Unit::None:
      break;
  }
  return std::nullopt;
}

}  // namespace kestrova::recognition
