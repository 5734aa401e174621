#include "window/grab_window.h"

namespace kestrova::window {

GrabWindowLook::GrabWindowLook(RocketListModel& model, const ports::Clock& clock) : m_model(model) {
  m_model.SetClock(clock);
}

void GrabWindowLook::OnRow(const rockets::RocketRow& row) {
  m_model.SetGrabEnd(0, rockets::GrabEnds(row));
}

}  // namespace kestrova::window
