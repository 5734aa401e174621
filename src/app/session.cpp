#include "app/session.h"

#include "transport/client_factory.h"

namespace kestrova::app {

Session::Session(const Options& options, ProgramState& state, SessionPlatform platform)
    : m_state(state),
      m_platform(std::move(platform)),
      m_configUrl(options.configUrl),
      m_givenRoom(options.room),
      m_window(std::make_unique<MainWindow>()),
      m_automation(options, *m_window),
      m_client(transport::MakeBarrageClient(options.barrageServer, options.barrageCaFile, nullptr)),
      m_listOutput(*m_window),
      m_soundOutput(m_platform.soundPlayer, state),
      m_openOutput(m_platform.urlOpener, state),
      m_logOutput(m_platform.rowLog),
      m_rows(m_platform.clock, text::UserClockStyle(),
             {&m_listOutput, &m_soundOutput, &m_openOutput,
              options.logRows && m_platform.rowLog != nullptr ? &m_logOutput : nullptr}),
      m_gate(*m_window, state, m_configDownloader, m_configRetryTimer) {
  barrage::LinkOptions linkOptions = transport::LinkOptionsFor(options.barrageServer);
  linkOptions.keepAlivePeriodMs = options.keepAlivePeriodMs;
  linkOptions.firstRetryWaitMs = options.firstRetryWaitMs;
  m_link = std::make_unique<barrage::BarrageLink>(
      std::move(linkOptions), *m_window, *m_client, m_keepAliveTimer, m_retryTimer,
      m_platform.clock, state,
      [this](std::span<const std::uint8_t> frame) { m_rows.OnBarrageFrame(frame); });

  MainWindow* window = m_window.get();
  connect(window, &MainWindow::ButtonClicked, this, [this] { m_link->OnButtonClicked(); });
  connect(window, &MainWindow::SoundBoxClicked, this,
          [this] { m_state.soundAlertFlag = FlagOf(ports::CheckBox::SoundAlert); });
  connect(window, &MainWindow::AutoOpenBoxClicked, this,
          [this] { m_state.autoOpenFlag = FlagOf(ports::CheckBox::AutoOpen); });
  connect(window, &MainWindow::ListDoubleClicked, this, &Session::OnListDoubleClicked);
  connect(window, &MainWindow::Closing, this, &Session::OnClosing);
}

Session::~Session() {
  // The gate's download first, so nothing can be posted at the window any more; then the link,
  // which lets go of the client and the timers; the window last.
  m_gate.Stop();
  if (!m_closed) OnClosing();
  m_link.reset();
  m_client.reset();
  m_window.reset();
}

void Session::RunCreatedHandler() {
  if (m_platform.attachSkin) m_platform.attachSkin();
  HideHorizontalScrollBar(m_window->List());

  if (m_givenRoom) {
    m_gate.AcceptGiven(*m_givenRoom);
  } else {
    m_gate.Begin(m_configUrl);
  }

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

void Session::OnClosing() {
  if (m_closed) return;
  m_closed = true;
  m_automation.BeforeClose();
  // The described destroy handler: 客户1 goes without a logout, then the skin is detached. A
  // download still running or a retry still waiting is cancelled: nothing may touch the window
  // after this.
  m_gate.Stop();
  m_link->Shutdown();
  if (m_platform.detachSkin) m_platform.detachSkin();
}

}  // namespace kestrova::app
