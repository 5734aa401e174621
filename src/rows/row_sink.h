#pragma once

#include <cstdint>
#include <functional>

#include "rows/rocket_row.h"

// The seam between the road and every output of the rows.
namespace kestrova::rows {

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

// Where rows that come from elsewhere than a frame of ours join the road: the rows of another
// Kestrova that this one follows. The road (rockets::RocketRows) judges them and hands them to
// the outputs as it does its own. GUI thread only.
class RowIntake {
 public:
  // A row whose id is set: judged and handed to the sinks as a row of our own would be.
  virtual void Deliver(RocketRow row) = 0;
  // The box of the row with this id told its own moments: the sinks hear of it through
  // OnRowUpdated. Ignored for a row too old to remember or moments already known.
  virtual void UpdateBoxTimes(const AnsiText& id, std::int64_t opens, std::int64_t closes) = 0;

 protected:
  ~RowIntake() = default;
};

}  // namespace kestrova::rows
