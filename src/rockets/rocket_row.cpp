#include "rockets/rocket_row.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "rockets/gift_time.h"
#include "text/program_texts.h"

namespace kestrova::rockets {
namespace {

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

bool AllDecimalDigits(const AnsiText& text) {
  return std::all_of(text.begin(), text.end(), IsDecimalDigit);
}

AnsiText& CellOf(RowCells& cells, Column column) {
  return cells[static_cast<std::size_t>(column)];
}

// The end cell: from the moment itself where the time text is ten characters, not from the time
// cell's text, since with a 12-hour clock that text has lost whether it was morning or evening.
// A millisecond text's end is shown as the time cell shows the text, and any other text as it
// stands in the time cell.
AnsiText GrabEndsCell(const AnsiText& giftTime, std::optional<std::int64_t> grabEnds,
                      text::ClockStyle style) {
  const GiftTimeText read = ReadGiftTime(giftTime);
  if (read.unit == GiftTimeText::Unit::Seconds && grabEnds) {
    return text::FormatUnixSeconds(*grabEnds, style);
  }
  if (read.unit == GiftTimeText::Unit::Milliseconds) {
    return text::FormatTimestamp(std::to_string(read.number + kGrabWindowSeconds * 1000), style);
  }
  return text::FormatTimestamp(giftTime, style);
}

}  // namespace

std::optional<std::int64_t> GrabEnds(const RocketRow& row) {
  if (row.boxCloses) return row.boxCloses;
  return GiftGrabEnds(row);
}

std::optional<std::int64_t> GrabOpens(const RocketRow& row) {
  if (row.boxOpens) return row.boxOpens;
  return row.giftSeconds;
}

std::optional<std::int64_t> GiftGrabEnds(const RocketRow& row) {
  if (!row.giftSeconds ||
      *row.giftSeconds > std::numeric_limits<std::int64_t>::max() - kGrabWindowSeconds) {
    return std::nullopt;
  }
  return *row.giftSeconds + kGrabWindowSeconds;
}

RocketRow MakeRocketRow(Broadcast&& broadcast, text::ClockStyle style) {
  RocketRow row;
  row.giftSeconds = broadcast.giftSeconds;
  row.timeOfItsOwn = broadcast.timeOfItsOwn;
  RowCells& cells = row.cells;
  CellOf(cells, Column::GiftBox) = text::Texts().giftBoxMark;
  CellOf(cells, Column::GiftTime) = text::FormatTimestamp(broadcast.giftTime, style);
  CellOf(cells, Column::GrabEnds) = GrabEndsCell(broadcast.giftTime, GiftGrabEnds(row), style);
  CellOf(cells, Column::Giver) = std::move(broadcast.giver);
  CellOf(cells, Column::Anchor) = std::move(broadcast.anchor);
  CellOf(cells, Column::Gift) = std::move(broadcast.gift);
  CellOf(cells, Column::Count) = std::move(broadcast.count);
  CellOf(cells, Column::Room) = std::move(broadcast.room);
  row.giftId = std::move(broadcast.giftId);
  row.category = std::move(broadcast.category);
  row.bid = std::move(broadcast.bid);
  row.es = std::move(broadcast.es);
  row.gs = std::move(broadcast.gs);
  row.giverId = std::move(broadcast.giverId);
  return row;
}

std::optional<AnsiText> RoomPageUrl(const AnsiText& room) {
  if (!AllDecimalDigits(room)) return std::nullopt;
  return AnsiText(RoomPagePrefix) + room;
}

}  // namespace kestrova::rockets
