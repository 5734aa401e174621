// From the server's write of a gift-box rocket to its row in the program's real window, in
// milliseconds. The window, its rows and the road behind it are the program's own Session
// (MainWindow, the monitor's QtTcpClient, BarrageLink, QtTimer, RocketRows, the list and the
// other outputs), shown offscreen, with Qt's event loop running; the configuration is the
// command line's --room, so nothing is downloaded. A writer thread plays the barrage server on
// loopback: after the join it streams 2,000 chat, gift and entry messages a second and, on the
// same connection, gift-box rockets with Chinese names whose room number carries a sequence
// number; each rocket's write is timestamped. An output placed after the list reads the new top
// row back from the window and takes the time. Left out: the sound (a silent player) and the
// browser (none is opened), and the painting of the row, which happens on a later turn of the
// event loop. Bounded: a few seconds of traffic.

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
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

constexpr int kBackgroundPerSecond = 2000;
constexpr int kRocketsPerSecond = 50;
constexpr int kRocketSeconds = 6;
constexpr int kRockets = kRocketsPerSecond * kRocketSeconds;
// Background alone before the first rocket, so the first rows do not meet a cold connection.
constexpr auto kLeadIn = std::chrono::milliseconds(500);
// A rocket's room number is this plus its sequence number.
constexpr std::int64_t kRoomBase = 1000000;
constexpr double kTargetP99Ms = 5.0;

