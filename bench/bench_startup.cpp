// Launch to shown window, with a configuration server that accepts the connection and never
// answers. The program is started with --quit-after 0 and --screenshot: the picture is written
// on the first turn of the event loop after the window is shown, so the time until the file
// exists is the time to a shown window (plus writing a small PNG). A program that ends without
// the picture, or takes more than 20 s, fails the run: that is a broken start, not a slow one.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"

extern char** environ;

namespace {

// Listens on an ephemeral loopback port and never accepts: the kernel completes the handshake,
// the request waits unanswered for as long as the program runs.
struct SilentServer {
  int fd = -1;
  int port = 0;
  SilentServer() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 64);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~SilentServer() { close(fd); }
};

std::string HowItEnded(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

// Ends the program if it is still running; it is our child, by its id.
void EndChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

void BM_LaunchToShownWindow(benchmark::State& state) {
  SilentServer server;
  const std::string shot = "/tmp/kestrova-bench-startup-" + std::to_string(getpid()) + ".png";
  const std::string configUrl = "127.0.0.1:" + std::to_string(server.port) + "/config";
  // Offscreen unless the caller chose a platform, as one measuring on a real display would.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  for (auto _ : state) {
    unlink(shot.c_str());
    std::vector<std::string> args{KESTROVA_PROGRAM,
                                  "--config-url",
                                  configUrl,
                                  "--barrage-server",
                                  "127.0.0.1:9",
                                  "--quit-after",
                                  "0",
                                  "--screenshot",
                                  shot};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const auto started = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, KESTROVA_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) {
      kestrova::bench::Fail(state, "cannot start kestrova");
      break;
    }
    // A window that never shows is a failed start, not a slow one: no figure is recorded.
    std::string failure;
    int status = 0;
    struct stat info {};
    while (stat(shot.c_str(), &info) != 0 || info.st_size == 0) {
      if (waitpid(pid, &status, WNOHANG) == pid) {
        failure = "kestrova ended without showing its window (" + HowItEnded(status) + ")";
        pid = 0;
        break;
      }
      if (std::chrono::steady_clock::now() - started > std::chrono::seconds(20)) {
        failure = "the window did not show within 20 s";
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    const auto shown = std::chrono::steady_clock::now();
    if (failure.empty()) {
      waitpid(pid, &status, 0);
      pid = 0;
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        failure = "kestrova showed its window but then failed (" + HowItEnded(status) + ")";
      }
    }
    if (pid != 0) EndChild(pid);
    if (!failure.empty()) {
      kestrova::bench::Fail(state, failure);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(shown - started).count());
  }
  unlink(shot.c_str());
}
BENCHMARK(BM_LaunchToShownWindow)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVA_BENCHMARK_MAIN()
