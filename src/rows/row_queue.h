#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "rows/rocket_row.h"

// The bounded queue every output with a thread of its own keeps between the GUI thread and that
// thread: the GUI thread only ever adds to it, and a full queue lets something go, counted,
// rather than wait or grow.
namespace kestrova::rows {

// What a full queue lets go. Each output names its choice where it builds its queue.
enum class WhenFull {
  // The oldest waiting element makes room for the new one (the push outputs: of rows about a
  // box, the oldest is the nearest to closing, and the newest the one a user can still act on).
  DropOldest,
  // The new element is the one let go (the history: what is queued stays queued).
  DropNewest,
};

// How much a queue may hold: at most `count` elements and at most `bytes` of them, whichever is
// reached first. An empty queue takes any one element, however large, so that no element is
// refused for its size alone.
struct QueueBound {
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// The bounds of the outputs' queues, in one place. An ordinary row is under a kilobyte
// (RowBytes: close to 600 bytes of its own, and its texts), so ordinary rows reach the count first
// with room to spare; the bytes hold a flood of rows whose senders made their texts fat.
//
// The push outputs' queue (--webhook, --mqtt; one per receiver or broker): the rows of a long
// outage of the receiver, up to 4 KiB each on average.
inline constexpr QueueBound kPushQueueBound{.count = 1000, .bytes = std::size_t{4} * 1024 * 1024};
// The history's writer queue: the rows of a flood while the disk is slow or the file is locked,
// up to 1.3 KiB each on average.
inline constexpr QueueBound kHistoryQueueBound{.count = 50000,
                                               .bytes = std::size_t{64} * 1024 * 1024};
// The row log's lines waiting for their reader (--log-rows into a pipe): a minute of a flood of
// twenty rows a second many times over, and lines of up to 160 bytes each on average before the
// bytes bound lets the oldest go.
inline constexpr QueueBound kRowLogQueueBound{.count = 100000,
                                              .bytes = std::size_t{16} * 1024 * 1024};
// The hub's ring of recent events (--serve), what a returning client is given again: about a
// thousand rows with their updates, up to 4 KiB an event on average. A follower (--hub)
// remembers at least this many rows, so that none the ring gives again is listed twice.
inline constexpr QueueBound kHubRingBound{.count = 2048, .bytes = std::size_t{8} * 1024 * 1024};

// What a queue holds, or what waits elsewhere for the same taker.
struct QueueLoad {
  std::size_t count = 0;
  std::size_t bytes = 0;

  QueueLoad& operator+=(const QueueLoad& other) {
    count += other.count;
    bytes += other.bytes;
    return *this;
  }
  friend QueueLoad operator+(QueueLoad left, const QueueLoad& right) { return left += right; }
};

// What a full queue let go to take, or not take, one element.
struct Overflow {
  // Elements let go: the oldest waiting ones, or the new one itself (then 1).
  std::size_t dropped = 0;
  // The new element was the one let go, alone: DropNewest, or DropOldest when letting every
  // waiting element go would not make room (only a busy one, or what waits elsewhere, is left).
  bool newOne = false;
  // The bytes bound was reached before the count bound.
  bool byBytes = false;

  explicit operator bool() const { return dropped > 0; }
};

// A full queue's words for --verbose: "queue full (1000 rows), dropped the oldest row", "queue
// full (4194304 bytes), dropped the 3 oldest rows", "queue full (1000 rows), dropped the new
// row". Empty when nothing was let go.
std::string FullQueueTrace(const QueueBound& bound, const Overflow& overflow);

// A full queue said in --verbose at most once an interval: the first overflow at once, then what
// was let go since, gathered into one line. A flood that overflows on every row would otherwise
// be a line per row, each written on the GUI thread (100,000 lines in a 10 s flood), and the
// writing alone stalled the window. The total is the output's standing note; what was gathered
// after the last line is said by that note, not here. Not thread-safe: its owner locks.
class OverflowPacer {
 public:
  static constexpr std::chrono::milliseconds kInterval{1000};

