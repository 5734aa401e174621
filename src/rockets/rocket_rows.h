#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <string_view>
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
  // A row given earlier (the same id) has learnt more: its box's own moments. Most outputs have
  // said all they had to say at OnRow.
  virtual void OnRowUpdated(const RocketRow& /*row*/) {}

 protected:
  ~RowSink() = default;
};

// Decides what a new row is worth and whether it alerts (RocketRow::value, alert) before any
// sink sees it. Empty: every row alerts.
using RowJudge = std::function<void(RocketRow& row)>;

// Holds references only: the clock and every sink must outlive it. GUI thread only.
class RocketRows {
 public:
  // The sinks receive each row in this order; null entries are skipped.
  RocketRows(const ports::Clock& clock, text::ClockStyle style, std::vector<RowSink*> sinks,
             RowJudge judge = {});

  // One whole frame of the barrage stream (the link's splitter cuts them), with the splitter's
  // pass over its body, from link `link`. True when it was a gift-box rocket and became a row.
  bool OnBarrageFrame(std::span<const std::uint8_t> frame, const barrage::BodyPass& pass = {},
                      int link = 0);
  // A row that comes from elsewhere than a frame (another Kestrova it follows): judged and handed
  // to the sinks as a row of its own would be. Its id must be set.
  void Deliver(RocketRow row);
  // The box of the row with this id told its own moments: the sinks hear of it through
  // OnRowUpdated. Ignored for a row too old to remember or moments already known.
  void UpdateBoxTimes(const AnsiText& id, std::int64_t opens, std::int64_t closes);

  // How many recent rows are remembered for UpdateBoxTimes: more than a flood can bring in the
  // minutes a box takes to open and close, few enough to cost nothing.
  static constexpr std::size_t kRemembered = 1024;

 private:
  void Hand(RocketRow row);

  const ports::Clock& m_clock;
  text::ClockStyle m_style;
  std::vector<RowSink*> m_sinks;
  RowJudge m_judge;
  // The last rows handed out, oldest first.
  std::deque<RocketRow> m_recent;
};

// The id of a row whose broadcast has no bid: a hash of its frame body, so that the same rocket
// gets the same id on every link.
AnsiText BodyId(std::string_view body);

}  // namespace kestrova::rockets
