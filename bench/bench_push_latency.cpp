// From the barrage server's write of a gift-box rocket to the moment that rocket reaches a
// webhook receiver, an MQTT subscriber and a client of the --serve event stream, in
// milliseconds. The program is the real one, run as a process: `kestrova --headless --room 100`
// with --webhook pointing at a receiver in this process, --mqtt at a Mosquitto broker started
// here (a subscriber in this process listens) and --serve on a loopback port that a reader
// thread here follows as a browser would.
// A writer thread plays the barrage server on loopback: after the join it streams 500 chat,
// gift and entry messages a second and, on the same connection, 20 gift-box rockets a second
// whose room number carries a sequence number; each rocket's write is timestamped. The receiver
// and the subscriber take the time of each arrival on the same clock. Bounded: a few hundred
// rockets, under half a minute.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_main.h"
#include "hub/sse.h"
#include "loopback_peer.h"
#include "peers/http_receiver.h"
#include "peers/mqtt_broker.h"
#include "stream_generator.h"

namespace {

using namespace kestrova;
using SteadyClock = std::chrono::steady_clock;

constexpr int kBackgroundPerSecond = 500;
constexpr int kRocketsPerSecond = 20;
constexpr int kRockets = 300;
constexpr auto kLeadIn = std::chrono::milliseconds(1000);
constexpr std::int64_t kRoomBase = 3000000;

// The barrage server's part: one connection, the join awaited, then the stream, with the moment
// of each rocket's write kept by its sequence number.
class RocketWriter {
 public:
  RocketWriter() : m_written(kRockets) {
    const bench::LoopbackListener listener = bench::ListenOnLoopback();
    m_listener = listener.fd;
    if (m_listener < 0) return;
    m_port = listener.port;
    m_thread = std::thread([this] { Run(); });
  }
  ~RocketWriter() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
  }

  int Port() const { return m_port; }
  bool Done() const { return m_done.load(); }
  const std::string& Error() const { return m_error; }
  SteadyClock::time_point WrittenAt(std::int64_t sequence) const {
    return SteadyClock::time_point(SteadyClock::duration(
        m_written[static_cast<std::size_t>(sequence)].load(std::memory_order_acquire)));
  }

