#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

// A real Mosquitto broker for the push tests and the latency bench: started as a child process
// on a loopback port with a configuration file in a temporary folder, stopped by its pid. And a
// subscriber over libmosquitto that records what the broker delivers.
namespace kestrova::push::testing {

// A port on 127.0.0.1 that nothing listens on just now (bound once, then released).
int FreeLoopbackPort();
// Starts a program (looked up on PATH) with its standard output and error appended to `output`;
// -1 when it could not be started.
pid_t SpawnProcess(const std::vector<std::string>& args, const std::string& output);
// Sends `signal` to a process this test started and waits for it to end.
void EndProcess(pid_t pid, int signal);
// Whether something accepts connections on 127.0.0.1:port.
bool Accepts(int port);

struct BrokerConfig {
  // A second listener, with TLS, on TlsPort(), with this PEM certificate and key.
  std::string certFile{};
  std::string keyFile{};
  // Users and passwords; anonymous clients are refused when there are any.
  std::vector<std::pair<std::string, std::string>> users{};
  // Sessions and queued messages survive a stop with SIGTERM.
  bool persistence = false;
};

class MosquittoBroker {
 public:
  MosquittoBroker() : MosquittoBroker(BrokerConfig{}) {}
  explicit MosquittoBroker(BrokerConfig config);
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts the broker (again, on the same port) and waits until it accepts connections. False
  // when it did not come up; Error() says why.
  bool Start();
  // Sends `signal` to the broker's pid and waits for it to end.
  void Stop(int signal);
  bool Running() const { return m_pid > 0; }

  int Port() const { return m_port; }
  int TlsPort() const { return m_tlsPort; }
  const std::string& Error() const { return m_error; }
  // The broker's own log, for failure messages.
  std::string Log() const;

 private:
  BrokerConfig m_config;
  std::string m_dir;
  int m_port = 0;
  int m_tlsPort = 0;
  pid_t m_pid = -1;
  std::string m_error;
};

struct ReceivedMessage {
  std::string topic;
  std::string payload;
  bool retained = false;
  std::chrono::steady_clock::time_point at{};  // when it reached the subscriber
};

// Subscribes to `topic` (wildcards allowed) with QoS 1 on every connect, and reconnects by
// itself. With a client id the session is persistent: the broker keeps what comes for it while
// it is away.
class Subscriber {
 public:
  Subscriber(int port, const std::string& topic, const std::string& clientId = {});
  ~Subscriber();
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  bool WaitForSubscription(std::chrono::milliseconds bound = std::chrono::seconds(10));
  std::vector<ReceivedMessage> Messages() const;
  bool WaitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  mosquitto* m_client = nullptr;
  std::string m_topic;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_subscribed = false;
  std::vector<ReceivedMessage> m_messages;
};

}  // namespace kestrova::push::testing
