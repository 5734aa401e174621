#include "rows/window_rows.h"

namespace kestrova::rows {

void WindowRows::OnRow(const RocketRow& row) {
  const int index = m_window.InsertRow(0);
  for (int column = 0; column < kColumnCount; ++column) {
    m_window.SetCell(index, column, row.cells[static_cast<std::size_t>(column)]);
  }
}

}  // namespace kestrova::rows
