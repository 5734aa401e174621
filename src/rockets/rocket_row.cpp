#include "rockets/rocket_row.h"

#include <algorithm>
#include <string>

#include "text/program_texts.h"

namespace kestrova::rockets {
namespace {

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

bool AllDecimalDigits(const AnsiText& text) {
  return std::all_of(text.begin(), text.end(), IsDecimalDigit);
}

// The number a time text's leading digits spell, 0 when there are none.
std::int64_t LeadingNumber(const AnsiText& text) {
  std::int64_t value = 0;
  for (char c : text) {
    if (!IsDecimalDigit(c)) break;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Milliseconds: any all-digit time that is not ten characters long, as the display takes it.
bool IsMillisecondText(const AnsiText& giftTime) {
  return !giftTime.empty() && giftTime.size() != 10 && giftTime.size() <= 18 &&
         AllDecimalDigits(giftTime);
}

AnsiText GrabWindowEnd(const AnsiText& giftTime, text::ClockStyle style) {
  if (giftTime.size() == 10) {
    // From the moment itself, not from its display text: with a 12-hour clock the text has
    // lost whether it was morning or evening.
    return text::FormatUnixSeconds(LeadingNumber(giftTime) + kGrabWindowSeconds, style);
  }
  if (IsMillisecondText(giftTime)) {
    return text::FormatTimestamp(
        std::to_string(LeadingNumber(giftTime) + kGrabWindowSeconds * 1000), style);
  }
  return text::FormatTimestamp(giftTime, style);
}

std::optional<std::int64_t> GiftSeconds(const AnsiText& giftTime) {
  if (giftTime.size() == 10) return LeadingNumber(giftTime);
  if (IsMillisecondText(giftTime)) return LeadingNumber(giftTime) / 1000;
  return std::nullopt;
}

}  // namespace

std::optional<RowCells> RocketRowCells(const RocketRecord& record, text::ClockStyle style) {
  if (record.size() < kRocketTexts) return std::nullopt;
  return RowCells{
      text::Texts().giftBoxMark,
      record[0],
      record[1],
      record[2],
      record[3],
      text::FormatTimestamp(record[5], style),
      GrabWindowEnd(record[5], style),
      record[4],
  };
}

std::optional<RocketRow> MakeRocketRow(const RocketRecord& record, text::ClockStyle style) {
  std::optional<RowCells> cells = RocketRowCells(record, style);
  if (!cells) return std::nullopt;
  RocketRow row;
  row.cells = std::move(*cells);
  row.giftSeconds = GiftSeconds(record[5]);
  return row;
}

std::optional<AnsiText> RoomPageUrl(const AnsiText& room) {
  if (!AllDecimalDigits(room)) return std::nullopt;
  return AnsiText(RoomPagePrefix) + room;
}

}  // namespace kestrova::rockets
