#pragma once

#include "ports/ports.h"
#include "rows/row_sink.h"

namespace kestrova::fakes {

// The described list output over any window port: each row inserted at index 0 of 超级列表框1
// with its eight cells, as the program's list shows them. The core tests read the rows back from
// a FakeWindow; the program's own list takes the row whole (window::ListRows).
class WindowRows final : public rows::RowSink {
 public:
  explicit WindowRows(ports::Window& window) : m_window(window) {}
  void OnRow(const rows::RocketRow& row) override {
    const int index = m_window.InsertRow(0);
    for (int column = 0; column < rows::kColumnCount; ++column) {
      m_window.SetCell(index, column, row.cells[static_cast<std::size_t>(column)]);
    }
  }

 private:
  ports::Window& m_window;
};

}  // namespace kestrova::fakes
