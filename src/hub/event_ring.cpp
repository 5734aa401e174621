#include "hub/event_ring.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "hub/sse.h"

namespace kestrova::hub {

std::size_t EventBytes(const HubEvent& event) {
  return sizeof(HubEvent) + event.id.size() + event.text.size();
}

EventRing::EventRing(rows::QueueBound bound)
    : m_bound{.count = std::max<std::size_t>(bound.count, 1), .bytes = bound.bytes} {}

const HubEvent& EventRing::Append(HubEventKind kind, std::string_view rowId, std::string_view json,
                                  std::optional<std::int64_t> grabEnds) {
  HubEvent event;
  event.seq = m_next++;
  event.kind = kind;
  event.id = SseSafeId(rowId);
  event.text = SseEventText(kind == HubEventKind::Rocket ? "rocket" : "update", rowId, json);
  // The data line is the event's last field, and its value ends before the blank line.
  event.jsonSize = json.size();
  event.jsonAt = event.text.size() - 2 - json.size();
  event.grabEnds = grabEnds;
  const std::size_t bytes = EventBytes(event);
  while (!m_events.empty() &&
         (m_load.count >= m_bound.count || m_load.bytes + bytes > m_bound.bytes)) {
    m_load.count -= 1;
    m_load.bytes -= EventBytes(m_events.front());
    m_events.pop_front();
  }
  m_load += {.count = 1, .bytes = bytes};
  m_events.push_back(std::move(event));
  return m_events.back();
}

const HubEvent* EventRing::At(std::uint64_t seq) const {
  if (seq < Begin() || seq >= End()) return nullptr;
  return &m_events[static_cast<std::size_t>(seq - Begin())];
}

std::uint64_t EventRing::ResumeAfter(std::string_view lastId) const {
  if (lastId.empty()) return Begin();
  const auto found = std::find_if(m_events.begin(), m_events.end(),
                                  [lastId](const HubEvent& event) { return event.id == lastId; });
  return found == m_events.end() ? Begin() : found->seq + 1;
}

std::vector<std::uint64_t> EventRing::OpenRows(std::int64_t nowSeconds) const {
  // The latest end of each row decides: its box may have told a later close than the gift's.
  std::unordered_map<std::string_view, std::optional<std::int64_t>> ends;
  for (const HubEvent& event : m_events) ends[event.id] = event.grabEnds;
  std::vector<std::uint64_t> open;
  for (const HubEvent& event : m_events) {
    if (event.id.empty()) continue;
    const std::optional<std::int64_t>& end = ends[event.id];
    if (end && *end >= nowSeconds) open.push_back(event.seq);
  }
  return open;
}

std::vector<std::uint64_t> EventRing::LatestRows() const {
  std::unordered_map<std::string_view, std::uint64_t> latest;
  for (const HubEvent& event : m_events) latest[event.id] = event.seq;
  std::vector<std::uint64_t> rows;
  std::unordered_set<std::string_view> listed;
  for (std::size_t i = m_events.size(); i-- > 0;) {
    const HubEvent& event = m_events[i];
    if (event.kind != HubEventKind::Rocket || !listed.insert(event.id).second) continue;
    rows.push_back(latest[event.id]);
  }
  return rows;
}

}  // namespace kestrova::hub
