#include "app/automation.h"

#include <QTimer>

#include "text/program_texts.h"

namespace kestrova::app {

Automation::Automation(const Options& options, const ports::Window& window, Actions actions)
    : m_start(options.start),
      m_screenshotFile(options.screenshotFile),
      m_window(window),
      m_actions(std::move(actions)) {
  if (options.quitAfterSeconds) {
    QTimer::singleShot(static_cast<int>(*options.quitAfterSeconds * 1000.0), this, [this] {
      if (m_actions.close) m_actions.close();
    });
  }
}

void Automation::BeforeClose() {
  if (m_closing) return;
  m_closing = true;
  if (!m_screenshotFile.isEmpty() && m_actions.screenshot) m_actions.screenshot(m_screenshotFile);
}

void Automation::OnButtonEnabled(bool enabled) {
  if (!enabled || !m_start || m_startPressed) return;
  m_startPressed = true;
  // After the gate has finished its own updates, as a user's click would come.
  QTimer::singleShot(0, this, [this] {
    if (m_closing || !m_window.ButtonEnabled()) return;
    if (m_window.ButtonCaption() == text::Texts().startCaption && m_actions.press) {
      m_actions.press();
    }
  });
}

}  // namespace kestrova::app
