// The hub (--serve) under load, through the real path.
//
// BM_HubFanOutStall: a burst of gift-box rockets into the program's real window with a hub among
// its outputs and a crowd of event-stream clients, and the longest the event loop was kept from
// reacting while the hub handed every rocket to every client. The window and the road are the
// program's own Session (MainWindow, the monitor's link, RocketRows, the list and its look),
// shown offscreen, with the HubServer after them as the program builds it; the configuration is
// --room. A writer thread plays the barrage server on loopback and, once every client's stream is
// open, writes the burst as fast as the connection takes it. A reader thread plays the clients
// with plain sockets (from eight loopback addresses, as clients from several machines), each
// reading its stream as fast as it comes and counting the rocket events. The stalls are those the
// program's --verbose stall watch sees, from the first rocket written until every client has every
// rocket. Bounded: the case ends then, or after a deadline.
//
// BM_HubFatRowsMemory: rows whose senders made their names fat (120 KB each), given to a hub as
// the road gives them, then one client reading /rows.json. Reported: the resident memory the
// rows added, the peak while the answer was written, and the longest event-loop turn meanwhile.
// The rows are made before the figures start; the client reads on a thread of its own.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "adapters/console.h"
#include "adapters/qt_timer.h"
#include "app/options.h"
#include "app/session.h"
#include "barrage/server_clock.h"
#include "bench_main.h"
#include "hub/hub_server.h"
#include "loopback_peer.h"
#include "sse_clients.h"
#include "stream_generator.h"
#include "text/code_page.h"
#include "transport/barrage_endpoint.h"
#include "window_bench.h"

