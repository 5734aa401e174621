#pragma once

#include <cstdint>
#include <span>

#include "barrage/frame_splitter.h"
#include "ports/ports.h"
#include "rockets/duplicate_filter.h"
#include "rockets/rocket_rows.h"

namespace kestrova::rockets {

// Sits between the frame sinks of several links and the rows: every frame that could be a
// rocket is judged by the duplicate filter, and only its first arrival, on whichever link was
// fastest, reaches the rows. Frames that cannot be rockets are dropped unseen, as the rows would
// drop them. Nothing waits: a first arrival goes through at once. Holds references to the rows
// and the clock, which must outlive it. GUI thread only.
class FirstArrivals {
 public:
  FirstArrivals(RocketRows& rows, const ports::Clock& clock,
                DuplicateFilter::Limits limits = DuplicateFilter::Limits{})
      : m_rows(rows), m_clock(clock), m_filter(limits) {}

  // One whole frame from link `link` (0-based), with the splitter's pass over its body.
  void OnFrame(int link, std::span<const std::uint8_t> frame, const barrage::BodyPass& pass = {});

 private:
  RocketRows& m_rows;
  const ports::Clock& m_clock;
  DuplicateFilter m_filter;
};

}  // namespace kestrova::rockets
