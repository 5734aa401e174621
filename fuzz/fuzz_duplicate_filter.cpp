// DuplicateFilter over a sequence of arrivals, against a plain model of what it promises: per
// body, the count of arrivals on each link and of broadcasts let through, forgotten ten minutes
// after the body's last arrival. The filter must agree with the model on every verdict and
// remember exactly what the model does while nothing needs evicting; a small filter fed the same
// arrivals must stay within its capacity.
//
// Input: records of a link byte (signed; links outside 0..3 count as link 0), a time step byte
// (in units of five seconds, so that ten minutes is reached exactly), a length byte (taken
// modulo 32) and that many bytes of body.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>

#include "fuzz_input.h"
#include "rockets/duplicate_filter.h"

namespace {

using kestrova::rockets::DuplicateFilter;
using kestrova::rockets::kMaxLinks;

struct ModelEntry {
  std::array<std::uint32_t, kMaxLinks> arrivals{};
  std::uint32_t passed = 0;
  DuplicateFilter::TimePoint lastArrival;
};

constexpr std::size_t kSmallCapacity = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrova::fuzz::FuzzInput input(data, size);
  const DuplicateFilter::Limits limits;  // room for far more bodies than one input holds
  DuplicateFilter filter(limits);
  DuplicateFilter small(DuplicateFilter::Limits{limits.memory, kSmallCapacity});
  std::map<std::string, ModelEntry> model;
  DuplicateFilter::TimePoint now(std::chrono::seconds(1700000000));

  while (!input.Empty()) {
    const auto link = static_cast<std::int8_t>(input.Byte());
    now += std::chrono::seconds(5) * input.Byte();
    const std::string body = input.Bytes(input.Byte() % 32);

    for (auto it = model.begin(); it != model.end();) {
      it = now - it->second.lastArrival >= limits.memory ? model.erase(it) : std::next(it);
    }
    ModelEntry& entry = model[body];
    entry.lastArrival = now;
    const std::size_t index = link >= 0 && link < kMaxLinks ? static_cast<std::size_t>(link) : 0;
    const std::uint32_t arrival = ++entry.arrivals[index];
    const bool expected = arrival > entry.passed;
    if (expected) entry.passed = arrival;

    if (filter.FirstArrival(link, body, now) != expected) std::abort();
    if (filter.Remembered() != model.size() || filter.Remembered() > limits.capacity) std::abort();
    (void)small.FirstArrival(link, body, now);
    if (small.Remembered() > kSmallCapacity) std::abort();
  }
  return 0;
}
