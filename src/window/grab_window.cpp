#include "window/grab_window.h"

#include <cstdint>
#include <limits>
#include <optional>

namespace kestrova::window {

GrabWindowLook::GrabWindowLook(RocketListModel& model, const ports::Clock& clock) : m_model(model) {
  m_model.SetClock(clock);
}

void GrabWindowLook::OnRow(const rockets::RocketRow& row) {
  std::optional<std::int64_t> end;
  // A moment too far out to add the window to stands for nothing a user could still grab.
  if (row.giftSeconds &&
      *row.giftSeconds <= std::numeric_limits<std::int64_t>::max() - rockets::kGrabWindowSeconds) {
    end = *row.giftSeconds + rockets::kGrabWindowSeconds;
  }
  m_model.SetGrabEnd(0, end);
}

}  // namespace kestrova::window
