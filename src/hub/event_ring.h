#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The hub's memory of what it said: the last events of its stream, so that a client that lost its
// connection is given what it missed, a new client the rows it can still act on, and
// /rows.json the recent rows. A pure value; no Qt.
namespace kestrova::hub {

enum class HubEventKind {
  Rocket,  // a row, once
  Update,  // a row given earlier, the same id, with what it has learnt (its box's moments)
};

struct HubEvent {
  std::uint64_t seq = 0;  // counts up from 0 over the life of the ring
  HubEventKind kind = HubEventKind::Rocket;
  std::string id;    // the row's id as the stream writes it (SseSafeId)
  std::string json;  // the row's JSON on one line
  std::string text;  // the whole event as written to the stream
  // When the row's grab window ends, in Unix seconds, as of this event; nothing when unknown.
  std::optional<std::int64_t> grabEnds;
};

// Holds the last `capacity` events, oldest first. Single-threaded.
class EventRing {
 public:
  explicit EventRing(std::size_t capacity);

  const HubEvent& Append(HubEventKind kind, std::string_view rowId, std::string json,
                         std::optional<std::int64_t> grabEnds);

  // The events held are seq Begin() up to, not including, End().
  std::uint64_t Begin() const { return m_next - m_events.size(); }
  std::uint64_t End() const { return m_next; }
  // Null once the event has left the ring (or before it was appended).
  const HubEvent* At(std::uint64_t seq) const;

  // Where a client that last saw an event with id `lastId` goes on: after the oldest event the
  // ring holds with that id. An update carries its row's id, so that id names two events; going
  // on after the first may give the client the update again, which it takes as it took it the
  // first time, and never skips one it did not see. An id the ring does not hold (the hub was
  // restarted, or the client was away longer than the ring reaches) gives everything held.
  std::uint64_t ResumeAfter(std::string_view lastId) const;
  // What a new client is given first: every event of each row whose grab window has not ended
  // at `nowSeconds`, in the order they were said.
  std::vector<std::uint64_t> OpenRows(std::int64_t nowSeconds) const;
  // The rows held, newest first, each as the last event about it says: a JSON array.
  std::string RowsJson() const;

 private:
  std::size_t m_capacity;
  std::uint64_t m_next = 0;
  std::deque<HubEvent> m_events;
};

}  // namespace kestrova::hub
