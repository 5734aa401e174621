#include "rows/rocket_row.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace kestrova::rows {
namespace {

bool IsDecimalDigit(char c) {
  return c >= '0' && c <= '9';
}

bool AllDecimalDigits(const AnsiText& text) {
  return std::all_of(text.begin(), text.end(), IsDecimalDigit);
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

std::optional<AnsiText> RoomPageUrl(const AnsiText& room) {
  if (!AllDecimalDigits(room)) return std::nullopt;
  return AnsiText(RoomPagePrefix) + room;
}

}  // namespace kestrova::rows
