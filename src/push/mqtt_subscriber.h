#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ports/backoff.h"
#include "push/mqtt_sink.h"
#include "push/receiver.h"
#include "rows/output_ports.h"

struct mosquitto;

// The other end of --mqtt: what Kestrova watchers publish to a broker, taken by a follower
// (--hub mqtt://…).
namespace kestrova::push {

// The topic under which each watcher keeps its own retained status ("online", and "offline" as
// its last will): TOPIC/watchers/ID.
std::string WatcherStatusTopic(const std::string& topic, const std::string& watcherId);
// The watcher's id in a topic of that form, or empty for any other topic.
std::string WatcherOf(const std::string& topic, const std::string& statusTopic);

// A name that stays the same for the same parts and differs, but for a chance of about one in
// 2^48, between any others: `prefix`, then twelve hex digits of a digest of the parts. Fit for an
// MQTT client id and a topic level (no "/", "+" or "#").
std::string StableName(const std::string& prefix, const std::vector<std::string>& parts);

// The broker's login (when the address names a user) and TLS (for mqtts://: the CA file when
// given, else the system's certificates), set on a client as every connection of ours sets them.
void SetLoginAndTls(mosquitto* client, const BrokerAddress& broker, const std::string& caFile);

// A persistent session on the broker: a fixed client id, clean session off, each topic
// subscribed with QoS 1. So the broker keeps what is published for it while it is away (closed
// by the program or cut off) and hands it over on the next connect. Reconnects by itself with
// the sink's back-off, whatever the failure.
//
// libmosquitto on a thread of its own, which sleeps on the broker's socket and a wake-up
// descriptor that only the destructor writes to, waking between for the keep-alive alone. What
// it hears is handed to the GUI thread through `post`, in order: `message` for each message,
// `state` whenever the connection comes or goes (with the reason it is away, in UTF-8 words a
// window can show). The callbacks run on the GUI thread only, and only while this
// object lives if `post` drops tasks whose receiver has gone (as the program's does). The
// destructor disconnects (the session stays on the broker) and waits a second at most.
class MqttSubscriber {
 public:
  struct Handlers {
    std::function<void(const std::string& topic, const std::string& payload)> message;
    std::function<void(bool connected, const std::string& problem)> state;
    // The broker took a connection: what it kept for the session comes next, before the
    // subscriptions are answered. May be empty.
    std::function<void()> accepted;
  };

  MqttSubscriber(BrokerAddress broker, const std::string& clientId, std::vector<std::string> topics,
                 rows::Post post, Handlers handlers, MqttTuning tuning = {});
  ~MqttSubscriber();
  MqttSubscriber(const MqttSubscriber&) = delete;
  MqttSubscriber& operator=(const MqttSubscriber&) = delete;
  MqttSubscriber(MqttSubscriber&&) = delete;
  MqttSubscriber& operator=(MqttSubscriber&&) = delete;

  // Whether the broker has taken the subscriptions. Any thread.
  bool Subscribed() const { return m_subscribed.load(); }

 private:
  void Run();
  // Connection thread: waits for the next attempt's moment, or makes it.
  void Attempt();
  // Connection thread: the attempt or the connection failed; the next comes after a wait.
  void Failed(const std::string& problem);
  // One wait on the socket and the wake-up descriptor, then the library's reading and writing.
  int Turn(int timeoutMs);
  void Tell(bool connected, const std::string& problem);

  const BrokerAddress m_broker;
  const std::vector<std::string> m_topics;
  const rows::Post m_post;
  const Handlers m_handlers;
  const MqttTuning m_tuning;
  mosquitto* m_client = nullptr;
  int m_wakeFd = -1;
  // The connection thread's own.
  std::string m_refusal;
  ports::ReconnectBackoff m_backoff;
  bool m_socketOpen = false;
  bool m_wasConnected = false;
  std::chrono::steady_clock::time_point m_nextAttempt{};
  std::chrono::steady_clock::time_point m_attemptStarted{};
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_subscribed{false};
  std::atomic<bool> m_stop{false};
  std::thread m_connection;
};

}  // namespace kestrova::push