namespace {

using namespace kestrova;
using SteadyClock = std::chrono::steady_clock;

constexpr int kStallTargetMs = 50;

// The hub as the program builds it (app/outputs.cpp), on a loopback port of its own.
struct Hub {
  explicit Hub(const ports::Clock& clock)
      : server(hub::HubSettings{.where = {}, .token = {}},
               rows::OutputPorts{.clock = clock, .notes = {}, .trace = {}, .post = {}}, tick) {}
  adapters::QtTimer tick;
  hub::HubServer server;
};

// The rockets of the burst, back to back as the server would write them.
ByteBuffer RocketFrames(int count) {
  tools::StreamGenerator generator(13);
  ByteBuffer frames;
  const std::int64_t now = bench::UnixSeconds();
  for (int i = 0; i < count; ++i) {
    const ByteBuffer frame = tools::ServerFrame(generator.Rocket(now, true).body);
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  return frames;
}

// The barrage server's part: takes the link's join, then writes the burst once told to.
class BurstWriter {
 public:
  explicit BurstWriter(ByteBuffer frames) : m_frames(std::move(frames)) {
    const bench::LoopbackListener listener = bench::ListenOnLoopback();
    m_listener = listener.fd;
    if (m_listener < 0) return;
    m_port = listener.port;
    m_thread = std::thread([this] { Run(); });
  }
  ~BurstWriter() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
  }
  BurstWriter(const BurstWriter&) = delete;
  BurstWriter& operator=(const BurstWriter&) = delete;

  std::uint16_t Port() const { return m_port; }
  bool Joined() const { return m_joined.load(); }
  bool Failed() const { return m_failed.load(); }
  void Go() { m_go.store(true); }
  std::optional<SteadyClock::time_point> Started() const {
    if (!m_started.load()) return std::nullopt;
    return m_startedAt;
  }

 private:
  void Run() {
    const int peer = AcceptJoined();
    if (peer < 0) {
      m_failed.store(true);
      return;
    }
    m_joined.store(true);
    char drain[4096];
    while (!m_go.load() && !m_stop.load()) {
      while (::recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    m_startedAt = SteadyClock::now();
    m_started.store(true);
    std::size_t at = 0;
    while (at < m_frames.size() && !m_stop.load()) {
      pollfd writable{peer, POLLOUT, 0};
      if (::poll(&writable, 1, 100) < 0) break;
      const ssize_t sent =
          ::send(peer, m_frames.data() + at, std::min<std::size_t>(m_frames.size() - at, 1 << 16),
                 MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) at += static_cast<std::size_t>(sent);
      if (sent == 0 || (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        m_failed.store(true);
        break;
      }
      while (::recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
    }
    // Open until the case ends: a close would send the link into its reconnects.
    while (!m_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(peer);
  }

  int AcceptJoined() {
    pollfd waiting{m_listener, POLLIN, 0};
    if (::poll(&waiting, 1, 10000) <= 0) return -1;
    const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return -1;
    std::string received;
    bool answered = false;
    char buffer[4096];
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (received.find("type@=joingroup/") == std::string::npos) {
      pollfd readable{peer, POLLIN, 0};
      if (SteadyClock::now() > deadline || ::poll(&readable, 1, 100) < 0) {
        ::close(peer);
        return -1;
      }
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) {
        ::close(peer);
        return -1;
      }
      if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
      if (!bench::AnswerLogin(peer, received, answered)) break;
    }
    return peer;
  }

  ByteBuffer m_frames;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  SteadyClock::time_point m_startedAt;
  std::atomic<bool> m_joined{false};
  std::atomic<bool> m_go{false};
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  std::thread m_thread;
};

// state.range(0) stream clients, state.range(1) rockets in the burst.
void BM_HubFanOutStall(benchmark::State& state) {
  const auto clients = static_cast<int>(state.range(0));
  const auto rockets = static_cast<int>(state.range(1));
  const ByteBuffer frames = RocketFrames(rockets);
  for (auto _ : state) {
    BurstWriter writer(frames);
    if (writer.Port() == 0) {
      bench::Fail(state, "no loopback listener");
      break;
    }
    bench::SilentSound sound;
    bench::NoBrowser browser;
    const ports::SystemClock computerClock;
    barrage::ServerClock clock(computerClock);
    ProgramState programState;
    Hub hub(clock);
    if (!hub.server.Listen().isEmpty()) {
      bench::Fail(state, "the hub could not listen");
      break;
    }

    app::Options options = app::DefaultOptions();
    options.barrageServers = {
        *transport::ParseBarrageEndpoint("127.0.0.1:" + std::to_string(writer.Port()))};
    options.room = "100";
    options.start = true;
    app::SessionPlatform platform{.urlOpener = browser,
                                  .soundPlayer = sound,
                                  .clock = clock,
                                  .attachSkin = {},
                                  .detachSkin = {},
                                  .outputs = {&hub.server},
                                  .trace = {}};
    auto session = std::make_unique<app::Session>(options, programState, std::move(platform));
    window::MainWindow& window = session->Window();
    session->RunCreatedHandler();
    window.CentreOnScreen();
    window.show();
    if (!bench::RunEventLoopUntil(
            [&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); },
            10000, 20)) {
      bench::Fail(state, "the window was never shown");
      break;
    }

    bench::StreamClients readers(clients, hub.server.Port());
    if (!bench::RunEventLoopUntil(
            [&] {
              return readers.Connected() && writer.Joined() && hub.server.Streams() == clients;
            },
            20000, 10) ||
        !readers.AllConnected()) {
      bench::Fail(state, "streams open: " + std::to_string(hub.server.Streams()) + " of " +
                             std::to_string(clients));
      break;
    }

    std::optional<adapters::StallWatch> stalls;
    stalls.emplace();
    writer.Go();
    const bool served = bench::RunEventLoopUntil(
        [&] {
          return writer.Failed() ||
                 (window.RowCount() >= rockets && readers.Reached(rockets) == clients);
        },
        120000, 5);
    const auto servedAt = SteadyClock::now();
    const int longestStallMs = stalls->LongestStallMs();
    stalls.reset();
    const int listed = window.RowCount();
    const int reached = readers.Reached(rockets);
    const std::optional<SteadyClock::time_point> started = writer.Started();
    session.reset();

    if (!served || writer.Failed() || !started) {
      bench::Fail(state, "rows listed " + std::to_string(listed) + " of " +
                             std::to_string(rockets) + ", clients with every rocket " +
                             std::to_string(reached) + " of " + std::to_string(clients));
      break;
    }
    const double seconds = std::chrono::duration<double>(servedAt - *started).count();
    state.SetIterationTime(seconds);
    state.counters["clients"] = clients;
    state.counters["longest_stall_ms"] = longestStallMs;
    state.counters["events_per_s"] = static_cast<double>(rockets) * clients / seconds;
    state.SetLabel(longestStallMs <= kStallTargetMs ? "no stall over 50 ms" : "stalls over 50 ms");
  }
}
BENCHMARK(BM_HubFanOutStall)
    ->ArgNames({"clients", "rockets"})
    ->Args({0, 1000})
    ->Args({256, 1000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The process's resident memory now and at its peak since the last ResetPeak, in bytes.
std::size_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::stoull(line.substr(std::string(field).size())) * 1024;
  }
  return 0;
}
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Counts the objects of a JSON array as its bytes go by, keeping none of them, so that the
// client's own memory stays out of the hub's figures.
class ArrayCounter {
 public:
  void Feed(std::string_view bytes) {
    for (const char c : bytes) {
      if (m_inString) {
        if (m_escaped) {
          m_escaped = false;
        } else if (c == '\\') {
          m_escaped = true;
        } else if (c == '"') {
          m_inString = false;
        }
        continue;
      }
      if (c == '"') {
        m_inString = true;
      } else if (c == '[' || c == '{') {
        if (m_depth == 1 && c == '{') ++m_objects;
        if (m_depth == 0 && c != '[') m_bad = true;
        ++m_depth;
      } else if (c == ']' || c == '}') {
        if (--m_depth == 0) m_closed = true;
      }
    }
  }
  // The objects of a whole array; -1 when the bytes were not one.
  int Objects() const { return m_closed && !m_bad && m_depth == 0 ? m_objects : -1; }

 private:
  int m_depth = 0;
  int m_objects = 0;
  bool m_inString = false;
  bool m_escaped = false;
  bool m_closed = false;
  bool m_bad = false;
};

// A client of /rows.json on a thread of its own: reads the whole answer as fast as it comes, then
// says how many rows its body held (-1: not a JSON array).
class RowsReader {
 public:
  explicit RowsReader(std::uint16_t port) {
    m_thread = std::thread([this, port] {
      const int fd =
          bench::ConnectFrom(0, port, "GET /rows.json HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      std::string head;
      ArrayCounter body;
      // A body with a length ends there, one without at the close.
      std::size_t left = SIZE_MAX;
      std::vector<char> buffer(1 << 16);
      for (ssize_t got = 0;
           fd >= 0 && left > 0 && (got = ::recv(fd, buffer.data(), buffer.size(), 0)) > 0;) {
        std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
        if (head.find("\r\n\r\n") == std::string::npos) {
          head.append(bytes);
          const std::size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const std::size_t length = head.find("Content-Length: ");
          if (length < end) left = std::stoull(head.substr(length + 16));
          bytes = std::string_view(head).substr(end + 4);
        }
        bytes = bytes.substr(0, std::min(left, bytes.size()));
        left -= bytes.size();
        body.Feed(bytes);
      }
      if (fd >= 0) ::close(fd);
      m_rows.store(body.Objects());
      m_done.store(true);
    });
  }
  ~RowsReader() {
    if (m_thread.joinable()) m_thread.join();
  }
  RowsReader(const RowsReader&) = delete;
  RowsReader& operator=(const RowsReader&) = delete;
  bool Done() const { return m_done.load(); }
  int Rows() const { return m_rows.load(); }

 private:
  std::atomic<bool> m_done{false};
  std::atomic<int> m_rows{-1};
  std::thread m_thread;
};

// state.range(0) rows whose giver and anchor names are 60 KB each.
void BM_HubFatRowsMemory(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  const std::int64_t now = bench::UnixSeconds();
  std::vector<rows::RocketRow> fat;
  for (int i = 0; i < count; ++i) {
    rows::RocketRow row;
    row.id = "fat" + std::to_string(i);
    row.bid = row.id;
    row.giftSeconds = now;
    row.cells[1] = text::Utf8ToGbk(std::string(60 * 1024, 'g'));
    row.cells[2] = text::Utf8ToGbk(std::string(60 * 1024, 'a'));
    fat.push_back(std::move(row));
  }
  for (auto _ : state) {
    const ports::SystemClock clock;
    auto hub = std::make_unique<Hub>(clock);
    if (!hub->server.Listen().isEmpty()) {
      bench::Fail(state, "the hub could not listen");
      break;
    }
    const std::size_t before = StatusBytes("VmRSS:");
    for (const rows::RocketRow& row : fat) hub->server.OnRow(row);
    const std::size_t held = StatusBytes("VmRSS:");

    ResetPeak();
    std::optional<adapters::StallWatch> stalls;
    stalls.emplace();
    RowsReader reader(hub->server.Port());
    const bool answered = bench::RunEventLoopUntil([&] { return reader.Done(); }, 60000, 5);
    const int longestStallMs = stalls->LongestStallMs();
    stalls.reset();
    const std::size_t peak = StatusBytes("VmHWM:");
    hub.reset();
    if (!answered || reader.Rows() < 1) {
      bench::Fail(state, "/rows.json gave " + std::to_string(reader.Rows()) + " rows");
      break;
    }
    constexpr double kMb = 1024.0 * 1024.0;
    state.counters["held_by_rows_mb"] = static_cast<double>(held - std::min(held, before)) / kMb;
    state.counters["peak_over_held_mb"] = static_cast<double>(peak - std::min(peak, held)) / kMb;
    state.counters["rows_json_rows"] = reader.Rows();
    state.counters["longest_stall_ms"] = longestStallMs;
  }
}
BENCHMARK(BM_HubFatRowsMemory)
    ->ArgNames({"rows"})
    ->Arg(300)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The real window, without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  return kestrova::bench::RunBenchmarks(argc, argv);
}