  // What to say now: `overflow` with everything gathered since the last line, or nothing while
  // the interval runs.
  Overflow Take(const Overflow& overflow, std::chrono::steady_clock::time_point now);

 private:
  Overflow m_gathered;
  std::optional<std::chrono::steady_clock::time_point> m_lastSaid;
};

// Elements in the order they came, within a bound (QueueBound) and a drop policy (WhenFull);
// `kBytes` tells an element's bytes. The front element can be marked busy while a taker tries to
// hand it on: it stays queued and counted, and is never the one that makes room. Not
// thread-safe: its owner locks.
template <class T, std::size_t (*kBytes)(const T&)>
class BoundedQueue {
 public:
  BoundedQueue(QueueBound bound, WhenFull whenFull)
      : m_bound{.count = std::max<std::size_t>(bound.count, 1), .bytes = bound.bytes},
        m_whenFull(whenFull) {}

  // Queues `item` (copied or moved in once, and not at all when it is the one let go) within the
  // bound, letting go what the policy says when it is full. `alsoWaiting` is what waits elsewhere
  // for the same taker (a batch already handed over): it counts against the bound, and none of
  // it is let go from here.
  Overflow Push(const T& item, QueueLoad alsoWaiting = {}) { return Add(item, alsoWaiting); }
  Overflow Push(T&& item, QueueLoad alsoWaiting = {}) { return Add(std::move(item), alsoWaiting); }
  // Queues `item` whatever the bound: a small job that must not be lost. It counts against the
  // bound for the elements after it, and DropOldest may still let it go.
  void PushAlways(T item);
  // Puts an element back in front, as it was before it was taken, whatever the bound.
  void PushFront(T item);

  bool Empty() const { return m_items.empty(); }
  std::size_t Size() const { return m_items.size(); }
  QueueLoad Load() const { return m_load; }
  bool FrontBusy() const { return m_frontBusy; }

  // The oldest element, marked busy; it stays queued until DoneFront or ReleaseFront. The queue
  // must not be empty.
  const T& TakeFront();
  // The busy front element is finished with (delivered or given up): it leaves the queue.
  void DoneFront();
  // The busy front element waits again.
  void ReleaseFront() { m_frontBusy = false; }
  // The oldest element leaves the queue, to a taker that keeps it from here on.
  T PopFront();
  // Every element leaves the queue, oldest first, for the end of `to`; in constant time when `to`
  // is empty (the two swap their elements).
  void MoveAllTo(std::deque<T>& to);

  // Changes the first element `match` picks through `change`, measuring it again. False when
  // none matched.
  template <class Match, class Change>
  bool ChangeFirst(const Match& match, const Change& change);

 private:
  // Push, for a copy or a move.
  template <class Item>
  Overflow Add(Item&& item, QueueLoad alsoWaiting);
  // Whether an element of `bytes` fits beside `load`.
  bool Fits(const QueueLoad& load, std::size_t bytes) const;
  void Forget(const T& item);

