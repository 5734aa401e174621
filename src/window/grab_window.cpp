#include "window/grab_window.h"

namespace kestrova::window {

GrabWindowLook::GrabWindowLook(RocketListModel& model, const ports::Clock& clock) : m_model(model) {
  m_model.SetClock(clock);
}

void GrabWindowLook::OnRow(const rows::RocketRow& row) {
  m_model.SetRowLook(0, row.id, !row.alert, {rows::GrabOpens(row), rows::GrabEnds(row)});
}

void GrabWindowLook::OnRowUpdated(const rows::RocketRow& row) {
  // A row the cap has let go by now has nothing left to show.
  m_model.UpdateGrabWindow(row.id, {rows::GrabOpens(row), rows::GrabEnds(row)});
}

}  // namespace kestrova::window
