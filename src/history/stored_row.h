#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "rows/rocket_row.h"

// A row as the history keeps it: every text in UTF-8 (what SQLite's TEXT holds and what an
// export writes), the typed fields beside the cells. Pure values; safe on any thread.
namespace kestrova::history {

struct StoredRow {
  // The rocket's id among rows (RocketRow::id): its bid, else a hash of its body.
  std::string id;
  // When the frame reached the rows, in Unix milliseconds.
  std::int64_t receivedMs = 0;
  std::optional<std::int64_t> giftSeconds;
  bool timeOfItsOwn = true;
  // The eight cells as the list shows them. Giver, anchor, gift, count and room are the
  // broadcast's own texts as well.
  std::string giftBoxText;
  std::string giver;
  std::string anchor;
  std::string gift;
  std::string count;
  std::string giftTimeText;
  std::string grabEndsText;
  std::string room;
  std::string giftId;    // gfid
  std::string category;  // cl2
  std::optional<std::int64_t> value;
  bool alert = true;
  int link = 0;
  std::optional<std::int64_t> boxOpens;
  std::optional<std::int64_t> boxCloses;
  // Whether the rocket carried a gift box. Every row the program lists does today; the field is
  // kept so that counts stay right if rockets without a box are ever listed too.
  bool giftBox = true;

  bool operator==(const StoredRow&) const = default;
};

StoredRow ToStoredRow(const rows::RocketRow& row);
// The row again as the list and the row log know it (texts back in code page 936), for the rows
// shown again at start and for the exports that reuse the row log's writers.
rows::RocketRow ToRocketRow(const StoredRow& stored);

// The row log's JSON object (rows::RowJsonObject, the same fields with the same values) with
// the stored fields it lacks: id, giftId, category, value, alert, link, boxOpens, boxCloses and
// giftBox.
nlohmann::ordered_json StoredRowJson(const StoredRow& row);
// The same into an object that an earlier call filled, for writers of many rows: its keys stand
// already, and only the values change.
void FillStoredRowJson(const StoredRow& row, nlohmann::ordered_json& object);

}  // namespace kestrova::history
