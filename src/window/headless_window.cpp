#include "window/headless_window.h"

#include "adapters/console.h"
#include "adapters/qt_text.h"
#include "config/cipher.h"
#include "text/program_texts.h"
#include "window/window_texts.h"

namespace kestrova::window {

HeadlessWindow::HeadlessWindow(std::FILE* status)
    : m_status(status), m_caption(text::Texts().startCaption) {}

void HeadlessWindow::SetButtonEnabled(bool enabled) {
  if (m_buttonEnabled == enabled) return;
  m_buttonEnabled = enabled;
  if (m_onButtonEnabled) m_onButtonEnabled(enabled);
}

AnsiText HeadlessWindow::StatusText(int pane) const {
  if (pane < 0 || pane >= static_cast<int>(m_panes.size())) return {};
  return m_panes[static_cast<std::size_t>(pane)];
}

void HeadlessWindow::SetStatusText(int pane, const AnsiText& text) {
  if (pane < 0 || pane >= static_cast<int>(m_panes.size())) return;
  AnsiText& shown = m_panes[static_cast<std::size_t>(pane)];
  if (shown == text) return;
  shown = text;
  if (pane == ports::kMessagePane && !text.empty()) {
    adapters::PrintTimedLine(
        m_status, Texts().main.statusLabel + QLatin1Char(' ') + adapters::FromAnsi(text));
  }
}

AnsiText HeadlessWindow::EditText(ports::EditBox box) const {
  // The same hidden texts as the window's 编辑框1 and 编辑框2.
  return box == ports::EditBox::ConfigKey ? AnsiText(config::kDefaultConfigKey)
                                          : AnsiText(KESTROVA_VERSION);
}

int HeadlessWindow::InsertRow(int /*index*/) {
  ++m_rows;
  return 0;
}

void HeadlessWindow::SetNote(const std::string& topic, const AnsiText& text) {
  AnsiText& shown = m_notes[topic];
  if (shown == text) return;
  shown = text;
  if (!text.empty()) adapters::PrintTimedLine(m_status, adapters::FromAnsi(text));
}

void HeadlessWindow::ShowMessage(const AnsiText& text, const AnsiText& caption) {
  adapters::PrintTimedLine(m_status, adapters::FromAnsi(caption) + adapters::FromAnsi(text));
}

}  // namespace kestrova::window