 private:
  void Run() {
    const int peer = AcceptJoined();
    if (peer < 0) {
      m_done = true;
      return;
    }
    if (!Stream(peer)) m_error = "the program's connection closed";
    m_done = true;
    while (!m_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(peer);
  }

  int AcceptJoined() {
    pollfd waiting{m_listener, POLLIN, 0};
    if (::poll(&waiting, 1, 15000) <= 0) {
      m_error = "the program never connected";
      return -1;
    }
    const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string received;
    bool answered = false;
    char buffer[4096];
    const auto deadline = SteadyClock::now() + std::chrono::seconds(10);
    while (received.find("type@=joingroup/") == std::string::npos) {
      pollfd readable{peer, POLLIN, 0};
      const ssize_t got =
          ::poll(&readable, 1, 100) > 0 ? ::recv(peer, buffer, sizeof buffer, 0) : -1;
      if (got == 0 || SteadyClock::now() > deadline) {
        m_error = "the program never joined";
        ::close(peer);
        return -1;
      }
      if (got > 0) received.append(buffer, static_cast<std::size_t>(got));
      if (!bench::AnswerLogin(peer, received, answered)) break;
    }
    return peer;
  }

  bool Stream(int peer) {
    tools::StreamGenerator generator(11);
    const auto start = SteadyClock::now();
    std::int64_t background = 0;
    char drain[4096];
    for (int rocket = 0; rocket < kRockets && !m_stop;) {
      const auto now = SteadyClock::now();
      const auto elapsedUs =
          std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
      ByteBuffer out;
      for (; background < elapsedUs * kBackgroundPerSecond / 1000000; ++background) {
        const ByteBuffer frame = tools::ServerFrame(generator.Noise(bench::UnixSeconds()).body);
        out.insert(out.end(), frame.begin(), frame.end());
      }
      if (!out.empty() && !bench::SendAll(peer, out)) return false;
      const auto sinceLeadIn = now - start - kLeadIn;
      const std::int64_t due =
          sinceLeadIn.count() < 0
              ? 0
              : std::chrono::duration_cast<std::chrono::microseconds>(sinceLeadIn).count() *
                    kRocketsPerSecond / 1000000;
      if (rocket < due) {
        const tools::GeneratedMessage message = generator.Rocket(bench::UnixSeconds(), true);
        std::string body = message.body;
        const std::string drid = "/drid@=" + message.giftBoxRocket->drid + "/";
        body.replace(body.find(drid), drid.size(),
                     "/drid@=" + std::to_string(kRoomBase + rocket) + "/");
        const ByteBuffer frame = tools::ServerFrame(body);
        m_written[static_cast<std::size_t>(rocket)].store(
            SteadyClock::now().time_since_epoch().count(), std::memory_order_release);
        if (!bench::SendAll(peer, frame)) return false;
        ++rocket;
      }
      while (::recv(peer, drain, sizeof drain, MSG_DONTWAIT) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }

  int m_listener = -1;
  int m_port = 0;
  std::vector<std::atomic<SteadyClock::rep>> m_written;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_done{false};
  std::string m_error;
  std::thread m_thread;
};

// A client of the hub's event stream, on a thread of its own: it connects as soon as the program
// listens and keeps each rocket event's data with the moment it was read.
class StreamReader {
 public:
  explicit StreamReader(int port) : m_thread([this, port] { Run(port); }) {}
  ~StreamReader() {
    m_stop = true;
    m_thread.join();
  }

  std::vector<std::pair<std::string, SteadyClock::time_point>> Events() const {
    const std::lock_guard lock(m_mutex);
    return m_events;
  }
  std::size_t Count() const {
    const std::lock_guard lock(m_mutex);
    return m_events.size();
  }

 private:
  void Run(int port) {
    const int fd = Connect(port);
    if (fd < 0) return;
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (!bench::SendAll(fd, ByteBuffer(request.begin(), request.end()))) {
      ::close(fd);
      return;
    }
    hub::SseParser parser;
    std::string head;
    bool inBody = false;
    char buffer[16384];
    while (!m_stop) {
      pollfd readable{fd, POLLIN, 0};
      if (::poll(&readable, 1, 50) <= 0) continue;
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
      const auto at = SteadyClock::now();
      if (got <= 0) break;
      std::string_view bytes(buffer, static_cast<std::size_t>(got));
      if (!inBody) {
        head.append(bytes);
        const std::size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        inBody = true;
        head.erase(0, end + 4);
        bytes = head;
      }
      std::vector<hub::SseEvent> events;
      parser.Feed(bytes, events);
      const std::lock_guard lock(m_mutex);
      for (hub::SseEvent& event : events) {
        if (event.type == "rocket") m_events.emplace_back(std::move(event.data), at);
      }
    }
    ::close(fd);
  }

  int Connect(int port) const {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(15);
    while (!m_stop && SteadyClock::now() < deadline) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(static_cast<std::uint16_t>(port));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
      ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  mutable std::mutex m_mutex;
  std::vector<std::pair<std::string, SteadyClock::time_point>> m_events;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;  // last: it starts once the rest is built
};

// Milliseconds from each rocket's write to its arrival, by the room number in the JSON.
std::vector<double> Latencies(
    const RocketWriter& writer,
    const std::vector<std::pair<std::string, SteadyClock::time_point>>& arrivals, int& strays) {
  std::map<std::int64_t, double> bySequence;
  for (const auto& [payload, at] : arrivals) {
    const auto event = nlohmann::json::parse(payload, nullptr, false);
    if (!event.is_object() || !event["room"].is_string()) {
      ++strays;
      continue;
    }
    const std::int64_t sequence = std::stoll(event["room"].get<std::string>()) - kRoomBase;
    if (sequence < 0 || sequence >= kRockets || bySequence.count(sequence) != 0) {
      ++strays;
      continue;
    }
    bySequence[sequence] =
        std::chrono::duration<double, std::milli>(at - writer.WrittenAt(sequence)).count();
  }
  std::vector<double> latencies;
  for (const auto& [sequence, ms] : bySequence) latencies.push_back(ms);
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

void Report(benchmark::State& state, const std::string& name, const std::vector<double>& ms) {
  state.counters[name + "_rows"] = static_cast<double>(ms.size());
  if (ms.empty()) return;
  state.counters[name + "_p50_ms"] = ms[(ms.size() - 1) / 2];
  state.counters[name + "_p99_ms"] = ms[static_cast<std::size_t>(0.99 * (ms.size() - 1))];
  state.counters[name + "_max_ms"] = ms.back();
}

void BM_WriteToPushLatency(benchmark::State& state) {
  for (auto _ : state) {
    push::testing::MosquittoBroker broker;
    if (!broker.Start()) {
      bench::Fail(state, "no broker: " + broker.Error());
      break;
    }
    const std::string topic = "kestrova/bench";
    push::testing::Subscriber subscriber(broker.Port(), topic);
    if (!subscriber.WaitForSubscription()) {
      bench::Fail(state, "the subscriber never subscribed");
      break;
    }
    push::testing::HttpReceiver receiver([](const push::testing::ReceivedRequest&) { return 200; });
    RocketWriter writer;
    const int hubPort = push::testing::FreeLoopbackPort();
    // Reading before the first rocket is written: a client that came later would be given the
    // rows still open all at once.
    StreamReader stream(hubPort);
    const pid_t program = push::testing::SpawnProcess(
        {KESTROVA_PROGRAM, "--headless", "--room", "100", "--barrage-server",
         "127.0.0.1:" + std::to_string(writer.Port()), "--webhook", receiver.Origin() + "/hook",
         "--mqtt", "mqtt://127.0.0.1:" + std::to_string(broker.Port()) + "/" + topic, "--serve",
         std::to_string(hubPort)},
        "/dev/null");
    const auto all = [](std::size_t count) { return count >= static_cast<std::size_t>(kRockets); };
    const bool posted =
        receiver.WaitFor([&](const auto& r) { return all(r.size()); }, std::chrono::seconds(60));
    const bool published =
        subscriber.WaitFor([&](const auto& m) { return all(m.size()); }, std::chrono::seconds(10));
    const auto streamDeadline = SteadyClock::now() + std::chrono::seconds(10);
    while (!all(stream.Count()) && SteadyClock::now() < streamDeadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    push::testing::EndProcess(program, SIGTERM);
    if (!writer.Error().empty() || !posted || !published || !all(stream.Count())) {
      bench::Fail(state, (writer.Error().empty() ? "rows missing" : writer.Error()) + ": " +
                             std::to_string(receiver.Requests().size()) + " posted, " +
                             std::to_string(subscriber.Messages().size()) + " published, " +
                             std::to_string(stream.Count()) + " streamed of " +
                             std::to_string(kRockets));
      break;
    }
    std::vector<std::pair<std::string, SteadyClock::time_point>> hooks;
    for (const auto& request : receiver.Requests()) hooks.emplace_back(request.body, request.at);
    std::vector<std::pair<std::string, SteadyClock::time_point>> messages;
    for (const auto& message : subscriber.Messages())
      messages.emplace_back(message.payload, message.at);
    int strays = 0;
    const std::vector<double> webhook = Latencies(writer, hooks, strays);
    const std::vector<double> mqtt = Latencies(writer, messages, strays);
    const std::vector<double> sse = Latencies(writer, stream.Events(), strays);
    if (strays != 0 || webhook.size() != kRockets || mqtt.size() != kRockets ||
        sse.size() != kRockets) {
      bench::Fail(state, std::to_string(strays) + " unknown or repeated rows");
      break;
    }
    Report(state, "webhook", webhook);
    Report(state, "mqtt", mqtt);
    Report(state, "sse", sse);
  }
}
BENCHMARK(BM_WriteToPushLatency)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

KESTROVA_BENCHMARK_MAIN();
