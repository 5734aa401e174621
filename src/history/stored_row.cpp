#include "history/stored_row.h"

#include <chrono>

#include "rows/row_log.h"
#include "text/code_page.h"

namespace kestrova::history {
namespace {

nlohmann::ordered_json NumberOrNull(const std::optional<std::int64_t>& number) {
  if (!number) return nullptr;
  return *number;
}

}  // namespace

StoredRow ToStoredRow(const rows::RocketRow& row) {
  using rows::Column;
  StoredRow stored;
  stored.id = text::GbkToUtf8(row.id);
  stored.receivedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(row.receivedAt.time_since_epoch())
          .count();
  stored.giftSeconds = row.giftSeconds;
  stored.timeOfItsOwn = row.timeOfItsOwn;
  stored.giftBoxText = text::GbkToUtf8(row.Cell(Column::GiftBox));
  stored.giver = text::GbkToUtf8(row.Cell(Column::Giver));
  stored.anchor = text::GbkToUtf8(row.Cell(Column::Anchor));
  stored.gift = text::GbkToUtf8(row.Cell(Column::Gift));
  stored.count = text::GbkToUtf8(row.Cell(Column::Count));
  stored.giftTimeText = text::GbkToUtf8(row.Cell(Column::GiftTime));
  stored.grabEndsText = text::GbkToUtf8(row.Cell(Column::GrabEnds));
  stored.room = text::GbkToUtf8(row.Cell(Column::Room));
  stored.giftId = text::GbkToUtf8(row.giftId);
  stored.category = text::GbkToUtf8(row.category);
  stored.value = row.value;
  stored.alert = row.alert;
  stored.link = row.link;
  stored.boxOpens = row.boxOpens;
  stored.boxCloses = row.boxCloses;
  return stored;
}

rows::RocketRow ToRocketRow(const StoredRow& stored) {
  using rows::Column;
  rows::RocketRow row;
  const auto cell = [&row](Column column) -> AnsiText& {
    return row.cells[static_cast<std::size_t>(column)];
  };
  cell(Column::GiftBox) = text::Utf8ToGbk(stored.giftBoxText);
  cell(Column::Giver) = text::Utf8ToGbk(stored.giver);
  cell(Column::Anchor) = text::Utf8ToGbk(stored.anchor);
  cell(Column::Gift) = text::Utf8ToGbk(stored.gift);
  cell(Column::Count) = text::Utf8ToGbk(stored.count);
  cell(Column::GiftTime) = text::Utf8ToGbk(stored.giftTimeText);
  cell(Column::GrabEnds) = text::Utf8ToGbk(stored.grabEndsText);
  cell(Column::Room) = text::Utf8ToGbk(stored.room);
  row.giftSeconds = stored.giftSeconds;
  row.timeOfItsOwn = stored.timeOfItsOwn;
  row.receivedAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::milliseconds(stored.receivedMs)));
  row.giftId = text::Utf8ToGbk(stored.giftId);
  row.category = text::Utf8ToGbk(stored.category);
  row.id = text::Utf8ToGbk(stored.id);
  row.link = stored.link;
  row.value = stored.value;
  row.alert = stored.alert;
  row.boxOpens = stored.boxOpens;
  row.boxCloses = stored.boxCloses;
  return row;
}

void FillStoredRowJson(const StoredRow& row, nlohmann::ordered_json& object) {
  // The row log's fields from the stored texts as they are, not through 936 and RowJsonObject,
  // and into an object whose keys already stand: an export of a million rows spends a second
  // here rather than ten. The export's test holds the two to the same fields and values.
  rows::RocketRow moments;
  moments.giftSeconds = row.giftSeconds;
  const bool own = row.timeOfItsOwn;
  const std::optional<AnsiText> url = row.room.empty() ? std::nullopt : rows::RoomPageUrl(row.room);
  object["giver"] = row.giver;
  object["anchor"] = row.anchor;
  object["gift"] = row.gift;
  object["count"] = row.count;
  object["room"] = row.room;
  object["giftTime"] = NumberOrNull(own ? row.giftSeconds : std::nullopt);
  object["grabEnds"] = NumberOrNull(own ? rows::GiftGrabEnds(moments) : std::nullopt);
  object["giftTimeText"] = row.giftTimeText;
  object["grabEndsText"] = row.grabEndsText;
  object["url"] = url ? nlohmann::ordered_json(*url) : nlohmann::ordered_json(nullptr);
  object["receivedAt"] = static_cast<double>(row.receivedMs) / 1000.0;
  object["id"] = row.id;
  object["boxOpens"] = NumberOrNull(row.boxOpens);
  object["boxCloses"] = NumberOrNull(row.boxCloses);
  object["giftId"] = row.giftId;
  object["category"] = row.category;
  object["value"] = NumberOrNull(row.value);
  object["alert"] = row.alert;
  // What only the history keeps, after the row log's fields.
  object["link"] = row.link;
  object["giftBox"] = row.giftBox;
}

nlohmann::ordered_json StoredRowJson(const StoredRow& row) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  FillStoredRowJson(row, object);
  return object;
}

}  // namespace kestrova::history
