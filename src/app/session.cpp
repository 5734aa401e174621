#include "app/session.h"

#include <algorithm>

#include "transport/client_factory.h"

namespace kestrova::app {

Session::Session(const Options& options, ProgramState& state, SessionPlatform platform)
    : m_state(state),
      m_platform(std::move(platform)),
      m_configUrl(options.configUrl),
      m_givenRoom(options.room),
      m_window(std::make_unique<MainWindow>()),
      m_automation(options, *m_window),
      m_listOutput(*m_window),
      m_grabOutput(m_window->Model(), m_platform.clock),
      m_soundOutput(m_platform.soundPlayer, state),
      m_openOutput(m_platform.urlOpener, state),
      m_logOutput(m_platform.rowLog),
      m_rows(m_platform.clock, text::UserClockStyle(),
             {&m_listOutput, &m_grabOutput, &m_soundOutput, &m_openOutput,
              options.logRows && m_platform.rowLog != nullptr ? &m_logOutput : nullptr}),
      m_firstArrivals(m_rows, m_platform.clock),
      m_gate(*m_window, state, m_configDownloader, m_configRetryTimer) {
  const auto links = static_cast<std::size_t>(std::max(options.links, 1));
  std::vector<barrage::LinkParts> parts;
  for (std::size_t i = 0; i < links; ++i) {
    const transport::ClientSettings clientSettings{.extraCaFile = options.barrageCaFile,
                                                   .link = i,
                                                   .links = links,
                                                   .pingIntervalMs = options.pingIntervalMs,
                                                   .pongTimeoutMs = options.pongTimeoutMs};
    m_clients.push_back(
        transport::MakeBarrageClient(options.barrageServer, clientSettings, nullptr));
    auto& keepAlive = *m_timers.emplace_back(std::make_unique<QtTimer>());
    auto& retry = *m_timers.emplace_back(std::make_unique<QtTimer>());
    barrage::LinkOptions linkOptions = transport::LinkOptionsFor(options.barrageServer);
    linkOptions.keepAlivePeriodMs = options.keepAlivePeriodMs;
    linkOptions.firstRetryWaitMs = options.firstRetryWaitMs;
    // One link is the described program: its frames go straight to the rows. Several meet at
    // the duplicate filter first.
    barrage::FrameSink sink =
        links == 1 ? barrage::FrameSink([this](std::span<const std::uint8_t> frame) {
          m_rows.OnBarrageFrame(frame);
        })
                   : barrage::FrameSink([this, i](std::span<const std::uint8_t> frame) {
                       m_firstArrivals.OnFrame(static_cast<int>(i), frame);
                     });
    parts.push_back(barrage::LinkParts{std::move(linkOptions), *m_clients.back(), keepAlive, retry,
                                       std::move(sink)});
  }
  m_links =
      std::make_unique<barrage::LinkGroup>(*m_window, m_platform.clock, state, std::move(parts));

  MainWindow* window = m_window.get();
  connect(window, &MainWindow::ButtonClicked, this, [this] { m_links->OnButtonClicked(); });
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
  m_links.reset();
  m_clients.clear();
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
  m_links->Shutdown();
  if (m_platform.detachSkin) m_platform.detachSkin();
}

}  // namespace kestrova::app
