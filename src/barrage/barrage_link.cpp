#include "barrage/barrage_link.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "barrage/frame_codec.h"
#include "barrage/unknown_types.h"
#include "text/time_convert.h"

namespace kestrova::barrage {
namespace {

// The two server messages the link itself answers to, told apart by the start of the body.
constexpr std::string_view kPingRequest = "type@=pingreq/";
constexpr std::string_view kLoginReply = "type@=loginres/";

bool BodyBegins(std::span<const std::uint8_t> frame, std::string_view start) {
  return frame.size() >= kFrameOverhead + start.size() &&
         std::memcmp(frame.data() + kFrameHeaderSize, start.data(), start.size()) == 0;
}

// The raw value of a key in a body, from its first item; empty when the body has none.
std::string_view RawValue(std::string_view body, std::string_view key) {
  std::size_t at = 0;
  for (;;) {
    if (body.substr(at, key.size()) == key && body.substr(at + key.size(), 2) == "@=") {
      const std::size_t begin = at + key.size() + 2;
      const std::size_t end = body.find('/', begin);
      return body.substr(begin,
                         end == std::string_view::npos ? std::string_view::npos : end - begin);
    }
    at = body.find('/', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
}

// A moment in Unix milliseconds from a value of 10 (seconds) or 13 (milliseconds) digits;
// nothing for anything else, a zero included.
std::optional<std::int64_t> UnixMs(std::string_view digits) {
  if ((digits.size() != 10 && digits.size() != 13) ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  if (value == 0) return std::nullopt;
  return digits.size() == 10 ? value * 1000 : value;
}

// What a sample of an unknown message shows of it: enough to tell its shape.
constexpr std::size_t kSampleBytes = 300;

std::chrono::milliseconds Ms(int milliseconds) {
  return std::chrono::milliseconds(milliseconds);
}

std::string Seconds(std::chrono::milliseconds wait) {
  const auto tenths = (wait.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

}  // namespace

std::string ConnectFailureName(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::Other:
      return {};
    case ConnectFailure::NameLookup:
      return "name lookup failed";
    case ConnectFailure::Refused:
      return "connection refused";
    case ConnectFailure::TimedOut:
      return "timed out";
    case ConnectFailure::TlsRefused:
      return "the server refused our TLS handshake (possibly blocked)";
    case ConnectFailure::CertificateUntrusted:
      return "the server's certificate is not trusted";
    case ConnectFailure::CertificateExpired:
      return "the server's certificate has expired";
    case ConnectFailure::CertificateNotYetValid:
      return "the server's certificate is not valid yet (check the system clock)";
    case ConnectFailure::CertificateWrongName:
      return "the server's certificate is for another name";
    case ConnectFailure::CertificateInvalid:
      return "the server's certificate is invalid";
  }
  return {};
}

BarrageLink::BarrageLink(LinkOptions options, MonitoringState monitoring, ports::TcpClient& client,
                         ports::Timer& keepAliveTimer, ports::Timer& linkTimer,
                         const ports::Clock& clock, ProgramState& state, FrameSink sink,
                         LinkStateSink stateSink)
    : m_options(std::move(options)),
      m_monitoring(std::move(monitoring)),
      m_client(client),
      m_keepAliveTimer(keepAliveTimer),
      m_linkTimer(linkTimer),
      m_clock(clock),
      m_state(state),
      m_sink(std::move(sink)),
      m_stateSink(std::move(stateSink)),
      m_splitter(m_options.bodyReader),
      m_backoff(m_options.backoff, m_options.retryJitter),
      m_rotation(m_options.addresses, m_options.link, m_options.links, m_options.addressStart,
                 m_options.pickAddress) {
  m_client.SetEvents(this);
  m_keepAliveTimer.SetTick([this] { SendKeepAlive(); });
  m_linkTimer.SetTick([this] { OnLinkTimer(); });
}

BarrageLink::~BarrageLink() {
  m_linkTimer.SetPeriod(0);
  m_linkTimer.SetTick({});
  m_keepAliveTimer.SetTick({});
  m_client.SetEvents(nullptr);
}

bool BarrageLink::Monitoring() const {
  return m_monitoring && m_monitoring();
}

bool BarrageLink::StartMonitoring(const AnsiText& room) {
  // A start by the user is a fresh attempt, whatever an earlier run went through.
  StopWatch();
  m_backoff.Reset();
  OpenConnection();
  const bool started = m_connection != Connection::None;
  m_state.monitoredRoomId = room;
  SendLoginAndJoin();
  m_keepAliveTimer.SetPeriod(m_options.keepAlivePeriodMs);
  return started;
}

void BarrageLink::ReportStartFailure() {
  m_rotation.MarkFailed();
  Fail({LinkState::ConnectFailed});
}

void BarrageLink::StopMonitoring() {
  Say("logout");
  SendBarrageMessage(LogoutMessage());
  // Nothing reconnects, and no deadline or watchdog acts on a link the user has stopped.
  StopWatch();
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
  StopWatch();
  m_keepAliveTimer.SetPeriod(0);
  m_client.Disconnect();
  m_connection = Connection::None;
}

void BarrageLink::OpenConnection() {
  // Nothing of the previous connection's unfinished frame belongs to the new one.
  m_splitter.Reset();
  m_answered = false;
  m_joined = false;
  m_kicked = false;
  m_pingAnswered = false;
  m_addressSaid = false;
  m_attemptStart = m_clock.Now();
  const ServerAddress& address = m_rotation.Next();
  m_connection =
      m_client.Connect(address.host, address.port) ? Connection::Connecting : Connection::None;
  Say(m_connection == Connection::Connecting
          ? "connecting to " + Describe(address)
          : "cannot connect to " + Describe(address) + ": the connect did not start");
  if (m_connection != Connection::Connecting) return;
  // The deadline runs from the connect on, so that it also bounds a connect or a handshake
  // that hangs; the login leaves as soon as the connection is up.
  if (m_options.loginAnswerMs > 0) Arm(Watch::Answer, Ms(m_options.loginAnswerMs));
}

void BarrageLink::SendLoginAndJoin() {
  const AnsiText room = m_state.monitoredRoomId.value_or(AnsiText());
  if (m_options.dialect == Dialect::Maintained) {
    // Today's servers drop a join that comes before their answer to the login, and keep the
    // connection up as if nothing were wrong: the join waits for loginres.
    Say("login to room " + room);
    SendBarrageMessage(LoginMessage(room));
    return;
  }
  Say("login and join room " + room);
  SendBarrageMessage(LoginMessage(room));
  SendBarrageMessage(JoinGroupMessage(room));
  m_joined = true;
}

void BarrageLink::SendJoin() {
  if (m_joined) return;
  m_joined = true;
  const AnsiText room = m_state.monitoredRoomId.value_or(AnsiText());
  Say("join room " + room);
  SendBarrageMessage(JoinGroupMessage(room));
}

void BarrageLink::Say(const std::string& what) const {
  if (m_options.trace) m_options.trace(m_options.name + ": " + what);
}

void BarrageLink::Report(const LinkStatus& status) {
  if (m_stateSink) m_stateSink(status);
}

void BarrageLink::Fail(const LinkStatus& status) {
  m_connection = Connection::WaitingToRetry;
  Report(status);
  const auto now = m_clock.Now();
  std::chrono::milliseconds wait = m_backoff.Next(now);
  // An attempt that never got logged in has already made us wait for as long as it took (six
  // seconds for a login that went unanswered); the wait counts from its start, so that the next
  // address is tried at once when the back-off asks for less than that.
  if (!m_answered && now > m_attemptStart) {
    wait -= std::chrono::duration_cast<std::chrono::milliseconds>(now - m_attemptStart);
  }
  wait = std::max(wait, std::chrono::milliseconds(1));
  Say(wait.count() <= 1 ? std::string("reconnecting at once")
                        : "reconnecting in " + std::to_string(wait.count()) + " ms");
  Arm(Watch::Retry, wait);
}

void BarrageLink::Arm(Watch watch, std::chrono::milliseconds wait) {
  // Stopped first: the same period again would keep the old phase.
  m_linkTimer.SetPeriod(0);
  m_watch = watch;
  m_linkTimer.SetPeriod(static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(
      wait.count(), 1, std::chrono::milliseconds::rep{24} * 3600 * 1000)));
}

void BarrageLink::StopWatch() {
  m_linkTimer.SetPeriod(0);
  m_watch = Watch::None;
}

void BarrageLink::OnLinkTimer() {
  // One shot: whatever comes next is armed afresh.
  const Watch watch = m_watch;
  StopWatch();
  switch (watch) {
    case Watch::None:
      break;
    case Watch::Retry:
      OnRetryDue();
      break;
    case Watch::Answer:
      OnAnswerDue();
      break;
    case Watch::Silence:
      OnSilenceCheck();
      break;
  }
}

void BarrageLink::OnRetryDue() {
  if (m_connection != Connection::WaitingToRetry || !Monitoring()) {
    return;
  }
  OpenConnection();
  if (m_connection == Connection::None) {
    m_rotation.MarkFailed();
    Fail({LinkState::ConnectFailed});
    return;
  }
  SendLoginAndJoin();
}

void BarrageLink::OnAnswerDue() {
  if (m_answered || !Monitoring() ||
      (m_connection != Connection::Connecting && m_connection != Connection::Connected)) {
    return;
  }
  const bool connecting = m_connection == Connection::Connecting;
  m_client.Disconnect();
  m_rotation.MarkFailed();
  if (connecting) {
    // Not even the connection came up in time: a network that drops our packets, not a server
    // that ignores our login.
    Say("connect to " + Describe(m_rotation.Current()) +
        " failed: " + ConnectFailureName(ConnectFailure::TimedOut) + " after " +
        Seconds(Ms(m_options.loginAnswerMs)));
    Fail({LinkState::ConnectFailed, ConnectFailure::TimedOut});
    return;
  }
  Say("no answer to the login from " + Describe(m_rotation.Current()) + " within " +
      Seconds(Ms(m_options.loginAnswerMs)) + ": giving the connection up");
  Fail({LinkState::NoAnswer});
}

void BarrageLink::OnSilenceCheck() {
  // A stopped link's watchdog sleeps: the described program keeps its connection after a stop.
  if (m_connection != Connection::Connected || !Monitoring() || m_options.silenceLimitMs <= 0) {
    return;
  }
  const auto now = m_clock.Now();
  const auto limit = Ms(m_options.silenceLimitMs);
  // A clock set back counts as activity rather than as a silence of negative length.
  const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(
      now >= m_lastData ? now - m_lastData : std::chrono::system_clock::duration::zero());
  if (silent < limit) {
    // Data came since the watch was armed: sleep until the limit after the latest byte.
    if (now < m_lastData) m_lastData = now;
    Arm(Watch::Silence, limit - silent);
    return;
  }
  Say("nothing heard for " + Seconds(silent) + ": the connection is silent, giving it up");
  m_client.Disconnect();
  m_connection = Connection::None;
  if (now - m_answeredAt >= Ms(m_options.heldConnectionMs)) m_backoff.Held();
  Fail({LinkState::Silent});
}

void BarrageLink::Answered(std::chrono::system_clock::time_point now) {
  m_answered = true;
  m_answeredAt = now;
  m_lastData = now;
  m_backoff.LoggedIn();
  Say("logged in at " + Describe(m_rotation.Current()));
  if (m_watch == Watch::Answer) StopWatch();
  SendJoin();
  // The silence limit counts from the join on: before it, nothing is owed to us.
  if (m_options.silenceLimitMs > 0) Arm(Watch::Silence, Ms(m_options.silenceLimitMs));
}

void BarrageLink::OnConnected() {
  if (m_connection != Connection::Connecting) {
    return;
  }
  m_connection = Connection::Connected;
  Say("connected");
  if (m_options.loginAnswerMs <= 0) Answered(m_clock.Now());
  if (Monitoring()) Report({LinkState::Up});
}

void BarrageLink::OnData(std::span<const std::uint8_t> block) {
  const auto now = m_clock.Now();
  m_lastData = now;
  if (!m_answered && m_options.loginAnswer == LoginAnswer::AnyData &&
      m_connection == Connection::Connected) {
    Answered(now);
  }
  m_splitter.Feed(block, [this](std::span<const std::uint8_t> frame, const BodyPass& pass) {
    OnFrame(frame, pass);
  });
}

void BarrageLink::OnFrame(std::span<const std::uint8_t> frame, const BodyPass& pass) {
  if (m_kicked) return;
  // The checks look at a few bytes of a body the splitter has already cut; every other frame
  // goes on untouched.
  if (BodyBegins(frame, kPingRequest)) {
    // The platform drops a connection that leaves its pingreq unanswered; the web client
    // answers with mrkl, on the same connection, at once.
    if (!m_pingAnswered) Say("answering the server's pingreq with mrkl");
    m_pingAnswered = true;
    SendBarrageMessage(MarkAliveMessage());
    if (m_options.dialect == Dialect::Maintained) TellServerTime(Body(frame, pass), "tick");
  } else if (BodyBegins(frame, kLoginReply)) {
    if (m_options.dialect == Dialect::Maintained) {
      const std::string_view body = Body(frame, pass);
      TellServerTime(body, "now");
      const std::string_view seenAs = RawValue(body, "ip");
      if (!m_addressSaid && !seenAs.empty()) {
        Say("the server sees us as " + std::string(seenAs.substr(0, 64)));
      }
      m_addressSaid = true;
    }
    if (!m_answered && m_connection == Connection::Connected) Answered(m_clock.Now());
  } else if (m_options.dialect == Dialect::Maintained && OnServerWord(Body(frame, pass))) {
    return;
  }
  if (m_options.trace && m_options.unknownTypes) SampleUnknown(Body(frame, pass));
  if (m_sink) {
    m_sink(frame, pass);
  }
}

std::string_view BarrageLink::Body(std::span<const std::uint8_t> frame, const BodyPass& pass) {
  if (frame.size() < kFrameOverhead) return {};
  const std::size_t bytes = std::min(pass.firstZero, frame.size() - kFrameOverhead);
  return {reinterpret_cast<const char*>(frame.data()) + kFrameHeaderSize, bytes};
}

void BarrageLink::TellServerTime(std::string_view body, std::string_view key) {
  if (!m_options.serverTime) return;
  if (const std::optional<std::int64_t> serverMs = UnixMs(RawValue(body, key))) {
    m_options.serverTime(*serverMs, m_clock.Now());
  }
}

bool BarrageLink::OnServerWord(std::string_view body) {
  const std::string_view type = MessageType(body);
  if (type != "error" && type != "killuser" && type != "sysalert") return false;
  if (m_connection != Connection::Connected) return true;
  // The server has told us why it ends the connection; it may not close it itself, or only
  // after a while, and nothing more will come on it either way.
  const std::string_view code = RawValue(body, "code");
  const std::string said =
      std::string(type) + (code.empty() ? "" : " " + std::string(code.substr(0, 16)));
  Say("the server ended the connection: " + said);
  m_kicked = true;
  m_client.Disconnect();
  m_connection = Connection::None;
  StopWatch();
  if (!m_answered) m_rotation.MarkFailed();
  if (Monitoring()) Fail({LinkState::Kicked, ConnectFailure::Other, said});
  return true;
}

void BarrageLink::SampleUnknown(std::string_view body) {
  const std::string_view type = MessageType(body);
  if (!m_options.unknownTypes->Take(type)) return;
  Say("a message of a type we do not read: " + std::string(body.substr(0, kSampleBytes)));
}

void BarrageLink::OnClosed() {
  if (m_connection != Connection::Connecting && m_connection != Connection::Connected) {
    return;
  }
  const bool wasConnected = m_connection == Connection::Connected;
  m_connection = Connection::None;
  StopWatch();
  if (!wasConnected) {
    const ConnectFailure why =
        m_options.connectFailure ? m_options.connectFailure() : ConnectFailure::Other;
    const std::string reason = ConnectFailureName(why);
    Say("connect to " + Describe(m_rotation.Current()) + " failed" +
        (reason.empty() ? "" : ": " + reason));
    m_rotation.MarkFailed();
    if (Monitoring()) Fail({LinkState::ConnectFailed, why});
    return;
  }
  Say("connection closed");
  if (!m_answered) {
    // Closed before it took the login: another address may do better.
    m_rotation.MarkFailed();
  } else if (m_clock.Now() - m_answeredAt >= Ms(m_options.heldConnectionMs)) {
    m_backoff.Held();
  }
  if (Monitoring()) Fail({LinkState::ConnectionLost});
}

}  // namespace kestrova::barrage
