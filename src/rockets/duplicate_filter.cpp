#include "rockets/duplicate_filter.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace kestrova::rockets {

bool DuplicateFilter::FirstArrival(int link, std::string_view body, TimePoint now) {
  Forget(now);
  const std::size_t index = link >= 0 && link < kMaxLinks ? static_cast<std::size_t>(link) : 0;
  const Key key{std::hash<std::string_view>{}(body), body.size()};
  auto found = m_entries.find(key);
  if (found == m_entries.end()) {
    if (m_entries.size() >= m_limits.capacity) {
      // Full: the body heard least recently goes, as if its time were up.
      while (!m_order.empty() && m_entries.size() >= m_limits.capacity) {
        const auto [oldest, stamp] = m_order.front();
        m_order.pop_front();
        const auto entry = m_entries.find(oldest);
        if (entry != m_entries.end() && entry->second.lastArrival == stamp) m_entries.erase(entry);
      }
    }
    found = m_entries.emplace(key, Entry{}).first;
  }
  Entry& entry = found->second;
  entry.lastArrival = now;
  m_order.emplace_back(key, now);
  const std::uint32_t arrival = ++entry.arrivals[index];
  // This link's k-th copy is a new broadcast only when no link has brought a k-th one yet.
  const bool first = arrival > entry.passed;
  if (first) entry.passed = arrival;

  // A body arriving again and again leaves a place in the order each time; keep the order
  // within a fixed multiple of what is remembered.
  if (m_order.size() > 2 * m_limits.capacity + 64) {
    std::vector<std::pair<Key, TimePoint>> newest;
    newest.reserve(m_entries.size());
    for (const auto& [k, e] : m_entries) newest.emplace_back(k, e.lastArrival);
    std::sort(newest.begin(), newest.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    m_order.assign(newest.begin(), newest.end());
  }
  return first;
}

void DuplicateFilter::Forget(TimePoint now) {
  while (!m_order.empty() && now - m_order.front().second >= m_limits.memory) {
    const auto [key, stamp] = m_order.front();
    m_order.pop_front();
    const auto entry = m_entries.find(key);
    if (entry != m_entries.end() && entry->second.lastArrival == stamp) m_entries.erase(entry);
  }
}

}  // namespace kestrova::rockets
