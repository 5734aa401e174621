#include "app/session.h"

#include <QMenu>

namespace kestrova::app {

Session::Session(const Options& options, ProgramState& state, SessionPlatform platform)
    : m_state(state),
      m_platform(std::move(platform)),
      m_window(std::make_unique<window::MainWindow>()),
      m_automation(options, *m_window,
                   {.press = [this] { m_window->Button().click(); },
                    .close = [this] { m_window->close(); },
                    .screenshot = [this](const QString& file) { m_window->grab().save(file); }}),
      m_listOutput(*m_window),
      m_grabOutput(m_window->Model(), m_platform.clock),
      m_soundOutput(m_platform.soundPlayer, state, {m_platform.clock, options.quiet}),
      m_openOutput(
          m_platform.urlOpener, state,
          {.clock = m_platform.clock,
           .quietMinute = m_openQuietMinute,
           .notes = m_platform.notes,
           .quiet = {m_platform.clock, options.quiet},
           .pace = options.openLimit ? rockets::OpenPace::Limited : rockets::OpenPace::EveryRow}) {
  m_monitor = std::make_unique<Monitor>(options, m_platform.timings, state, *m_window,
                                        m_platform.clock, Outputs(), m_platform.trace);

  window::MainWindow* window = m_window.get();
  connect(window, &window::MainWindow::ButtonClicked, this,
          [this] { m_monitor->OnButtonClicked(); });
  connect(window, &window::MainWindow::SoundBoxClicked, this,
          [this] { m_state.soundAlertFlag = FlagOf(ports::CheckBox::SoundAlert); });
  connect(window, &window::MainWindow::AutoOpenBoxClicked, this,
          [this] { m_state.autoOpenFlag = FlagOf(ports::CheckBox::AutoOpen); });
  connect(window, &window::MainWindow::ListDoubleClicked, this, &Session::OnListDoubleClicked);
  connect(window, &window::MainWindow::Closing, this, &Session::OnClosing);
  connect(window, &window::MainWindow::ButtonEnabledChanged, &m_automation,
          &Automation::OnButtonEnabled);
  if (!m_platform.historyFile.empty()) {
    connect(window->ListMenu().addAction(QStringLiteral("统计…")), &QAction::triggered, this,
            &Session::OpenStats);
  }
}

Session::~Session() {
  if (!m_closed) OnClosing();
  m_stats.reset();
  // The road first, which lets go of the window; the window last.
  m_monitor.reset();
  m_window.reset();
}

std::vector<rockets::RowSink*> Session::Outputs() {
  // The grab-window look marks the row the list has just put on top, so it follows the list.
  std::vector<rockets::RowSink*> outputs{&m_listOutput, &m_grabOutput, &m_soundOutput,
                                         &m_openOutput};
  outputs.insert(outputs.end(), m_platform.outputs.begin(), m_platform.outputs.end());
  return outputs;
}

void Session::RunCreatedHandler() {
  if (m_platform.attachSkin) m_platform.attachSkin();
  window::HideHorizontalScrollBar(m_window->List());
  m_monitor->StartGate();
  m_state.soundAlertFlag = FlagOf(ports::CheckBox::SoundAlert);
  m_state.autoOpenFlag = FlagOf(ports::CheckBox::AutoOpen);
}

int Session::FlagOf(ports::CheckBox box) const {
  return m_window->IsChecked(box) ? 1 : 0;
}

void Session::OnListDoubleClicked() {
  // The selected row, not the one under the pointer.
  const int row = m_window->SelectedRow();
  if (row < 0) return;
  const std::optional<AnsiText> page =
      rockets::RoomPageUrl(m_window->CellText(row, static_cast<int>(rockets::Column::Room)));
  if (page) m_platform.urlOpener.Open(*page);
}

void Session::ShowRestored(const std::vector<rockets::RocketRow>& rows) {
  for (const rockets::RocketRow& row : rows) {
    const int index = m_window->InsertRow(m_window->RowCount());
    for (int column = 0; column < rockets::kColumnCount; ++column) {
      m_window->SetCell(index, column, row.cells[static_cast<std::size_t>(column)]);
    }
    m_window->Model().SetRowLook(index, row.id, !row.alert,
                                 {rockets::GrabOpens(row), rockets::GrabEnds(row)});
  }
}

void Session::OpenStats() {
  if (!m_stats)
    m_stats = std::make_unique<window::StatsWindow>(m_platform.historyFile, m_platform.clock);
  m_stats->show();
  m_stats->raise();
  m_stats->activateWindow();
}

void Session::OnClosing() {
  if (m_closed) return;
  m_closed = true;
  m_automation.BeforeClose();
  // The described destroy handler: 客户1 goes without a logout, then the skin is detached. A
  // download still running or a retry still waiting is cancelled: nothing may touch the window
  // after this.
  m_monitor->Shutdown();
  if (m_stats) m_stats->close();
  if (m_platform.detachSkin) m_platform.detachSkin();
}

}  // namespace kestrova::app
