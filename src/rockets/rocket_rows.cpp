#include "rockets/rocket_rows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "recognition/broadcast.h"
#include "recognition/gift_time.h"
#include "text/program_texts.h"

namespace kestrova::rockets {

namespace {

using rows::Column;
using rows::RocketRow;
using rows::RowCells;

AnsiText& CellOf(RowCells& cells, Column column) {
  return cells[static_cast<std::size_t>(column)];
}

// The two time cells, from the gift's time as recognition read it. A ten-character time is shown
// from its moment, and so is the end: from the moment itself, not from the time cell's text,
// since with a 12-hour clock that text has lost whether it was morning or evening. A
// millisecond time and its end are shown as the script engine writes a date; any other text
// as it stands in the time cell.
struct TimeCells {
  AnsiText gift;
  AnsiText grabEnds;
};
TimeCells TimeCellsOf(const AnsiText& giftTime, const recognition::GiftTimeText& read,
                      std::optional<std::int64_t> grabEnds, text::ClockStyle style) {
  using Unit = recognition::GiftTimeText::Unit;
  if (read.unit == Unit::Seconds) {
    AnsiText gift = text::FormatUnixSeconds(read.number, style);
    AnsiText ends = grabEnds ? text::FormatUnixSeconds(*grabEnds, style) : gift;
    return {std::move(gift), std::move(ends)};
  }
  AnsiText gift = text::FormatTimestamp(giftTime, style);
  if (read.unit == Unit::Milliseconds) {
    return {std::move(gift),
            text::FormatTimestamp(std::to_string(read.number + rows::kGrabWindowSeconds * 1000),
                                  style)};
  }
  AnsiText ends = gift;
  return {std::move(gift), std::move(ends)};
}

}  // namespace

RocketRow MakeRocketRow(recognition::Broadcast&& broadcast, text::ClockStyle style) {
  RocketRow row;
  row.giftSeconds = broadcast.giftSeconds;
  row.timeOfItsOwn = broadcast.timeOfItsOwn;
  RowCells& cells = row.cells;
  CellOf(cells, Column::GiftBox) = text::Texts().giftBoxMark;
  TimeCells times =
      TimeCellsOf(broadcast.giftTime, broadcast.giftTimeRead, rows::GiftGrabEnds(row), style);
  CellOf(cells, Column::GiftTime) = std::move(times.gift);
  CellOf(cells, Column::GrabEnds) = std::move(times.grabEnds);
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

AnsiText BodyId(std::string_view body) {
  // FNV-1a: stable across runs and machines, which std::hash is not promised to be.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : body) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  constexpr std::string_view kDigits = "0123456789abcdef";
  AnsiText id(16, '0');
  for (std::size_t i = 0; i < id.size(); ++i) {
    id[id.size() - 1 - i] = kDigits[(hash >> (4 * i)) & 0xF];
  }
  return id;
}

RocketRows::RocketRows(const ports::Clock& clock, text::ClockStyle style,
                       std::vector<rows::RowSink*> sinks, rows::RowJudge judge)
    : m_clock(clock), m_style(style), m_sinks(std::move(sinks)), m_judge(std::move(judge)) {
  std::erase(m_sinks, nullptr);
}

bool RocketRows::OnBarrageFrame(std::span<const std::uint8_t> frame, const barrage::BodyPass& pass,
                                int link) {
  std::optional<recognition::Broadcast> broadcast =
      recognition::RecognizeRocket(frame, m_clock, pass);
  if (!broadcast) return false;
  rows::RocketRow row = MakeRocketRow(std::move(*broadcast), m_style);
  row.receivedAt = m_clock.Now();
  row.link = link;
  if (!row.bid.empty()) {
    row.id = row.bid;
  } else if (const std::optional<std::string_view> body =
                 recognition::RocketCandidateBody(frame, pass)) {
    row.id = BodyId(*body);
  }
  Hand(std::move(row));
  return true;
}

void RocketRows::Deliver(rows::RocketRow row) {
  Hand(std::move(row));
}

void RocketRows::Hand(rows::RocketRow row) {
  if (m_judge) m_judge(row);
  for (rows::RowSink* sink : m_sinks) sink->OnRow(row);
  if (row.id.empty()) return;
  m_recent.push_back(std::move(row));
  if (m_recent.size() > kRemembered) m_recent.pop_front();
}

void RocketRows::UpdateBoxTimes(const AnsiText& id, std::int64_t opens, std::int64_t closes) {
  // The newest first: a box's moments come within minutes of its rocket.
  const auto found = std::find_if(m_recent.rbegin(), m_recent.rend(),
                                  [&id](const rows::RocketRow& row) { return row.id == id; });
  if (found == m_recent.rend()) return;
  if (found->boxOpens == opens && found->boxCloses == closes) return;
  found->boxOpens = opens;
  found->boxCloses = closes;
  // The end cell follows the box: its own close, not the gift's moment plus 120 s, which on
  // today's platform passes before the box has even opened.
  CellOf(found->cells, Column::GrabEnds) = text::FormatUnixSeconds(closes, m_style);
  for (rows::RowSink* sink : m_sinks) sink->OnRowUpdated(*found);
}

}  // namespace kestrova::rockets
