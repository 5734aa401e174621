#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "barrage/frame_splitter.h"
#include "ports/ports.h"
#include "recognition/broadcast.h"
#include "rows/rocket_row.h"
#include "rows/row_sink.h"
#include "text/time_convert.h"

// The end of a broadcast's road: each whole frame is recognised, and a gift-box rocket becomes a
// row that every output receives in turn.
namespace kestrova::rockets {

// Holds references only: the clock and every sink must outlive it. GUI thread only.
class RocketRows final : public rows::RowIntake {
 public:
  // The sinks receive each row in this order; null entries are skipped.
  RocketRows(const ports::Clock& clock, text::ClockStyle style, std::vector<rows::RowSink*> sinks,
             rows::RowJudge judge = {});

  // One whole frame of the barrage stream (the link's splitter cuts them), with the splitter's
  // pass over its body, from link `link`. True when it was a gift-box rocket and became a row.
  bool OnBarrageFrame(std::span<const std::uint8_t> frame, const barrage::BodyPass& pass = {},
                      int link = 0);
  void Deliver(rows::RocketRow row) override;
  void UpdateBoxTimes(const AnsiText& id, std::int64_t opens, std::int64_t closes) override;

  // How many recent rows are remembered for UpdateBoxTimes: more than a flood can bring in the
  // minutes a box takes to open and close, few enough to cost nothing.
  static constexpr std::size_t kRemembered = 1024;

 private:
  void Hand(rows::RocketRow row);

  const ports::Clock& m_clock;
  text::ClockStyle m_style;
  std::vector<rows::RowSink*> m_sinks;
  rows::RowJudge m_judge;
  // The last rows handed out, oldest first.
  std::deque<rows::RocketRow> m_recent;
};

// The row of a broadcast, whose texts it takes: its eight cells, the gift's moment and the items
// outputs need. The end of the grab window is shown in the same format as the gift time.
rows::RocketRow MakeRocketRow(recognition::Broadcast&& broadcast, text::ClockStyle style);

// The id of a row whose broadcast has no bid: a hash of its frame body, so that the same rocket
// gets the same id on every link.
AnsiText BodyId(std::string_view body);

}  // namespace kestrova::rockets
