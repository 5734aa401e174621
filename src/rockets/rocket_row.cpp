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

// The cells of a record of six texts or more.
void FillCells(RowCells& cells, const RocketRecord& record, text::ClockStyle style) {
  cells[static_cast<std::size_t>(Column::GiftBox)] = text::Texts().giftBoxMark;
  cells[static_cast<std::size_t>(Column::Giver)] = record[0];
  cells[static_cast<std::size_t>(Column::Anchor)] = record[1];
  cells[static_cast<std::size_t>(Column::Gift)] = record[2];
  cells[static_cast<std::size_t>(Column::Count)] = record[3];
  cells[static_cast<std::size_t>(Column::GiftTime)] = text::FormatTimestamp(record[5], style);
  cells[static_cast<std::size_t>(Column::GrabEnds)] = GrabWindowEnd(record[5], style);
  cells[static_cast<std::size_t>(Column::Room)] = record[4];
}

}  // namespace

std::optional<RowCells> RocketRowCells(const RocketRecord& record, text::ClockStyle style) {
  if (record.size() < kRocketTexts) return std::nullopt;
  std::optional<RowCells> cells(std::in_place);
  FillCells(*cells, record, style);
  return cells;
}

std::optional<RocketRow> MakeRocketRow(const RocketRecord& record, text::ClockStyle style) {
  if (record.size() < kRocketTexts) return std::nullopt;
  // Built in place: every row of the stream passes here, and its cells are moved no more.
  std::optional<RocketRow> row(std::in_place);
  FillCells(row->cells, record, style);
  row->giftSeconds = GiftSeconds(record[5]);
  return row;
}

std::optional<AnsiText> RoomPageUrl(const AnsiText& room) {
  if (!AllDecimalDigits(room)) return std::nullopt;
  return AnsiText(RoomPagePrefix) + room;
}

}  // namespace kestrova::rockets
