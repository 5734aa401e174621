#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string_view>
#include <unordered_map>

// Several links to the barrage server see the same platform-wide broadcasts. The filter lets
// the first arrival of each broadcast through, on whichever link is fastest, and holds back the
// other links' copies of it, so that each rocket makes one row, one sound and one page.
namespace kestrova::rockets {

inline constexpr int kMaxLinks = 4;

// Two arrivals are the same broadcast when their bodies are byte-identical and they are the
// k-th arrival of that body on their links: the k-th on one link pairs with the k-th on
// another. So a rocket sent twice with the same body (the same giver sending the same rocket
// twice, on a server whose bodies carry no time) still passes twice, once per sending.
//
// A pure value: the caller says when each arrival happened. Bodies are remembered by a 64-bit
// hash and their length for `memory` after their last arrival, at most `capacity` of them (the
// oldest go first), so its size is bounded whatever the stream. Not thread-safe.
class DuplicateFilter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  struct Limits {
    std::chrono::milliseconds memory = std::chrono::minutes(10);
    std::size_t capacity = 16384;
  };

  DuplicateFilter() : DuplicateFilter(Limits{}) {}
  explicit DuplicateFilter(Limits limits) : m_limits(limits) {}

  // True when this arrival on `link` (0 to kMaxLinks - 1; others are treated as link 0) is the
  // first of its broadcast and should become a row.
  bool FirstArrival(int link, std::string_view body, TimePoint now);

  std::size_t Remembered() const { return m_entries.size(); }

 private:
  struct Key {
    std::uint64_t hash;
    std::size_t length;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const { return key.hash ^ key.length; }
  };
  struct Entry {
    TimePoint lastArrival;
    std::array<std::uint32_t, kMaxLinks> arrivals{};  // per link
    std::uint32_t passed = 0;                         // broadcasts let through
  };

  void Forget(TimePoint now);

  Limits m_limits;
  std::unordered_map<Key, Entry, KeyHash> m_entries;
  // Keys in the order of their last arrival, oldest first; a key may stand here several times,
  // and only its newest place counts (the older ones are skipped when they come up).
  std::deque<std::pair<Key, TimePoint>> m_order;
};

}  // namespace kestrova::rockets
