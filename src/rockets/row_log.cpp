#include "rockets/row_log.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "text/text.h"

namespace kestrova::rockets {
namespace {

std::string Utf8Cell(const RocketRow& row, Column column) {
  return text::GbkToUtf8(row.Cell(column));
}

// Unix seconds, or null when there is no moment or it is not the gift's own.
nlohmann::ordered_json Moment(const RocketRow& row, const std::optional<std::int64_t>& moment) {
  if (!row.timeOfItsOwn || !moment) return nullptr;
  return *moment;
}

// Unix seconds, or null while unknown.
nlohmann::ordered_json Known(const std::optional<std::int64_t>& moment) {
  if (!moment) return nullptr;
  return *moment;
}

// Whether a 936 text may hold a tab, a line feed or a carriage return: whether it holds any byte
// below 0x0E, eight bytes looked at a time. These bytes are never part of a double-byte
// character or a four-byte form, nor of UTF-8's longer sequences, so a cell without them gives a
// line piece without them.
bool MayHoldLineBreaks(std::string_view cell) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  constexpr std::uint64_t kFourteens = 0x0E0E0E0E0E0E0E0EULL;
  std::size_t i = 0;
  for (; i + 8 <= cell.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, cell.data() + i, 8);
    if (((word - kFourteens) & ~word & kHighBits) != 0) return true;
  }
  for (; i < cell.size(); ++i) {
    if (static_cast<unsigned char>(cell[i]) < 0x0E) return true;
  }
  return false;
}

}  // namespace

void AppendRowLogLine(const RocketRow& row, std::string& out) {
  // Written in place: a 936 byte never takes more than three bytes of UTF-8, and the
  // separators and the line break take one each.
  std::size_t most = kColumnCount;
  for (const AnsiText& cell : row.cells) most += cell.size() * 3;
  const std::size_t start = out.size();
  out.resize(start + most);
  char* put = out.data() + start;
  for (int column = 0; column < kColumnCount; ++column) {
    if (column > 0) *put++ = '\t';
    const AnsiText& cell = row.cells[static_cast<std::size_t>(column)];
    char* const cellStart = put;
    put = text::WriteGbkAsUtf8(cell, put);
    if (!MayHoldLineBreaks(cell)) continue;
    for (char* c = cellStart; c != put; ++c) {
      if (*c == '\t' || *c == '\n' || *c == '\r') *c = ' ';
    }
  }
  *put++ = '\n';
  out.resize(static_cast<std::size_t>(put - out.data()));
}

std::string RowLogLine(const RocketRow& row) {
  std::string line;
  AppendRowLogLine(row, line);
  return line;
}

std::string RowJsonLine(const RocketRow& row) {
  return JsonLine(RowJsonObject(row));
}

std::string JsonLine(const nlohmann::ordered_json& object) {
  return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

nlohmann::ordered_json RowJsonObject(const RocketRow& row) {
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
      {"giftTime", Moment(row, row.giftSeconds)},
      {"grabEnds", Moment(row, GiftGrabEnds(row))},
      {"giftTimeText", Utf8Cell(row, Column::GiftTime)},
      {"grabEndsText", Utf8Cell(row, Column::GrabEnds)},
      {"url",
       url ? nlohmann::ordered_json(text::GbkToUtf8(*url)) : nlohmann::ordered_json(nullptr)},
      {"receivedAt", static_cast<double>(receivedMs) / 1000.0},
      {"id", text::GbkToUtf8(row.id)},
      {"boxOpens", Known(row.boxOpens)},
      {"boxCloses", Known(row.boxCloses)},
  };
  return object;
}

void RowLog::OnRow(const RocketRow& row) {
  Write(m_format == RowLogFormat::Json ? RowJsonLine(row) : RowLogLine(row));
}

void RowLog::OnRowUpdated(const RocketRow& row) {
  if (m_format == RowLogFormat::Json) Write(RowJsonLine(row));
}

void RowLog::Write(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), m_out);
  std::fflush(m_out);
}

}  // namespace kestrova::rockets