std::int64_t Nanoseconds(SteadyClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// The barrage server's part, on a thread of its own with plain sockets, so that nothing it does
// shares the event loop being measured.
class LoopbackWriter {
 public:
  LoopbackWriter() : m_written(kRockets) {
    const bench::LoopbackListener listener = bench::ListenOnLoopback();
    m_listener = listener.fd;
    if (m_listener < 0) return;
    m_port = listener.port;
    m_thread = std::thread([this] { Run(); });
  }

  ~LoopbackWriter() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
  }

  std::uint16_t Port() const { return m_port; }
  // The writer gave up: no connection, no join, or the connection broke off.
  bool Failed() const { return m_failed.load(std::memory_order_acquire); }
  int Sent() const { return m_sent.load(std::memory_order_acquire); }
  // The steady-clock moment of rocket `sequence`'s write, 0 before it.
  std::int64_t WrittenAt(int sequence) const {
    return m_written[static_cast<std::size_t>(sequence)].load(std::memory_order_acquire);
  }
  double BackgroundPerSecond() const { return m_backgroundRate.load(); }
  // Set once Failed() is true.
  const std::string& Error() const { return m_error; }
  void Stop() { m_stop.store(true); }

 private:
  void Run() {
    const int peer = Accept();
    const bool streamed = peer >= 0 && Stream(peer);
    if (!streamed) {
      if (peer >= 0) ::close(peer);
      m_failed.store(true, std::memory_order_release);
      return;
    }
    // Open until the rows are counted: a close would send the link into its reconnects.
    while (!m_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(peer);
  }

  // The link's connection, once it has sent its join.
  int Accept() {
    pollfd waiting{m_listener, POLLIN, 0};
    if (::poll(&waiting, 1, 10000) <= 0) {
      m_error = "the link never connected";
      return -1;
    }
    const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      m_error = "accept failed";
      return -1;
    }
    int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string received;
    bool answered = false;
    char buffer[4096];
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (received.find("type@=joingroup/") == std::string::npos) {
      pollfd readable{peer, POLLIN, 0};
      if (SteadyClock::now() > deadline || ::poll(&readable, 1, 100) < 0) {
        m_error = "the link never joined";
        ::close(peer);
        return -1;
      }
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) {
        m_error = "the link closed before it joined";
        ::close(peer);
        return -1;
      }
      if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
      if (!bench::AnswerLogin(peer, received, answered)) break;
    }
    return peer;
  }

  // False when the connection broke off.
  bool Stream(int peer) {
    tools::StreamGenerator generator(7);
    const auto start = SteadyClock::now();
    const auto rocketsStart = start + kLeadIn;
    std::int64_t background = 0;
    char drain[4096];
    for (int rocket = 0; rocket < kRockets && !m_stop.load();) {
      const auto now = SteadyClock::now();
      const auto elapsedUs =
          std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
      ByteBuffer out;
      for (; background < elapsedUs * kBackgroundPerSecond / 1000000; ++background) {
        const ByteBuffer frame = tools::ServerFrame(generator.Noise(bench::UnixSeconds()).body);
        out.insert(out.end(), frame.begin(), frame.end());
      }
      if (!out.empty() && !bench::SendAll(peer, out)) {
        m_error = "the link's connection closed";
        return false;
      }
      const auto rocketsDue =
          now < rocketsStart
              ? 0
              : std::chrono::duration_cast<std::chrono::microseconds>(now - rocketsStart).count() *
                    kRocketsPerSecond / 1000000;
      if (rocket < rocketsDue) {
        const ByteBuffer frame = RocketFrame(generator, rocket);
        m_written[static_cast<std::size_t>(rocket)].store(Nanoseconds(SteadyClock::now()),
                                                          std::memory_order_release);
        ++rocket;
        m_sent.store(rocket, std::memory_order_release);
        if (!bench::SendAll(peer, frame)) {
          m_error = "the link's connection closed";
          return false;
        }
      }
      // The link's keep-alives and anything else it says are read and forgotten.
      while (::recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    m_backgroundRate.store(static_cast<double>(background) / seconds);
    return true;
  }

  // A gift-box rocket as the server sends it (Chinese names, some percent-escaped), its room
  // number replaced by the sequence number.
  static ByteBuffer RocketFrame(tools::StreamGenerator& generator, int sequence) {
    const tools::GeneratedMessage message = generator.Rocket(bench::UnixSeconds(), true);
    std::string body = message.body;
    const std::string drid = "/drid@=" + message.giftBoxRocket->drid + "/";
    body.replace(body.find(drid), drid.size(),
                 "/drid@=" + std::to_string(kRoomBase + sequence) + "/");
    return tools::ServerFrame(body);
  }

  int m_listener = -1;
  std::uint16_t m_port = 0;
  std::vector<std::atomic<std::int64_t>> m_written;
  std::atomic<int> m_sent{0};
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_failed{false};
  std::atomic<double> m_backgroundRate{0.0};
  std::string m_error;
  std::thread m_thread;
};

// After the list: the row is in the window when this runs, and it is read back from there.
class ArrivalTimes final : public rows::RowSink {
 public:
  explicit ArrivalTimes(const LoopbackWriter& writer) : m_writer(writer) {}
  void SetWindow(ports::Window& window) { m_window = &window; }

  void OnRow(const rows::RocketRow&) override {
    const std::int64_t arrived = Nanoseconds(SteadyClock::now());
    const AnsiText room = m_window->CellText(0, static_cast<int>(rows::Column::Room));
    const std::int64_t sequence = std::strtoll(room.c_str(), nullptr, 10) - kRoomBase;
    if (sequence < 0 || sequence >= kRockets ||
        m_writer.WrittenAt(static_cast<int>(sequence)) == 0) {
      ++m_strays;
      return;
    }
    m_latenciesMs.push_back(
        static_cast<double>(arrived - m_writer.WrittenAt(static_cast<int>(sequence))) / 1e6);
  }

  std::vector<double>& LatenciesMs() { return m_latenciesMs; }
  int Strays() const { return m_strays; }

 private:
  const LoopbackWriter& m_writer;
  ports::Window* m_window = nullptr;
  std::vector<double> m_latenciesMs;
  int m_strays = 0;
};

void BM_WriteToRowLatency(benchmark::State& state) {
  for (auto _ : state) {
    LoopbackWriter writer;
    if (writer.Port() == 0) {
      bench::Fail(state, "no loopback listener");
      break;
    }
    ArrivalTimes arrivals(writer);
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
                                  .outputs = {&arrivals},
                                  .trace = {}};
    auto session = std::make_unique<app::Session>(options, programState, std::move(platform));
    window::MainWindow& window = session->Window();
    arrivals.SetWindow(window);
    session->RunCreatedHandler();
    window.CentreOnScreen();
    window.show();
    if (!bench::RunEventLoopUntil(
            [&] { return window.windowHandle() != nullptr && window.windowHandle()->isExposed(); },
            10000, 10)) {
      writer.Stop();
      bench::Fail(state, "the window was never shown");
      break;
    }

    const int deadlineMs = static_cast<int>(kLeadIn.count()) + kRocketSeconds * 1000 + 15000;
    const bool allRows = bench::RunEventLoopUntil(
        [&] {
          return writer.Failed() ||
                 static_cast<int>(arrivals.LatenciesMs().size()) + arrivals.Strays() >= kRockets;
        },
        deadlineMs, 10);
    writer.Stop();
    const int listed = window.RowCount();
    session.reset();

    std::vector<double>& latencies = arrivals.LatenciesMs();
    if (!allRows || writer.Failed() || static_cast<int>(latencies.size()) != kRockets) {
      const std::string why = !writer.Error().empty() ? writer.Error() : "rows missing";
      bench::Fail(state, why + ": " + std::to_string(latencies.size()) + " rows of " +
                             std::to_string(writer.Sent()) + " rockets sent, " +
                             std::to_string(arrivals.Strays()) + " unknown");
      break;
    }
    if (listed != kRockets) {
      bench::Fail(state, "the window lists " + std::to_string(listed) + " rows of " +
                             std::to_string(kRockets));
      break;
    }
    std::sort(latencies.begin(), latencies.end());
    auto quantile = [&](double q) {
      const auto index = static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1));
      return latencies[index];
    };
    state.counters["rows"] = static_cast<double>(latencies.size());
    state.counters["background_per_s"] = writer.BackgroundPerSecond();
    state.counters["p50_ms"] = quantile(0.50);
    state.counters["p99_ms"] = quantile(0.99);
    state.counters["max_ms"] = latencies.back();
    state.SetLabel(quantile(0.99) <= kTargetP99Ms ? "p99 within 5 ms" : "p99 over 5 ms");
  }
}
BENCHMARK(BM_WriteToRowLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The real window, without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication application(argc, argv);
  return kestrova::bench::RunBenchmarks(argc, argv);
}
