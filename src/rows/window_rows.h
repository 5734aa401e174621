#pragma once

#include "ports/ports.h"
#include "rows/row_sink.h"

namespace kestrova::rows {

// The described list output: inserts the row at index 0 of 超级列表框1 and fills its eight
// cells. Holds a reference to the window, which must outlive it. GUI thread only.
class WindowRows final : public RowSink {
 public:
  explicit WindowRows(ports::Window& window) : m_window(window) {}
  void OnRow(const RocketRow& row) override;

 private:
  ports::Window& m_window;
};

}  // namespace kestrova::rows
