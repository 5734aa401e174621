// A flood of gift-box rockets into the program's real window: how many rows a second the
// window takes, and the longest the event loop was kept from reacting while it did. The window
// and the road behind it are the program's own Session (MainWindow, the monitor's QtTcpClient,
// BarrageLink, RocketRows, the list and its look, the other outputs), shown offscreen, with
// Qt's event loop running and painting; the configuration is the command line's --room. A
// writer thread plays the barrage server on loopback: after the join it writes every rocket of
// the case as fast as the connection takes them (or at a set rate), each a real frame with
// Chinese names and the gift time of now, so every row's grab window is open. An output placed
// after the list counts the rows. The stalls are those the program's --verbose stall watch
// sees. Bounded: the case ends when the last row is in, or after a deadline.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "adapters/console.h"
#include "app/options.h"
#include "app/session.h"
#include "barrage/server_clock.h"
#include "bench_main.h"
#include "loopback_peer.h"
#include "rockets/rocket_rows.h"
#include "stream_generator.h"
#include "transport/barrage_endpoint.h"
#include "window_bench.h"

namespace {

using namespace kestrova;
using SteadyClock = std::chrono::steady_clock;

// A stall the user can notice.
constexpr int kStallTargetMs = 50;

// The rockets of a case, back to back as the server would write them, made before the clock
// starts.
ByteBuffer RocketFrames(int count) {
  tools::StreamGenerator generator(11);
  ByteBuffer frames;
  const std::int64_t now = bench::UnixSeconds();
  for (int i = 0; i < count; ++i) {
    const ByteBuffer frame = tools::ServerFrame(generator.Rocket(now, true).body);
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  return frames;
}

// The barrage server's part, on a thread of its own with plain sockets.
class FloodWriter {
 public:
  // perSecond 0: as fast as the connection takes them.
  FloodWriter(ByteBuffer frames, int rockets, int perSecond)
      : m_frames(std::move(frames)), m_rockets(rockets), m_perSecond(perSecond) {
    const bench::LoopbackListener listener = bench::ListenOnLoopback();
    m_listener = listener.fd;
    if (m_listener < 0) return;
    m_port = listener.port;
    m_thread = std::thread([this] { Run(); });
  }

  ~FloodWriter() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
  }

  std::uint16_t Port() const { return m_port; }
  bool Failed() const { return m_failed.load(); }
  // The moment the first rocket was written, once it was.
  std::optional<SteadyClock::time_point> Started() const {
    if (!m_started.load()) return std::nullopt;
    return m_startedAt;
  }
  void Stop() { m_stop.store(true); }

 private:
  void Run() {
    const int peer = Accept();
    if (peer < 0) {
      m_failed.store(true);
      return;
    }
    m_startedAt = SteadyClock::now();
    m_started.store(true);
    const std::size_t frameBytes = m_frames.size() / static_cast<std::size_t>(m_rockets);
    std::size_t at = 0;
    char drain[4096];
    while (at < m_frames.size() && !m_stop.load()) {
      std::size_t due = m_frames.size();
      if (m_perSecond > 0) {
        const double seconds =
            std::chrono::duration<double>(SteadyClock::now() - m_startedAt).count();
        const auto rocketsDue = static_cast<std::size_t>(seconds * m_perSecond) + 1;
        due = std::min(m_frames.size(), rocketsDue * frameBytes);
      }
      if (at < due) {
        pollfd writable{peer, POLLOUT, 0};
        if (::poll(&writable, 1, 100) < 0) break;
        const ssize_t sent =
            ::send(peer, m_frames.data() + at, std::min<std::size_t>(due - at, 1 << 16),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) at += static_cast<std::size_t>(sent);
        if (sent == 0 || (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
          m_failed.store(true);
          break;
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      while (::recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
    }
    // Open until the rows are counted: a close would send the link into its reconnects.
    while (!m_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(peer);
  }

  // The link's connection, once it has sent its join.
  int Accept() {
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
  int m_rockets;
  int m_perSecond;
  int m_listener = -1;
  std::uint16_t m_port = 0;
  SteadyClock::time_point m_startedAt;
  std::atomic<bool> m_started{false};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  std::thread m_thread;
};

// After the list: counts the rows and notes when the last came.
class RowCounter final : public rows::RowSink {
 public:
  void OnRow(const rows::RocketRow&) override {
    ++m_rows;
    m_lastAt = SteadyClock::now();
  }
  int Rows() const { return m_rows; }
  SteadyClock::time_point LastAt() const { return m_lastAt; }

 private:
  int m_rows = 0;
  SteadyClock::time_point m_lastAt;
};

// state.range(0) rockets at state.range(1) a second (0: as fast as they go).
void BM_FloodIntoTheWindow(benchmark::State& state) {
  const auto rockets = static_cast<int>(state.range(0));
  const auto perSecond = static_cast<int>(state.range(1));
  const ByteBuffer frames = RocketFrames(rockets);
  for (auto _ : state) {
    FloodWriter writer(frames, rockets, perSecond);
    if (writer.Port() == 0) {
      bench::Fail(state, "no loopback listener");
      break;
    }
    RowCounter counter;
    bench::SilentSound sound;
    bench::NoBrowser browser;
    const ports::SystemClock computerClock;
    barrage::ServerClock clock(computerClock);
    ProgramState programState;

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
                                  .outputs = {&counter},
                                  .trace = {}};
    auto session = std::make_unique<app::Session>(options, programState, std::move(platform));
    window::MainWindow& window = session->Window();
    session->RunCreatedHandler();
    window.CentreOnScreen();
    window.show();
    if (!bench::RunEventLoopUntil(
            [&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); },
            10000, 20)) {
      writer.Stop();
      bench::Fail(state, "the window was never shown");
      break;
    }

    std::optional<adapters::StallWatch> stalls;
    stalls.emplace();
    const int deadlineMs = 120000;
    const bool allRows = bench::RunEventLoopUntil(
        [&] { return writer.Failed() || counter.Rows() >= rockets; }, deadlineMs, 20);
    // The rows of the last turn reach the view and are painted on the turns after it.
    bench::RunEventLoopUntil([] { return false; }, 200, 20);
    const int longestStallMs = stalls->LongestStallMs();
    stalls.reset();
    writer.Stop();
    const std::optional<SteadyClock::time_point> started = writer.Started();
    const int listed = window.RowCount();
    const int shown = window.List().model()->rowCount();
    session.reset();

    if (!allRows || writer.Failed() || !started) {
      bench::Fail(state, "rows missing: " + std::to_string(counter.Rows()) + " of " +
                             std::to_string(rockets));
      break;
    }
    const double seconds = std::chrono::duration<double>(counter.LastAt() - *started).count();
    state.SetIterationTime(seconds);
    state.counters["rows"] = counter.Rows();
    state.counters["rows_per_s"] = counter.Rows() / seconds;
    state.counters["longest_stall_ms"] = longestStallMs;
    state.counters["listed"] = listed;
    state.counters["shown"] = shown;
    state.SetLabel(longestStallMs <= kStallTargetMs ? "no stall over 50 ms" : "stalls over 50 ms");
  }
}
BENCHMARK(BM_FloodIntoTheWindow)
    ->ArgNames({"rockets", "per_s"})
    ->Args({200'000, 0})
    ->Args({100'000, 20'000})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  // The real window, without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  return kestrova::bench::RunBenchmarks(argc, argv);
}
