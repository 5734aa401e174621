#include "rockets/rocket_rows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "rockets/broadcast.h"

namespace kestrova::rockets {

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
                       std::vector<RowSink*> sinks, RowJudge judge)
    : m_clock(clock), m_style(style), m_sinks(std::move(sinks)), m_judge(std::move(judge)) {
  std::erase(m_sinks, nullptr);
}

bool RocketRows::OnBarrageFrame(std::span<const std::uint8_t> frame, const barrage::BodyPass& pass,
                                int link) {
  std::optional<Broadcast> broadcast = RecognizeRocket(frame, m_clock, pass);
  if (!broadcast) return false;
  RocketRow row = MakeRocketRow(std::move(*broadcast), m_style);
  row.receivedAt = m_clock.Now();
  row.link = link;
  if (!row.bid.empty()) {
    row.id = row.bid;
  } else if (const std::optional<std::string_view> body = RocketCandidateBody(frame, pass)) {
    row.id = BodyId(*body);
  }
  Hand(std::move(row));
  return true;
}

void RocketRows::Deliver(RocketRow row) {
  Hand(std::move(row));
}

void RocketRows::Hand(RocketRow row) {
  if (m_judge) m_judge(row);
  for (RowSink* sink : m_sinks) sink->OnRow(row);
  if (row.id.empty()) return;
  m_recent.push_back(std::move(row));
  if (m_recent.size() > kRemembered) m_recent.pop_front();
}

void RocketRows::UpdateBoxTimes(const AnsiText& id, std::int64_t opens, std::int64_t closes) {
  // The newest first: a box's moments come within minutes of its rocket.
  const auto found = std::find_if(m_recent.rbegin(), m_recent.rend(),
                                  [&id](const RocketRow& row) { return row.id == id; });
  if (found == m_recent.rend()) return;
  if (found->boxOpens == opens && found->boxCloses == closes) return;
  found->boxOpens = opens;
  found->boxCloses = closes;
  for (RowSink* sink : m_sinks) sink->OnRowUpdated(*found);
}

}  // namespace kestrova::rockets
