// A flood of gift-box rockets into the real program with every output on at once, run as a
// process: `kestrova --room 100 --start` (the window, offscreen) or `--headless`, with
// --log-rows on its standard output, --history in a temporary folder, --serve with 256 event-
// stream clients from eight loopback addresses, --webhook to a receiver in this process, --mqtt
// to a Mosquitto broker started here (a subscriber here counts what it is given), and --verbose,
// whose stall watch says every turn of the event loop that took 50 ms or more. The computer has
// no sound device, so the chime fails as it would on a server.
//
// BM_FloodWithEveryOutput/headless:0 — the window, its row log piped to a reader that never
// reads (a stalled `| jq`). Reported: the longest stall the program said, and how many.
// BM_FloodWithEveryOutput/headless:1 — headless, its row log read as fast as it comes.
// Reported: the rate the rockets were written at, and what each output got: lines logged, rows
// kept in the history, posts received, messages published, events the slowest stream client
// read, and the lines in which the program said it dropped rows (a queue bound, by design).
//
// A writer thread plays the barrage server on loopback: after the join it writes 20,000 rockets
// a second for 10 seconds, in 10 ms slices. Bounded: the case ends 20 s after the last rocket at
// the latest; the program is ended by its pid.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "loopback_peer.h"
#include "peers/http_receiver.h"
#include "peers/mqtt_broker.h"
#include "sse_clients.h"
#include "stream_generator.h"

extern char** environ;  // NOLINT(readability-redundant-declaration): for posix_spawn

namespace {

using namespace kestrova;
using SteadyClock = std::chrono::steady_clock;

constexpr int kPerSecond = 20'000;
constexpr int kSeconds = 10;
constexpr int kRockets = kPerSecond * kSeconds;
constexpr int kStreamClients = 256;
constexpr int kStallTargetMs = 50;

// The barrage server's part: the join awaited, then the rockets at kPerSecond.
class FloodWriter {
 public:
  explicit FloodWriter(std::vector<ByteBuffer> frames) : m_frames(std::move(frames)) {
    const bench::LoopbackListener listener = bench::ListenOnLoopback();
    m_listener = listener.fd;
    if (m_listener < 0) return;
    m_port = listener.port;
    m_thread = std::thread([this] { Run(); });
  }
  ~FloodWriter() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    if (m_listener >= 0) ::close(m_listener);
  }
  FloodWriter(const FloodWriter&) = delete;
  FloodWriter& operator=(const FloodWriter&) = delete;

  int Port() const { return m_port; }
  bool Done() const { return m_done.load(); }
  int Written() const { return m_written.load(); }
  double Seconds() const { return m_seconds.load(); }

