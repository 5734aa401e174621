#include "barrage/barrage_link.h"

#include <string>
#include <utility>

#include "barrage/frame_codec.h"
#include "text/program_texts.h"
#include "text/time_convert.h"

namespace kestrova::barrage {

BarrageLink::BarrageLink(LinkOptions options, ports::Window& window, ports::TcpClient& client,
                         ports::Timer& keepAliveTimer, ports::Timer& retryTimer,
                         const ports::Clock& clock, ProgramState& state, FrameSink sink,
                         LinkStateSink stateSink)
    : m_options(std::move(options)),
      m_window(window),
      m_client(client),
      m_keepAliveTimer(keepAliveTimer),
      m_retryTimer(retryTimer),
      m_clock(clock),
      m_state(state),
      m_sink(std::move(sink)),
      m_stateSink(std::move(stateSink)),
      m_splitter(m_options.bodyReader),
      m_backoff(std::chrono::milliseconds(m_options.firstRetryWaitMs),
                std::chrono::milliseconds(m_options.longestRetryWaitMs), 0.2,
                m_options.retryJitter) {
  m_client.SetEvents(this);
  m_keepAliveTimer.SetTick([this] { OnKeepAliveTick(); });
  m_retryTimer.SetTick([this] { OnRetryTick(); });
}

BarrageLink::~BarrageLink() {
  m_retryTimer.SetPeriod(0);
  m_retryTimer.SetTick({});
  m_keepAliveTimer.SetTick({});
  m_client.SetEvents(nullptr);
}

bool BarrageLink::Monitoring() const {
  return m_window.ButtonCaption() == text::Texts().stopCaption;
}

bool BarrageLink::StartMonitoring(const AnsiText& room) {
  // A start by the user is a fresh attempt, whatever an earlier run went through.
  m_retryTimer.SetPeriod(0);
  m_backoff.Reset();
  OpenConnection();
  const bool started = m_connection != Connection::None;
  m_state.monitoredRoomId = room;
  SendLoginAndJoin();
  m_keepAliveTimer.SetPeriod(m_options.keepAlivePeriodMs);
  return started;
}

void BarrageLink::ReportStartFailure() {
  ScheduleRetry(LinkState::ConnectFailed);
}

void BarrageLink::StopMonitoring() {
  Say("logout");
  SendBarrageMessage(LogoutMessage());
  m_retryTimer.SetPeriod(0);
  if (m_connection == Connection::WaitingToRetry) {
    m_connection = Connection::None;
  }
}

void BarrageLink::SendKeepAlive() {
  if (m_options.keepAlive == KeepAlive::Mrkl) {
    SendBarrageMessage(MarkAliveMessage());
  } else {
    SendBarrageMessage(KeepAliveMessage(text::CurrentUnixText(m_clock, text::UnixDigits::Ten)));
  }
}

void BarrageLink::SendBarrageMessage(const AnsiText& text) {
  const ByteBuffer frame = EncodeMessage(text);
  m_client.Send(frame);
}

void BarrageLink::Shutdown() {
  m_retryTimer.SetPeriod(0);
  m_keepAliveTimer.SetPeriod(0);
  m_client.Disconnect();
  m_connection = Connection::None;
}

void BarrageLink::OpenConnection() {
  // Nothing of the previous connection's unfinished frame belongs to the new one.
  m_splitter.Reset();
  // The moment of connecting counts as activity, so the watchdog waits whole silent periods.
  m_dataSinceTick = true;
  m_dataSinceConnect = false;
  m_silentTicks = 0;
  m_connection =
      m_client.Connect(m_options.host, m_options.port) ? Connection::Connecting : Connection::None;
  Say(m_connection == Connection::Connecting
          ? "connecting to " + m_options.host
          : "cannot connect to " + m_options.host + ": the connect did not start");
}

void BarrageLink::SendLoginAndJoin() {
  const AnsiText room = m_state.monitoredRoomId.value_or(AnsiText());
  Say("login and join room " + room);
  SendBarrageMessage(LoginMessage(room));
  SendBarrageMessage(JoinGroupMessage(room));
}

void BarrageLink::ScheduleRetry(LinkState state) {
  m_connection = Connection::WaitingToRetry;
  Report(state);
  const std::chrono::milliseconds wait = m_backoff.Next();
  Say("reconnecting in " + std::to_string(wait.count()) + " ms");
  m_retryTimer.SetPeriod(static_cast<int>(wait.count()));
}

void BarrageLink::Say(const std::string& what) const {
  if (m_options.trace) m_options.trace(m_options.name + ": " + what);
}

void BarrageLink::Report(LinkState state) {
  if (m_stateSink) m_stateSink(state);
}

void BarrageLink::OnRetryTick() {
  // One shot: the next wait, if any, is set afresh from the back-off.
  m_retryTimer.SetPeriod(0);
  if (m_connection != Connection::WaitingToRetry || !Monitoring()) {
    return;
  }
  OpenConnection();
  if (m_connection == Connection::None) {
    ScheduleRetry(LinkState::ConnectFailed);
    return;
  }
  SendLoginAndJoin();
}

void BarrageLink::OnKeepAliveTick() {
  SendKeepAlive();
  if (m_options.watchdog == SilenceWatchdog::Off || !Monitoring() ||
      (m_connection != Connection::Connecting && m_connection != Connection::Connected)) {
    return;
  }
  if (m_options.watchdog == SilenceWatchdog::AfterFirstData && !m_dataSinceConnect) return;
  m_silentTicks = m_dataSinceTick ? 0 : m_silentTicks + 1;
  m_dataSinceTick = false;
  if (m_silentTicks >= m_options.silentPeriodsBeforeLost) {
    const bool wasConnected = m_connection == Connection::Connected;
    Say("nothing heard for " + std::to_string(m_silentTicks) +
        " keep-alive periods: taking the connection as lost");
    m_client.Disconnect();
    ScheduleRetry(wasConnected ? LinkState::ConnectionLost : LinkState::ConnectFailed);
  }
}

void BarrageLink::OnConnected() {
  if (m_connection != Connection::Connecting) {
    return;
  }
  m_connection = Connection::Connected;
  Say("connected");
  m_backoff.Reset();
  if (Monitoring()) Report(LinkState::Up);
}

void BarrageLink::OnData(std::span<const std::uint8_t> block) {
  if (!m_dataSinceConnect) {
    // Silence is counted from the first byte on: the ticks before it were not silence.
    m_dataSinceConnect = true;
    m_silentTicks = 0;
  }
  m_dataSinceTick = true;
  m_splitter.Feed(block, [this](std::span<const std::uint8_t> frame, const BodyPass& pass) {
    if (m_sink) {
      m_sink(frame, pass);
    }
  });
}

void BarrageLink::OnClosed() {
  if (m_connection != Connection::Connecting && m_connection != Connection::Connected) {
    return;
  }
  const bool wasConnected = m_connection == Connection::Connected;
  m_connection = Connection::None;
  Say(wasConnected ? "connection closed" : "connect failed");
  if (Monitoring()) {
    ScheduleRetry(wasConnected ? LinkState::ConnectionLost : LinkState::ConnectFailed);
  }
}

}  // namespace kestrova::barrage
