#pragma once

#include "ports/ports.h"
#include "rows/row_sink.h"
#include "window/main_window.h"

namespace kestrova::window {

// The list's output of the rows: each new row goes to the top of 超级列表框1 whole, its eight
// cells together with what its look needs (its id, whether it alerts, the moments of its grab
// window: rows::GrabOpens, rows::GrabEnds), and later the moments its box told for itself, found
// by id. From its construction on, the list reads its grab windows against the given clock.
// Holds references only; the window and the clock must outlive it. GUI thread only.
class ListRows final : public rows::RowSink {
 public:
  ListRows(MainWindow& window, const ports::Clock& clock);
  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;

 private:
  MainWindow& m_window;
};

}  // namespace kestrova::window
