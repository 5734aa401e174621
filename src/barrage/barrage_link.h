#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "barrage/address_rotation.h"
#include "barrage/frame_codec.h"
#include "barrage/frame_splitter.h"
#include "ports/backoff.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "ports/types.h"

// One connection to the barrage server behind 按钮1: connect, log in, join group -9999, keep
// alive every 45 s, log out; plus what keeps monitoring alive when the network does not: a
// deadline for the server's answer to the login, a watchdog for a server that goes silent
// without closing, the platform's pingreq answered, and reconnects with back-off over the
// link's addresses for as long as monitoring is on. Whether it is on, the caption and status
// pane 1 are the LinkGroup's (link_group.h), which runs one or several links behind the one
// button.
namespace kestrova::barrage {

inline constexpr int kKeepAlivePeriodMs = 45000;
// The web client's own patience with a login; the platform ignores some new connections
// without a word, and waiting longer only keeps the rockets away for longer.
inline constexpr int kLoginAnswerMs = 6000;
// A connection logged in this long has shown that its server works, so its end is taken as
// routine and the first retry comes at once. Shorter ones may be the platform turning us away
// right after the login: retrying those at once could become a loop of connects, and the
// threshold keeps such retries to a few a minute.
inline constexpr int kHeldConnectionMs = 10000;

// Which heartbeat goes out on 时钟1. The described TCP server takes keeplive with a ten-digit
// tick; today's platform behind its WebSocket proxy takes mrkl and answers it.
enum class KeepAlive {
  KeepLive,  // type@=keeplive/tick@=<ten-digit Unix seconds>/
  Mrkl,      // type@=mrkl/
};

// What shows that the server has taken the login.
enum class LoginAnswer {
  AnyData,   // any byte at all, for a server that may not send loginres
  LoginRes,  // a frame whose body begins with "type@=loginres/"
};

// Why a connect failed, as far as the client could tell, so that a user learns whether the name,
// the server, the network or TLS is at fault; the certificate checks of wss:// are the failures
// a user can do something about.
enum class ConnectFailure {
  Other,       // unreachable, a broken handshake, nothing better known: "连接服务器失败"
  NameLookup,  // the host name did not resolve
  Refused,     // nothing listens there, or a firewall says no
  TimedOut,    // no connection within the link's deadline or the client's own
  TlsRefused,  // the server ended the TLS handshake with an alert: likely a block of our client
  CertificateUntrusted,
  CertificateExpired,
  CertificateNotYetValid,
  CertificateWrongName,
  CertificateInvalid,  // any other certificate fault (revoked, bad signature, wrong purpose)
};
// Asked once a connect has failed, for the latest attempt's reason. Empty: always Other.
using ConnectFailureProbe = std::function<ConnectFailure()>;
// The reason in plain English, for --verbose; empty for Other.
std::string ConnectFailureName(ConnectFailure failure);

// How the link talks to its server. The described server takes the join in the same breath as
// the login and says nothing of why it ends a connection; today's servers lose a join that comes
// before their loginres, and say why they drop a client (killuser, sysalert, error).
enum class Dialect {
  Described,   // login and join at once; every message goes to the sink as it is
  Maintained,  // join once loginres has come; killuser, sysalert and error end the connection
};

// A moment the server told of its clock (pingreq's tick, loginres's now), in Unix milliseconds,
// with the local moment the frame arrived.
using ServerTimeSink =
    std::function<void(std::int64_t serverMs, std::chrono::system_clock::time_point arrivedAt)>;

class UnknownTypes;

struct LinkOptions {
  // The servers this link takes in turn (see AddressRotation); the caller supplies
  // BarrageServerHost:8601 or what the options and the platform's gateway say.
  std::vector<ServerAddress> addresses;
  AddressRotation::Start addressStart = AddressRotation::Start::InOrder;
  // Which of how many links this is; each starts from its own share of the addresses.
  std::size_t link = 0;
  std::size_t links = 1;
  AddressRotation::Pick pickAddress;  // tests fix the random start; empty: at random

