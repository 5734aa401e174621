#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "barrage/frame_splitter.h"
#include "ports/ports.h"
#include "rockets/rocket_row.h"
#include "text/time_convert.h"

// The end of a broadcast's road: each whole frame is recognised, and a gift-box rocket becomes a
// row that every output receives in turn.
namespace kestrova::rockets {

// One output of the rows: the list, the alert sound, the auto-open, the row log, and whatever
// comes next. Called on the GUI thread, once per row, in the order the rows arrive; must not
// block. The row is valid during the call only.
class RowSink {
 public:
  virtual void OnRow(const RocketRow& row) = 0;

 protected:
  ~RowSink() = default;
};

// Holds references only: the clock and every sink must outlive it. GUI thread only.
class RocketRows {
 public:
  // The sinks receive each row in this order; null entries are skipped.
  RocketRows(const ports::Clock& clock, text::ClockStyle style, std::vector<RowSink*> sinks);

  // One whole frame of the barrage stream (the link's splitter cuts them), with the splitter's
  // pass over its body. True when it was a gift-box rocket and became a row.
  bool OnBarrageFrame(std::span<const std::uint8_t> frame, const barrage::BodyPass& pass = {});

 private:
  const ports::Clock& m_clock;
  text::ClockStyle m_style;
  std::vector<RowSink*> m_sinks;
};

}  // namespace kestrova::rockets
