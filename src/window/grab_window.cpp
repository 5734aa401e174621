#include "window/grab_window.h"

namespace kestrova::window {

GrabWindowLook::GrabWindowLook(RocketListModel& model, const ports::Clock& clock) : m_model(model) {
  m_model.SetClock(clock);
}

void GrabWindowLook::OnRow(const rockets::RocketRow& row) {
  m_model.SetRowLook(0, row.id, !row.alert, {rockets::GrabOpens(row), rockets::GrabEnds(row)});
}

void GrabWindowLook::OnRowUpdated(const rockets::RocketRow& row) {
  // A row the cap has let go by now has nothing left to show.
  m_model.UpdateGrabWindow(row.id, {rockets::GrabOpens(row), rockets::GrabEnds(row)});
}

}  // namespace kestrova::window
