#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "barrage/backoff.h"
#include "barrage/frame_codec.h"
#include "barrage/frame_splitter.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "ports/types.h"

// One connection to the barrage server behind 按钮1: connect, log in, join group -9999, keep
// alive every 45 s, log out; plus what keeps monitoring alive when the network does not:
// reconnects with back-off for as long as the caption says "停止监控", and a watchdog for a
// server that goes silent without closing. The caption and status pane 1 are the LinkGroup's
// (link_group.h), which runs one or several links behind the one button.
namespace kestrova::barrage {

inline constexpr int kKeepAlivePeriodMs = 45000;
inline constexpr int kFirstRetryWaitMs = 1000;
inline constexpr int kLongestRetryWaitMs = 4000;

// Which heartbeat goes out on 时钟1. The described TCP server takes keeplive with a ten-digit
// tick; today's platform behind its WebSocket proxy takes mrkl and answers it.
enum class KeepAlive {
  KeepLive,  // type@=keeplive/tick@=<ten-digit Unix seconds>/
  Mrkl,      // type@=mrkl/
};

// When a connection that says nothing counts as lost. A server that answers heartbeats is never
// silent for long, so silence there means it is gone. The described TCP server may say nothing
// at all, but one that has streamed and then stops for good has gone away without closing.
enum class SilenceWatchdog {
  Off,
  Always,         // silent periods count from the connect
  AfterFirstData  // only once the connection has delivered something
};

struct LinkOptions {
  AnsiText host;  // the barrage server; the caller supplies BarrageServerHost or an override
  std::uint16_t port = kBarragePort;
  KeepAlive keepAlive = KeepAlive::KeepLive;
  SilenceWatchdog watchdog = SilenceWatchdog::Off;
  // With the watchdog on, this many whole keep-alive periods without a byte count as lost.
  int silentPeriodsBeforeLost = 3;
  // 时钟1's period. Always 45 s in the program; shorter only where a test must see the watchdog
  // act on a real clock.
  int keepAlivePeriodMs = kKeepAlivePeriodMs;
  // The wait before the first reconnect after a failure; later waits double up to the longest.
  // Shorter only where a test must see a reconnect on a real clock.
  int firstRetryWaitMs = kFirstRetryWaitMs;
  int longestRetryWaitMs = kLongestRetryWaitMs;
  // Where the ±20 % spread of each wait comes from; empty: at random. Tests fix it.
  ExponentialBackoff::Draw retryJitter;
  // What the link does, for --verbose, each line starting with `name`.
  std::string name = "link";
  ports::Trace trace;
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
  ConnectionLost,  // the server closed or went silent; waiting to retry
};
using LinkStateSink = std::function<void(LinkState state)>;

// Owns nothing it is given: window, client, timers, clock and state must outlive it. It sets
// itself as the client's event receiver and takes over both timers' tick callbacks in the
// constructor, and lets go of all three in the destructor. It reads the caption of 按钮1 to know
// whether monitoring is on, and reports what it would show through `stateSink`. GUI thread only.
class BarrageLink final : public ports::TcpEvents {
 public:
  enum class Connection {
    None,            // never connected, or closed while not monitoring
    Connecting,      // Connect() called, OnConnected not yet
    Connected,       // up
    WaitingToRetry,  // failed or lost while monitoring; the retry timer runs
  };

  BarrageLink(LinkOptions options, ports::Window& window, ports::TcpClient& client,
              ports::Timer& keepAliveTimer, ports::Timer& retryTimer, const ports::Clock& clock,
              ProgramState& state, FrameSink sink, LinkStateSink stateSink);
  ~BarrageLink();
  BarrageLink(const BarrageLink&) = delete;
  BarrageLink& operator=(const BarrageLink&) = delete;
  BarrageLink(BarrageLink&&) = delete;
  BarrageLink& operator=(BarrageLink&&) = delete;

  // Connects (a new connection, empty splitter), replaces MonitoredRoomId with a copy of room,
  // sends login then join at once, and sets 时钟1 to the heartbeat period (45000 ms; the same
  // period keeps its phase). False when the connect could not even start: the caller reports
  // that with ReportStartFailure() once the caption says "停止监控".
  bool StartMonitoring(const AnsiText& room);
  // Shows the connect that could not start and waits to retry it.
  void ReportStartFailure();
  // Sends the logout frame and stops any pending reconnect; the connection and 时钟1 stay.
  void StopMonitoring();
  // The heartbeat of the configured kind; sent whatever the caption or the connection.
  void SendKeepAlive();
  // Frames and sends the text; a failed send changes nothing.
  void SendBarrageMessage(const AnsiText& text);
  // For the window's destruction: disconnects without a logout and stops both timers.
  void Shutdown();

  Connection ConnectionState() const { return m_connection; }
  const FrameSplitter& Splitter() const { return m_splitter; }

  void OnConnected() override;
  void OnData(std::span<const std::uint8_t> block) override;
  void OnClosed() override;

 private:
  bool Monitoring() const;
  void OpenConnection();
  void SendLoginAndJoin();
  void ScheduleRetry(LinkState state);
  void OnRetryTick();
  void OnKeepAliveTick();
  void Report(LinkState state);
  void Say(const std::string& what) const;

  LinkOptions m_options;
  ports::Window& m_window;
  ports::TcpClient& m_client;
  ports::Timer& m_keepAliveTimer;
  ports::Timer& m_retryTimer;
  const ports::Clock& m_clock;
  ProgramState& m_state;
  FrameSink m_sink;
  LinkStateSink m_stateSink;

  FrameSplitter m_splitter;
  ExponentialBackoff m_backoff;
  Connection m_connection = Connection::None;
  bool m_dataSinceTick = false;
  bool m_dataSinceConnect = false;
  int m_silentTicks = 0;
};

}  // namespace kestrova::barrage
