#include "barrage/server_clock.h"

#include <algorithm>
#include <vector>

namespace kestrova::barrage {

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
  m_offsetMs.store(*middle, std::memory_order_relaxed);
  return true;
}

}  // namespace kestrova::barrage