 private:
  void Run() {
    pollfd waiting{m_listener, POLLIN, 0};
    if (::poll(&waiting, 1, 20000) <= 0) {
      m_done = true;
      return;
    }
    const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::string received;
    bool answered = false;
    char buffer[4096];
    const auto joinBy = SteadyClock::now() + std::chrono::seconds(15);
    while (!m_stop && received.find("type@=joingroup/") == std::string::npos &&
           SteadyClock::now() < joinBy) {
      pollfd readable{peer, POLLIN, 0};
      const ssize_t got =
          ::poll(&readable, 1, 50) > 0 ? ::recv(peer, buffer, sizeof buffer, 0) : -1;
      if (got == 0) break;
      if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
      if (!bench::AnswerLogin(peer, received, answered)) break;
    }
    const auto start = SteadyClock::now();
    std::size_t next = 0;
    while (!m_stop && next < m_frames.size()) {
      const auto due = static_cast<std::size_t>(
          std::chrono::duration<double>(SteadyClock::now() - start).count() * kPerSecond);
      ByteBuffer out;
      for (; next < std::min(due, m_frames.size()); ++next) {
        out.insert(out.end(), m_frames[next].begin(), m_frames[next].end());
      }
      if (!out.empty() && !bench::SendAll(peer, out)) break;
      m_written = static_cast<int>(next);
      while (::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    m_done = true;
    while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::close(peer);
  }

  std::vector<ByteBuffer> m_frames;
  int m_listener = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_done{false};
  std::atomic<int> m_written{0};
  std::atomic<double> m_seconds{0};
  std::thread m_thread;
};

// The program with its standard output into a pipe and its standard error into a file.
struct Program {
  pid_t pid = -1;
  int stdoutRead = -1;
};

Program Spawn(const std::vector<std::string>& args, const std::string& errorFile) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Program program;
  if (posix_spawn(&program.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
    program.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  program.stdoutRead = pipeFds[0];
  return program;
}

// Counts the lines that come out of a pipe, on a thread of its own.
class LineCounter {
 public:
  explicit LineCounter(int fd) : m_thread([this, fd] { Run(fd); }) {}
  ~LineCounter() {
    m_stop = true;
    m_thread.join();
  }
  LineCounter(const LineCounter&) = delete;
  LineCounter& operator=(const LineCounter&) = delete;
  int Lines() const { return m_lines.load(); }

 private:
  void Run(int fd) {
    std::vector<char> buffer(1 << 16);
    while (!m_stop) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t got = ::read(fd, buffer.data(), buffer.size());
      if (got <= 0) break;
      m_lines += static_cast<int>(std::count(buffer.begin(), buffer.begin() + got, '\n'));
    }
  }
  std::atomic<int> m_lines{0};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

int HistoryRows(const std::string& file) {
  sqlite3* db = nullptr;
  int rows = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM rockets", -1, &statement, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      rows = sqlite3_column_int(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return rows;
}

struct SaidOnStderr {
  int longestStallMs = 0;
  int stalls = 0;
  int dropLines = 0;
};

SaidOnStderr ReadStderr(const std::string& file) {
  SaidOnStderr said;
  std::ifstream in(file);
  const std::string mark = "the event loop stalled ";
  for (std::string line; std::getline(in, line);) {
    if (const std::size_t at = line.find(mark); at != std::string::npos) {
      ++said.stalls;
      said.longestStallMs =
          std::max(said.longestStallMs, std::atoi(line.c_str() + at + mark.size()));
    }
    if (line.find("dropped") != std::string::npos || line.find("behind") != std::string::npos) {
      ++said.dropLines;
    }
  }
  return said;
}

std::vector<ByteBuffer> RocketFrames() {
  tools::StreamGenerator generator(17);
  std::vector<ByteBuffer> frames;
  frames.reserve(kRockets);
  // The gift's time is the flood's own moment, so that every box is open while it lasts.
  const std::int64_t now = bench::UnixSeconds() + 5;
  for (int i = 0; i < kRockets; ++i) {
    frames.push_back(tools::ServerFrame(generator.Rocket(now, true).body));
  }
  return frames;
}

void BM_FloodWithEveryOutput(benchmark::State& state) {
  const bool headless = state.range(0) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    char folderTemplate[] = "/tmp/kestrova-flood-XXXXXX";
    const char* folder = ::mkdtemp(folderTemplate);
    push::testing::MosquittoBroker broker;
    if (folder == nullptr || !broker.Start()) {
      bench::Fail(state, "no folder or no broker: " + broker.Error());
      break;
    }
    const std::string topic = "kestrova/flood";
    push::testing::Subscriber subscriber(broker.Port(), topic);
    push::testing::HttpReceiver receiver([](const push::testing::ReceivedRequest&) { return 200; });
    FloodWriter writer(RocketFrames());
    const int hubPort = push::testing::FreeLoopbackPort();
    const std::string base = folder;
    const std::string history = base + "/history.sqlite";
    const std::string errors = base + "/stderr.txt";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("XDG_CONFIG_HOME", base.c_str(), 1);
    std::vector<std::string> args{KESTROVA_PROGRAM,
                                  "--room",
                                  "100",
                                  "--barrage-server",
                                  "127.0.0.1:" + std::to_string(writer.Port()),
                                  "--log-rows",
                                  "--history",
                                  history,
                                  "--serve",
                                  std::to_string(hubPort),
                                  "--webhook",
                                  receiver.Origin() + "/hook",
                                  "--mqtt",
                                  "mqtt://127.0.0.1:" + std::to_string(broker.Port()) + "/" + topic,
                                  "--verbose"};
    args.emplace_back(headless ? "--headless" : "--start");
    state.ResumeTiming();

    const Program program = Spawn(args, errors);
    if (program.pid < 0) {
      bench::Fail(state, "the program did not start");
      break;
    }
    // The stream clients connect once the hub listens, before the first rocket.
    while (!push::testing::Accepts(hubPort) && !writer.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bench::StreamClients clients(kStreamClients, static_cast<std::uint16_t>(hubPort));
    std::optional<LineCounter> logged;
    if (headless) logged.emplace(program.stdoutRead);
    const auto bound = SteadyClock::now() + std::chrono::seconds(kSeconds + 40);
    while (!writer.Done() && SteadyClock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The outputs catch up, or give up what their bounds drop, within 20 s.
    const auto settle = std::min(bound, SteadyClock::now() + std::chrono::seconds(20));
    while (clients.Reached(writer.Written()) < kStreamClients && SteadyClock::now() < settle) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    push::testing::EndProcess(program.pid, SIGTERM);
    const int logLines = logged ? logged->Lines() : 0;
    logged.reset();
    ::close(program.stdoutRead);

    const SaidOnStderr said = ReadStderr(errors);
    state.counters["written"] = writer.Written();
    state.counters["written_per_s"] = writer.Written() / std::max(writer.Seconds(), 1e-3);
    state.counters["longest_stall_ms"] = said.longestStallMs;
    state.counters["stalls_over_50ms"] = said.stalls;
    state.counters["drop_lines"] = said.dropLines;
    state.counters["history_rows"] = HistoryRows(history);
    state.counters["webhook_rows"] = static_cast<double>(receiver.Requests().size());
    state.counters["mqtt_rows"] = static_cast<double>(subscriber.Messages().size());
    // A client that cannot keep up is dropped by design rather than waited for.
    state.counters["sse_clients_with_every_row"] = clients.Reached(writer.Written());
    state.counters["sse_rows_per_client"] = static_cast<double>(clients.Total()) / kStreamClients;
    if (headless) state.counters["log_lines"] = logLines;
    if (!headless) {
      state.SetLabel(said.longestStallMs <= kStallTargetMs ? "no stall over 50 ms"
                                                           : "stalls over 50 ms");
    }
    // KESTROVA_BENCH_KEEP=1 keeps the program's standard error and history for a look.
    if (std::getenv("KESTROVA_BENCH_KEEP") == nullptr) std::filesystem::remove_all(base);
  }
}
BENCHMARK(BM_FloodWithEveryOutput)
    ->ArgName("headless")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

KESTROVA_BENCHMARK_MAIN();
