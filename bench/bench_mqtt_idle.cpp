// How often an idle --mqtt connection wakes the program. An MqttSink with the program's own
// tuning is connected to a real Mosquitto broker on loopback and given no rows; for a minute
// (so that two of its 30 s keep-alives fall in the time) the voluntary context switches of the
// sink's own threads are counted from /proc. A voluntary switch is a thread that slept and was
// woken: a turn of a loop that waited, for the socket, a time-out or another thread. The sink's
// threads are the ones that appeared in /proc/self/task while it was built; libmosquitto starts
// none of its own here. The goal is at most 0.2 a second. The keep-alive must still hold the
// connection: a sink that connected more than once fails the bench. Bounded: about 65 s; the
// broker is ended by its pid.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "bench_main.h"
#include "peers/mqtt_broker.h"
#include "ports/ports.h"
#include "push/mqtt_sink.h"
#include "push/receiver.h"

namespace {

using namespace kestrova;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(2);
constexpr auto kMeasured = std::chrono::seconds(60);

std::set<std::string> Tasks() {
  std::set<std::string> tasks;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') tasks.insert(entry->d_name);
    }
    closedir(dir);
  }
  return tasks;
}

long VoluntarySwitches(const std::string& task) {
  std::ifstream in("/proc/self/task/" + task + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
      return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
    }
  }
  return 0;
}

long SwitchesOf(const std::set<std::string>& tasks) {
  long sum = 0;
  for (const std::string& task : tasks) sum += VoluntarySwitches(task);
  return sum;
}

void BM_MqttIdleWakeUps(benchmark::State& state) {
  for (auto _ : state) {
    push::testing::MosquittoBroker broker;
    if (!broker.Start()) {
      bench::Fail(state, "no broker: " + broker.Error());
      break;
    }
    const ports::SystemClock clock;
    std::atomic<int> connections{0};
    // The sink's --verbose lines, said at once on its own thread: only the connections count.
    const ports::Trace trace = [&connections](const std::string& line) {
      if (line.find(": connected") != std::string::npos) ++connections;
    };
    const rows::Post post = [](const std::function<void()>& task) { task(); };
    const std::set<std::string> before = Tasks();
    push::MqttSink sink(
        *push::ParseBrokerAddress("mqtt://127.0.0.1:" + std::to_string(broker.Port()) + "/idle"),
        {clock, {}, trace, post});
    std::set<std::string> own;
    for (const std::string& task : Tasks()) {
      if (before.count(task) == 0) own.insert(task);
    }
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (!sink.Connected() && SteadyClock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!sink.Connected()) {
      bench::Fail(state, "the sink never connected: " + broker.Log());
      break;
    }
    std::this_thread::sleep_for(kSettle);
    const long first = SwitchesOf(own);
    const auto started = SteadyClock::now();
    std::this_thread::sleep_for(kMeasured);
    const long last = SwitchesOf(own);
    const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
    if (!sink.Connected() || connections != 1) {
      bench::Fail(state, "the connection went while it was measured: " + broker.Log());
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["threads"] = static_cast<double>(own.size());
    state.counters["wakeups"] = static_cast<double>(last - first);
    state.counters["wakeups_per_s"] = static_cast<double>(last - first) / seconds;
  }
}
BENCHMARK(BM_MqttIdleWakeUps)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

KESTROVA_BENCHMARK_MAIN();
