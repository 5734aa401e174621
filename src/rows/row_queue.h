#pragma once

#include <cstddef>
#include <deque>

#include "rows/rocket_row.h"

namespace kestrova::rows {

// The rows an output has taken and not yet handed on, oldest first, at most `limit` of them.
// When a row comes to a full queue the oldest waiting row makes room: of rows about a box, the
// oldest is the nearest to closing, and the newest the one a user can still act on. The front
// row can be marked busy while a worker tries to hand it on; a busy row is never the one that
// makes room. Not thread-safe: its owner locks.
class RowQueue {
 public:
  explicit RowQueue(std::size_t limit) : m_limit(limit < 1 ? 1 : limit) {}

  // Takes a copy. True when the queue was full and a row was let go: the oldest waiting one, or
  // this one when the only row queued is busy.
  bool Push(const rows::RocketRow& row);
  // A queued row with the same id learnt its box's moments.
  void UpdateBoxTimes(const rows::RocketRow& row);
  // Puts a row back in front, as it was before it was taken.
  void PushFront(rows::RocketRow row);

  bool Empty() const { return m_rows.empty(); }
  std::size_t Size() const { return m_rows.size(); }
  bool FrontBusy() const { return m_frontBusy; }

  // The oldest row, marked busy; it stays queued until DoneFront or ReleaseFront. The queue
  // must not be empty.
  const rows::RocketRow& TakeFront();
  // The busy front row is finished with (delivered or given up): it leaves the queue.
  void DoneFront();
  // The busy front row waits again.
  void ReleaseFront() { m_frontBusy = false; }
  // The oldest row leaves the queue, to a taker that keeps it from here on.
  rows::RocketRow PopFront();

 private:
  std::size_t m_limit;
  std::deque<rows::RocketRow> m_rows;
  bool m_frontBusy = false;
};

}  // namespace kestrova::rows
