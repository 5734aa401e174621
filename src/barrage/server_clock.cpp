#include "barrage/server_clock.h"

#include <algorithm>
#include <vector>

#include "text/program_texts.h"

namespace kestrova::barrage {

AnsiText ClockNote(std::int64_t offsetMs) {
  if (offsetMs <= kClockNoteMs && offsetMs >= -kClockNoteMs) return {};
  const auto& texts = text::Texts();
  const std::int64_t seconds = ((offsetMs < 0 ? -offsetMs : offsetMs) + 500) / 1000;
  return (offsetMs < 0 ? texts.clockAhead : texts.clockBehind) + std::to_string(seconds) +
         texts.seconds;
}

std::string ClockLine(std::int64_t offsetMs) {
  if (offsetMs <= kClockTraceMs && offsetMs >= -kClockTraceMs) return {};
  const std::int64_t tenths = ((offsetMs < 0 ? -offsetMs : offsetMs) + 50) / 100;
  return "the computer's clock is " + std::to_string(tenths / 10) + "." +
         std::to_string(tenths % 10) + " s " + (offsetMs < 0 ? "ahead of" : "behind") +
         " the server's; the platform's moments are corrected by it";
}

std::chrono::system_clock::time_point ServerClock::Now() const {
  return m_local.Now() + std::chrono::milliseconds(OffsetMs());
}

bool ServerClock::Observe(std::int64_t serverMs, std::chrono::system_clock::time_point arrivedAt) {
  const std::int64_t localMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(arrivedAt.time_since_epoch()).count();
  const std::int64_t offset = serverMs - localMs;
  if (offset > kLargestOffsetMs || offset < -kLargestOffsetMs) return false;
  m_samples[m_next] = offset;
  m_next = (m_next + 1) % m_samples.size();
  m_count = std::min(m_count + 1, m_samples.size());
  std::vector<std::int64_t> sorted(m_samples.begin(),
                                   m_samples.begin() + static_cast<std::ptrdiff_t>(m_count));
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
  std::nth_element(sorted.begin(), middle, sorted.end());
  const std::int64_t before = OffsetMs();
  m_offsetMs.store(*middle, std::memory_order_relaxed);
  if (*middle != before && m_sink) m_sink(*middle);
  return true;
}

}  // namespace kestrova::barrage
