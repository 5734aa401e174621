#include "rockets/row_sinks.h"

#include <optional>

#include "rockets/alert_sound.h"

namespace kestrova::rockets {

void WindowRows::OnRow(const RocketRow& row) {
  const int index = m_window.InsertRow(0);
  for (int column = 0; column < kColumnCount; ++column) {
    m_window.SetCell(index, column, row.cells[static_cast<std::size_t>(column)]);
  }
}

void SoundAlert::OnRow(const RocketRow& /*row*/) {
  if (m_state.soundAlertFlag == 1) m_player.Play(AlertSound());
}

void AutoOpen::OnRow(const RocketRow& row) {
  if (m_state.autoOpenFlag != 1) return;
  if (const std::optional<AnsiText> url = RoomPageUrl(row.Cell(Column::Room))) m_opener.Open(*url);
}

}  // namespace kestrova::rockets
