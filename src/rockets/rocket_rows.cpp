#include "rockets/rocket_rows.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "rockets/broadcast.h"

namespace kestrova::rockets {

RocketRows::RocketRows(const ports::Clock& clock, text::ClockStyle style,
                       std::vector<RowSink*> sinks)
    : m_clock(clock), m_style(style), m_sinks(std::move(sinks)) {
  std::erase(m_sinks, nullptr);
}

bool RocketRows::OnBarrageFrame(std::span<const std::uint8_t> frame,
                                const barrage::BodyPass& pass) {
  std::optional<Broadcast> broadcast = RecognizeRocket(frame, m_clock, pass);
  if (!broadcast) return false;
  RocketRow row = MakeRocketRow(std::move(*broadcast), m_style);
  row.receivedAt = m_clock.Now();
  for (RowSink* sink : m_sinks) sink->OnRow(row);
  return true;
}

}  // namespace kestrova::rockets