  QueueBound m_bound;
  WhenFull m_whenFull;
  std::deque<T> m_items;
  QueueLoad m_load;
  bool m_frontBusy = false;
};

// A line's bytes for a queue's bound.
inline std::size_t LineBytes(const std::string& line) {
  return line.size() + sizeof(std::string);
}

// A row's bytes for a queue's bound: its texts' sizes and the row itself.
std::size_t RowBytes(const RocketRow& row);

// The rows an output has taken and not yet handed on.
using RowQueue = BoundedQueue<RocketRow, &RowBytes>;

// A queued row with the same id learnt its box's moments.
void UpdateBoxTimes(RowQueue& queue, const RocketRow& row);

template <class T, std::size_t (*kBytes)(const T&)>
bool BoundedQueue<T, kBytes>::Fits(const QueueLoad& load, std::size_t bytes) const {
  if (load.count == 0) return true;
  return load.count < m_bound.count && load.bytes + bytes <= m_bound.bytes;
}

template <class T, std::size_t (*kBytes)(const T&)>
void BoundedQueue<T, kBytes>::Forget(const T& item) {
  --m_load.count;
  m_load.bytes -= kBytes(item);
}

template <class T, std::size_t (*kBytes)(const T&)>
template <class Item>
Overflow BoundedQueue<T, kBytes>::Add(Item&& item, QueueLoad alsoWaiting) {
  const std::size_t bytes = kBytes(item);
  Overflow overflow;
  if (!Fits(m_load + alsoWaiting, bytes)) {
    overflow.byBytes = m_load.count + alsoWaiting.count < m_bound.count;
    // What no push lets go: what waits elsewhere, and the busy front element, which is in the
    // middle of being handed on.
    QueueLoad kept = alsoWaiting;
    if (m_frontBusy && !m_items.empty()) kept += {.count = 1, .bytes = kBytes(m_items.front())};
    // With DropOldest too, when the new element would not fit even once everything else had
    // gone, it goes alone rather than taking the waiting ones with it.
    if (m_whenFull == WhenFull::DropNewest || !Fits(kept, bytes)) {
      overflow.dropped = 1;
      overflow.newOne = true;
      return overflow;
    }
    while (!Fits(m_load + alsoWaiting, bytes)) {
      const auto oldestWaiting = m_items.begin() + (m_frontBusy ? 1 : 0);
      Forget(*oldestWaiting);
      m_items.erase(oldestWaiting);
      ++overflow.dropped;
    }
  }
  m_items.push_back(std::forward<Item>(item));
  m_load += {.count = 1, .bytes = bytes};
  return overflow;
}

template <class T, std::size_t (*kBytes)(const T&)>
void BoundedQueue<T, kBytes>::PushAlways(T item) {
  m_load += {.count = 1, .bytes = kBytes(item)};
  m_items.push_back(std::move(item));
}

template <class T, std::size_t (*kBytes)(const T&)>
void BoundedQueue<T, kBytes>::PushFront(T item) {
  m_load += {.count = 1, .bytes = kBytes(item)};
  m_items.push_front(std::move(item));
}

template <class T, std::size_t (*kBytes)(const T&)>
const T& BoundedQueue<T, kBytes>::TakeFront() {
  m_frontBusy = true;
  return m_items.front();
}

template <class T, std::size_t (*kBytes)(const T&)>
void BoundedQueue<T, kBytes>::DoneFront() {
  if (m_frontBusy && !m_items.empty()) {
    Forget(m_items.front());
    m_items.pop_front();
  }
  m_frontBusy = false;
}

template <class T, std::size_t (*kBytes)(const T&)>
T BoundedQueue<T, kBytes>::PopFront() {
  T item = std::move(m_items.front());
  m_items.pop_front();
  Forget(item);
  m_frontBusy = false;
  return item;
}

template <class T, std::size_t (*kBytes)(const T&)>
void BoundedQueue<T, kBytes>::MoveAllTo(std::deque<T>& to) {
  if (to.empty()) {
    to.swap(m_items);
  } else {
    std::move(m_items.begin(), m_items.end(), std::back_inserter(to));
    m_items.clear();
  }
  m_load = {};
  m_frontBusy = false;
}

template <class T, std::size_t (*kBytes)(const T&)>
template <class Match, class Change>
bool BoundedQueue<T, kBytes>::ChangeFirst(const Match& match, const Change& change) {
  const auto found = std::find_if(m_items.begin(), m_items.end(), match);
  if (found == m_items.end()) return false;
  m_load.bytes -= kBytes(*found);
  change(*found);
  m_load.bytes += kBytes(*found);
  return true;
}

}  // namespace kestrova::rows
