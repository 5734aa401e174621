#pragma once

#include "ports/ports.h"
#include "rockets/rocket_rows.h"
#include "window/rocket_list_model.h"

namespace kestrova::window {

// Shows each row's grab window and whether it alerts in the list: hands the list the id, the
// alert flag and the moments (rows::GrabOpens, rows::GrabEnds) of the row just inserted at
// the top, and later the moments its box told for itself, found by id. It must come right after
// WindowRows among the rows' sinks, so that row 0 is the row it is told about. From its
// construction on, the list reads its grab windows against the given clock. Holds references
// only; the model and the clock must outlive it. GUI thread only.
class GrabWindowLook final : public rows::RowSink {
 public:
  GrabWindowLook(RocketListModel& model, const ports::Clock& clock);
  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;

 private:
  RocketListModel& m_model;
};

}  // namespace kestrova::window
