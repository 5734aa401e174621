#pragma once

#include <chrono>

#include "ports/backoff.h"

namespace kestrova::push {

// The waits between a receiver's attempts: first, twice that, ... up to `longest`, each up to
// `jitter` shorter or longer. The links' back-off with one phase only: a receiver is ours alone,
// so it need not be spared the way the platform must, and a box lasts two minutes.
inline ports::ReconnectBackoff RetryWaits(std::chrono::milliseconds first,
                                          std::chrono::milliseconds longest, double jitter) {
  return ports::ReconnectBackoff(ports::BackoffSchedule{
      .first = first, .youngCap = longest, .youngFor = longest, .cap = longest, .jitter = jitter});
}

// The next wait; the moment only matters to the links' two phases, which are one here.
inline std::chrono::milliseconds NextWait(ports::ReconnectBackoff& waits) {
  return waits.Next(std::chrono::system_clock::now());
}

}  // namespace kestrova::push
