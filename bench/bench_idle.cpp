// How often the program wakes up when there is little or nothing to do: the real program, shown
// offscreen, against the local barrage server on loopback, in each of the states a user leaves
// it in for hours. A wake-up is a voluntary context switch (the thread slept and was woken),
// counted from /proc for the main thread and for all of the program's threads over a fixed
// time, after the state has settled:
//   - monitoring a quiet server (logged in and joined, nothing sent; the 45 s keep-alive falls
//     in the time or not);
//   - a box open: one gift-box rocket listed a moment ago, its grab window open for two minutes;
//   - offline: the barrage server refuses the connection and the link retries;
//   - monitoring a quiet server with --verbose (its stall watch).
// KESTROVA_BENCH_PROGRAM and KESTROVA_BENCH_BARRAGE_SERVER run other builds of the two, to
// measure an older program the same way. Bounded: each case ends both processes it started.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"

extern char** environ;

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long each state is measured, after it has settled.
constexpr auto kMeasured = std::chrono::seconds(20);
constexpr auto kSettle = std::chrono::seconds(3);

std::string PathOf(const char* variable, const char* built) {
  const char* given = std::getenv(variable);
  return given != nullptr && *given != '\0' ? given : built;
}

// A process of ours, its standard output and error going to a file; ended by its id.
class Child {
 public:
  Child(std::vector<std::string> args, const std::string& output) {
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) m_pid = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { End(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return m_pid; }
  bool Running() {
    int status = 0;
    return m_pid != 0 && waitpid(m_pid, &status, WNOHANG) == 0;
  }
  void End() {
    if (m_pid == 0) return;
    kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waitpid(m_pid, &status, WNOHANG) == 0) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
    }
    m_pid = 0;
  }

 private:
  pid_t m_pid = 0;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the file holds `what`; the text of the line it is on, or nothing at the deadline.
std::optional<std::string> WaitForLine(const std::string& path, const std::string& what,
                                       std::chrono::seconds deadline) {
  const auto until = SteadyClock::now() + deadline;
  while (SteadyClock::now() < until) {
    const std::string text = ReadAll(path);
    const auto at = text.find(what);
    if (at != std::string::npos) {
      const auto begin = text.rfind('\n', at);
      const auto end = text.find('\n', at);
      if (end != std::string::npos) {
        return text.substr(begin == std::string::npos ? 0 : begin + 1,
                           end - (begin == std::string::npos ? 0 : begin + 1));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

long SwitchesOf(const std::string& statusPath) {
  std::ifstream in(statusPath);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return 0;
}

struct Switches {
  long main = 0;
  long all = 0;
};

// The main thread's and all threads' voluntary switches so far. Threads that ended since the
// last count are missed: the program's threads live as long as it does.
Switches SwitchesNow(pid_t pid) {
  Switches counted;
  const std::string base = "/proc/" + std::to_string(pid);
  counted.main = SwitchesOf(base + "/task/" + std::to_string(pid) + "/status");
  if (DIR* tasks = opendir((base + "/task").c_str())) {
    while (const dirent* task = readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      counted.all += SwitchesOf(base + "/task/" + task->d_name + "/status");
    }
    closedir(tasks);
  }
  return counted;
}

enum class Scene { QuietServer, BoxOpen, Offline, QuietServerVerbose };

void BM_WakeUps(benchmark::State& state, Scene scene) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  const std::string program = PathOf("KESTROVA_BENCH_PROGRAM", KESTROVA_PROGRAM);
  const std::string serverProgram =
      PathOf("KESTROVA_BENCH_BARRAGE_SERVER", KESTROVA_BARRAGE_SERVER);
  const std::string stem = "/tmp/kestrova-bench-idle-" + std::to_string(getpid());
  for (auto _ : state) {
    std::optional<Child> server;
    std::string address = "127.0.0.1:9";  // nothing listens there: refused at once
    if (scene != Scene::Offline) {
      std::vector<std::string> args{
          serverProgram,   "--listen", "127.0.0.1:0", "--noise-rate", "0", "--broadcast-rate", "0",
          "--rocket-rate", "0"};
      if (scene == Scene::BoxOpen) {
        args.insert(args.end(), {"--rocket-rate", "5", "--giftbox-share", "1", "--rockets", "1",
                                 "--linger", "600"});
      }
      server.emplace(args, stem + "-server.log");
      const std::optional<std::string> listening =
          WaitForLine(stem + "-server.log", "listening ", std::chrono::seconds(10));
      if (!listening) {
        kestrova::bench::Fail(state, "the barrage server did not start");
        break;
      }
      address = listening->substr(listening->find(' ') + 1);
    }
    std::vector<std::string> args{program, "--room",    "9999", "--start", "--barrage-server",
                                  address, "--log-rows"};
    if (scene == Scene::QuietServerVerbose) args.emplace_back("--verbose");
    Child kestrova(args, stem + "-program.log");
    if (kestrova.Pid() == 0) {
      kestrova::bench::Fail(state, "cannot start " + program);
      break;
    }
    std::string waitingFor;
    if (scene == Scene::BoxOpen) {
      // The row, written by --log-rows once it is listed.
      if (!WaitForLine(stem + "-program.log", "[", std::chrono::seconds(15))) {
        waitingFor = "the rocket's row";
      }
    } else if (scene != Scene::Offline) {
      if (!WaitForLine(stem + "-server.log", "joingroup", std::chrono::seconds(15))) {
        waitingFor = "the join";
      }
    }
    if (!waitingFor.empty()) {
      kestrova::bench::Fail(state, "the program never got to " + waitingFor);
      break;
    }
    std::this_thread::sleep_for(kSettle);
    const Switches before = SwitchesNow(kestrova.Pid());
    const auto started = SteadyClock::now();
    std::this_thread::sleep_for(kMeasured);
    const Switches after = SwitchesNow(kestrova.Pid());
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    if (!kestrova.Running()) {
      kestrova::bench::Fail(state, "the program ended while it was measured");
      break;
    }
    kestrova.End();
    if (server) server->End();
    state.SetIterationTime(seconds);
    state.counters["main_per_s"] = static_cast<double>(after.main - before.main) / seconds;
    state.counters["all_per_s"] = static_cast<double>(after.all - before.all) / seconds;
  }
  unlink((stem + "-server.log").c_str());
  unlink((stem + "-program.log").c_str());
}
BENCHMARK_CAPTURE(BM_WakeUps, quiet_server, Scene::QuietServer)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WakeUps, box_open, Scene::BoxOpen)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WakeUps, offline_retrying, Scene::Offline)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_WakeUps, quiet_server_verbose, Scene::QuietServerVerbose)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

KESTROVA_BENCHMARK_MAIN()
