#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rows/row_queue.h"

// The hub's memory of what it said: the last events of its stream, so that a client that lost its
// connection is given what it missed, a new client the rows it can still act on, and
// /rows.json the recent rows. A pure value; no Qt.
namespace kestrova::hub {

enum class HubEventKind {
  Rocket,  // a row, once
  Update,  // a row given earlier, the same id, with what it has learnt (its box's moments)
};

// One event, kept once: the bytes the stream writes, of which the row's JSON is a part.
struct HubEvent {
  std::uint64_t seq = 0;  // counts up from 0 over the life of the ring
  HubEventKind kind = HubEventKind::Rocket;
  std::string id;    // the row's id as the stream writes it (SseSafeId)
  std::string text;  // the whole event as written to the stream
  // When the row's grab window ends, in Unix seconds, as of this event; nothing when unknown.
  std::optional<std::int64_t> grabEnds;
  std::size_t jsonAt = 0;
  std::size_t jsonSize = 0;

  // The row's JSON on one line: the event's data.
  std::string_view Json() const { return std::string_view(text).substr(jsonAt, jsonSize); }
};

// An event's share of the ring's bytes bound: its texts and the record itself.
std::size_t EventBytes(const HubEvent& event);

// Holds the last events within `bound` (count and bytes, whichever is reached first), oldest
// first; the newest is kept even when it alone is larger than the bytes bound. Single-threaded.
class EventRing {
 public:
  explicit EventRing(rows::QueueBound bound);

  const HubEvent& Append(HubEventKind kind, std::string_view rowId, std::string_view json,
                         std::optional<std::int64_t> grabEnds);

  // The events held are seq Begin() up to, not including, End().
  std::uint64_t Begin() const { return m_next - m_events.size(); }
  std::uint64_t End() const { return m_next; }
  // Null once the event has left the ring (or before it was appended).
  const HubEvent* At(std::uint64_t seq) const;
  // What the ring holds now.
  rows::QueueLoad Load() const { return m_load; }

  // Where a client that last saw an event with id `lastId` goes on: after the oldest event the
  // ring holds with that id. An update carries its row's id, so that id names two events; going
  // on after the first may give the client the update again, which it takes as it took it the
  // first time, and never skips one it did not see. An id the ring does not hold (the hub was
  // restarted, or the client was away longer than the ring reaches) gives everything held.
  std::uint64_t ResumeAfter(std::string_view lastId) const;
  // What a new client is given first: every event of each row whose grab window has not ended
  // at `nowSeconds`, in the order they were said.
  std::vector<std::uint64_t> OpenRows(std::int64_t nowSeconds) const;
  // The rows held, newest first, each as the last event about it: the events whose JSON
  // /rows.json lists, in its order. A row whose rocket has left the ring is not among them.
  std::vector<std::uint64_t> LatestRows() const;

 private:
  rows::QueueBound m_bound;
  rows::QueueLoad m_load;
  std::uint64_t m_next = 0;
  std::deque<HubEvent> m_events;
};

}  // namespace kestrova::hub