  KeepAlive keepAlive = KeepAlive::KeepLive;
  LoginAnswer loginAnswer = LoginAnswer::AnyData;
  Dialect dialect = Dialect::Described;
  // An attempt without the login's answer this long after its connect began is given up, and
  // the next address taken. 0: a connection counts as logged in as soon as it is up.
  int loginAnswerMs = kLoginAnswerMs;
  // A logged-in connection that brings no byte for this long counts as lost. 0: never.
  int silenceLimitMs = 0;
  // 时钟1's period. Always 45 s in the program; shorter only where a test must see a heartbeat
  // on a real clock.
  int keepAlivePeriodMs = kKeepAlivePeriodMs;
  int heldConnectionMs = kHeldConnectionMs;
  ports::BackoffSchedule backoff;
  // Where the ±20 % spread of each wait comes from; empty: at random. Tests fix it.
  ports::ReconnectBackoff::Draw retryJitter;
  ConnectFailureProbe connectFailure;
  // What the link does, for --verbose, each line starting with `name`.
  std::string name = "link";
  ports::Trace trace;
  // With a trace: the run's record of message types nobody reads, shared by every link, so
  // that --verbose shows a few samples of each. Empty: none are sampled.
  std::shared_ptr<UnknownTypes> unknownTypes;
  // Told each moment the server gives of its clock (Dialect::Maintained only). Empty: ignored.
  ServerTimeSink serverTime;
  // Reads the body of each whole frame once as the splitter cuts it; what it finds goes to the
  // sink with the frame.
  BodyReader bodyReader = FindZeroByte;
};

// Receives each whole frame of the connection, in order, with what the link's body reader found
// in it; the span is valid during the call only. The rocket rows are the usual sink.
using FrameSink = std::function<void(std::span<const std::uint8_t> frame, const BodyPass& pass)>;

// What status pane 1 should say of one link while monitoring.
enum class LinkState {
  Up,              // connecting or connected: "监控中....."
  ConnectFailed,   // the connect failed; waiting to retry
  NoAnswer,        // connected, but the login went unanswered; waiting to retry elsewhere
  ConnectionLost,  // the server closed; waiting to retry
  Kicked,          // the server said killuser, sysalert or error; waiting to retry
  Silent,          // up, but nothing at all came for the silence limit; waiting to retry
};
struct LinkStatus {
  LinkState state = LinkState::Up;
  ConnectFailure why = ConnectFailure::Other;  // for ConnectFailed
  std::string code = {};  // for Kicked: the message's type, and its code when it has one
};
using LinkStateSink = std::function<void(const LinkStatus& status)>;

// Whether monitoring is on, asked whenever the link decides whether to go on after a failure or
// a deadline: it reconnects, gives up a silent login and watches a silent server only while the
// answer is yes. The link group answers with its own state (what 按钮1's caption shows); a room
// link of the box watch is on for its whole life. Empty: never on.
using MonitoringState = std::function<bool()>;

// Owns nothing it is given: client, timers, clock and state must outlive it. It sets itself as
// the client's event receiver and takes over both timers' tick callbacks in the constructor, and
// lets go of all three in the destructor. It asks `monitoring` whether monitoring is on, and
// reports what it would show through `stateSink`. GUI thread only.
//
// The link timer serves one purpose at a time, as a one-shot: the wait before a reconnect, the
// deadline of the login's answer, or the silence watchdog. So a quiet link wakes up only for its
// heartbeat and about once per silence limit.
class BarrageLink final : public ports::TcpEvents {
 public:
  enum class Connection {
    None,            // never connected, or closed while not monitoring
    Connecting,      // Connect() called, OnConnected not yet
    Connected,       // up
    WaitingToRetry,  // failed or lost while monitoring; the link timer runs
  };

  BarrageLink(LinkOptions options, MonitoringState monitoring, ports::TcpClient& client,
              ports::Timer& keepAliveTimer, ports::Timer& linkTimer, const ports::Clock& clock,
              ProgramState& state, FrameSink sink, LinkStateSink stateSink);
  ~BarrageLink();
  BarrageLink(const BarrageLink&) = delete;
  BarrageLink& operator=(const BarrageLink&) = delete;
  BarrageLink(BarrageLink&&) = delete;
  BarrageLink& operator=(BarrageLink&&) = delete;

  // Connects (a new connection, empty splitter), replaces MonitoredRoomId with a copy of room,
  // sends login then join at once, and sets 时钟1 to the heartbeat period (45000 ms; the same
  // period keeps its phase). False when the connect could not even start: the caller reports
  // that with ReportStartFailure() once monitoring is on.
  bool StartMonitoring(const AnsiText& room);
  // Shows the connect that could not start and waits to retry it.
  void ReportStartFailure();
  // Sends the logout frame and stops any pending reconnect or deadline; the connection and 时钟1
  // stay.
  void StopMonitoring();
  // The heartbeat of the configured kind; sent whether monitoring is on or not, whatever the
  // connection.
  void SendKeepAlive();
  // Frames and sends the text; a failed send changes nothing.
  void SendBarrageMessage(const AnsiText& text);
  // For the window's destruction: disconnects without a logout and stops both timers.
  void Shutdown();
  Connection ConnectionState() const { return m_connection; }
  // The connection has the server's answer to its login.
  bool LoggedIn() const { return m_answered; }
  const ServerAddress& CurrentAddress() const { return m_rotation.Current(); }
  const FrameSplitter& Splitter() const { return m_splitter; }

  void OnConnected() override;
  void OnData(std::span<const std::uint8_t> block) override;
  void OnClosed() override;

 private:
  enum class Watch { None, Retry, Answer, Silence };

  bool Monitoring() const;
  void OpenConnection();
  void SendLoginAndJoin();
  void SendJoin();
  bool OnServerWord(std::string_view body);
  static std::string_view Body(std::span<const std::uint8_t> frame, const BodyPass& pass);
  void TellServerTime(std::string_view body, std::string_view key);
  void SampleUnknown(std::string_view body);
  void OnFrame(std::span<const std::uint8_t> frame, const BodyPass& pass);
  void Answered(std::chrono::system_clock::time_point now);
  void Fail(const LinkStatus& status);
  void Arm(Watch watch, std::chrono::milliseconds wait);
  void StopWatch();
  void OnLinkTimer();
  void OnRetryDue();
  void OnAnswerDue();
  void OnSilenceCheck();
  void Report(const LinkStatus& status);
  void Say(const std::string& what) const;

  LinkOptions m_options;
  MonitoringState m_monitoring;
  ports::TcpClient& m_client;
  ports::Timer& m_keepAliveTimer;
  ports::Timer& m_linkTimer;
  const ports::Clock& m_clock;
  ProgramState& m_state;
  FrameSink m_sink;
  LinkStateSink m_stateSink;

  FrameSplitter m_splitter;
  ports::ReconnectBackoff m_backoff;
  AddressRotation m_rotation;
  Connection m_connection = Connection::None;
  Watch m_watch = Watch::None;
  bool m_answered = false;
  bool m_joined = false;
  bool m_kicked =
      false;  // the server said it ends the connection: the rest of its block is dropped
  bool m_pingAnswered = false;  // said once per connection, for --verbose
  bool m_addressSaid = false;   // loginres's ip, said once per connection
  std::chrono::system_clock::time_point m_attemptStart{};
  std::chrono::system_clock::time_point m_answeredAt{};
  std::chrono::system_clock::time_point m_lastData{};
};

}  // namespace kestrova::barrage
