#include "rockets/row_log.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "text/text.h"

namespace kestrova::rockets {
namespace {

std::string Utf8Cell(const RocketRow& row, Column column) {
  return text::GbkToUtf8(row.Cell(column));
}

// Unix seconds, or null when the moment is not the gift's own.
nlohmann::ordered_json Moment(const RocketRow& row, std::int64_t after) {
  if (!row.timeOfItsOwn || !row.giftSeconds) return nullptr;
  return *row.giftSeconds + after;
}

}  // namespace

std::string RowLogLine(const RocketRow& row) {
  std::string line;
  for (int column = 0; column < kColumnCount; ++column) {
    if (column > 0) line += '\t';
    const std::size_t start = line.size();
    line += text::GbkToUtf8(row.cells[static_cast<std::size_t>(column)]);
    for (std::size_t i = start; i < line.size(); ++i) {
      if (line[i] == '\t' || line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    }
  }
  line += '\n';
  return line;
}

std::string RowJsonLine(const RocketRow& row) {
  const AnsiText& room = row.Cell(Column::Room);
  std::optional<AnsiText> url = room.empty() ? std::nullopt : RoomPageUrl(room);
  const auto receivedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(row.receivedAt.time_since_epoch())
          .count();
  // Invalid UTF-8 (a server's broken bytes survive as "?" or U+FFFD already) is replaced
  // rather than refused, so that a row is never lost to its encoding.
  nlohmann::ordered_json object{
      {"giver", Utf8Cell(row, Column::Giver)},
      {"anchor", Utf8Cell(row, Column::Anchor)},
      {"gift", Utf8Cell(row, Column::Gift)},
      {"count", Utf8Cell(row, Column::Count)},
      {"room", Utf8Cell(row, Column::Room)},
      {"giftTime", Moment(row, 0)},
      {"grabEnds", Moment(row, kGrabWindowSeconds)},
      {"giftTimeText", Utf8Cell(row, Column::GiftTime)},
      {"grabEndsText", Utf8Cell(row, Column::GrabEnds)},
      {"url",
       url ? nlohmann::ordered_json(text::GbkToUtf8(*url)) : nlohmann::ordered_json(nullptr)},
      {"receivedAt", static_cast<double>(receivedMs) / 1000.0},
  };
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

void RowLog::OnRow(const RocketRow& row) {
  const std::string line = m_format == RowLogFormat::Json ? RowJsonLine(row) : RowLogLine(row);
  std::fwrite(line.data(), 1, line.size(), m_out);
  std::fflush(m_out);
}

}  // namespace kestrova::rockets
