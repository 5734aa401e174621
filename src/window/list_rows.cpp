#include "window/list_rows.h"

namespace kestrova::window {

ListRows::ListRows(MainWindow& window, const ports::Clock& clock) : m_window(window) {
  m_window.Model().SetClock(clock);
}

void ListRows::OnRow(const rows::RocketRow& row) {
  m_window.AddRow(row);
}

void ListRows::OnRowUpdated(const rows::RocketRow& row) {
  // A row the cap has let go by now has nothing left to show.
  m_window.Model().UpdateRow(row);
}

}  // namespace kestrova::window
