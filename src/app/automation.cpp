#include "app/automation.h"

#include <QPixmap>
#include <QTimer>

namespace kestrova::app {

Automation::Automation(const Options& options, window::MainWindow& window)
    : m_start(options.start), m_screenshotFile(options.screenshotFile), m_window(window) {
  connect(&window, &window::MainWindow::ButtonEnabledChanged, this, &Automation::OnButtonEnabledChanged);
  if (options.quitAfterSeconds) {
    QTimer::singleShot(static_cast<int>(*options.quitAfterSeconds * 1000.0), &window,
                       &QWidget::close);
  }
}

void Automation::BeforeClose() {
  if (m_closing) return;
  m_closing = true;
  if (!m_screenshotFile.isEmpty()) m_window.grab().save(m_screenshotFile);
}

void Automation::OnButtonEnabledChanged(bool enabled) {
  if (!enabled || !m_start || m_startPressed) return;
  m_startPressed = true;
  // After the gate has finished its own updates, as a user's click would come.
  QTimer::singleShot(0, &m_window, [this] {
    if (!m_closing && m_window.Button().isEnabled()) m_window.Button().click();
  });
}

}  // namespace kestrova::app
