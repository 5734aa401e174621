#include "push/mqtt_sink.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "push/push_request.h"
#include "push/retry_waits.h"
#include "rows/row_log.h"

namespace kestrova::push {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Rows handed to the library at a time; the rest wait in the sink's own queue, where a full
// queue is seen and said. The library's own window is 20.
constexpr std::size_t kHandedAtOnce = 20;
// How long one turn of the connection thread waits on the socket: the most a stop waits.
constexpr int kLoopTurnMs = 100;
constexpr std::chrono::milliseconds kGoodbyeWait{2000};

constexpr std::string_view kOnline = "online";
constexpr std::string_view kOffline = "offline";

void InitialiseMosquittoOnce() {
  // mosquitto_lib_init is the one call of the library that is not thread-safe.
  static const int initialised = mosquitto_lib_init();
  static_cast<void>(initialised);
}

// A client id the broker has not seen: a second Kestrova on the same broker must not push the
// first one off.
std::string ClientId() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device device;
  std::string id = "kestrova-";
  for (int i = 0; i < 12; ++i) id += kHex[device() % 16];
  return id;
}

// libmosquitto's words for a failure; with MOSQ_ERR_ERRNO the system's, read at once.
std::string Cause(int code) {
  if (code == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(code);
}

}  // namespace

MqttSink::MqttSink(BrokerAddress broker, rows::OutputPorts ports, MqttTuning tuning)
    : m_broker(std::move(broker)),
      m_ports(std::move(ports)),
      m_tuning(std::move(tuning)),
      m_statusTopic(m_broker.topic + "/status"),
      m_reporter("mqtt " + m_broker.shown, m_ports),
      m_queue(m_tuning.queueBound, rows::WhenFull::DropOldest) {
  InitialiseMosquittoOnce();
  m_client = mosquitto_new(ClientId().c_str(), true, this);
  if (m_client == nullptr) {
    m_problem = "无法启动 MQTT 客户端";
    m_reporter.Note("MQTT " + m_broker.shown + "：" + m_problem);
    return;
  }
  mosquitto_threaded_set(m_client, true);
  mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m_client, [](mosquitto*, void* self, int code) {
    static_cast<MqttSink*>(self)->OnConnect(code);
  });
  mosquitto_disconnect_callback_set(m_client, [](mosquitto*, void* self, int code) {
    static_cast<MqttSink*>(self)->OnDisconnect(code);
  });
  mosquitto_publish_callback_set(m_client, [](mosquitto*, void* self, int mid) {
    static_cast<MqttSink*>(self)->OnPublish(mid);
  });
  if (!m_broker.user.empty()) {
    mosquitto_username_pw_set(m_client, m_broker.user.c_str(),
                              m_broker.password.empty() ? nullptr : m_broker.password.c_str());
  }
  mosquitto_will_set(m_client, m_statusTopic.c_str(), static_cast<int>(kOffline.size()),
                     kOffline.data(), 1, true);
  if (m_broker.tls) {
    if (!m_tuning.caFile.empty()) {
      mosquitto_tls_set(m_client, m_tuning.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    } else {
      mosquitto_int_option(m_client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }
  }
  m_connection = std::thread([this] { RunConnection(); });
  m_feeder = std::thread([this] { RunFeeder(); });
}

MqttSink::~MqttSink() {
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_feeder.joinable()) m_feeder.join();
  if (m_connection.joinable()) m_connection.join();
  if (m_client != nullptr) mosquitto_destroy(m_client);
}

void MqttSink::OnRow(const rows::RocketRow& row) {
  if (!row.alert || m_client == nullptr) return;
  {
    const std::lock_guard lock(m_mutex);
    if (const rows::Overflow overflow = m_queue.Push(row)) {
      m_counts.overflowed += overflow.dropped;
      m_reporter.Trace("mqtt " + m_broker.shown + ": " +
                       rows::FullQueueTrace(m_tuning.queueBound, overflow));
      m_reporter.Note(NoteText());
    }
  }
  m_wake.notify_all();
}

void MqttSink::OnRowUpdated(const rows::RocketRow& row) {
  const std::lock_guard lock(m_mutex);
  rows::UpdateBoxTimes(m_queue, row);
}

MqttSink::Counts MqttSink::Tally() const {
  const std::lock_guard lock(m_mutex);
  return m_counts;
}

std::string MqttSink::NoteText() const {
  const std::string drops =
      m_counts.overflowed == 0
          ? std::string()
          : "已丢弃 " + std::to_string(m_counts.overflowed) + " 条（队列已满）";
  const std::string head = "MQTT " + m_broker.shown + "：";
  if (!m_problem.empty()) {
    return head + m_problem + "，正在重连" + (drops.empty() ? "" : "；" + drops);
  }
  return drops.empty() ? std::string() : head + drops;
}

void MqttSink::OnConnect(int code) {
  const std::string name = "mqtt " + m_broker.shown;
  if (code != 0) {
    // The broker closes the connection next; the attempt's failure says it then.
    const std::lock_guard lock(m_mutex);
    m_refusal = mosquitto_connack_string(code);
    return;
  }
  // On the connection thread, inside the library's loop: the acknowledgement cannot come before
  // this returns, so the id needs no early-acknowledgement bookkeeping.
  int mid = 0;
  const int published =
      mosquitto_publish(m_client, &mid, m_statusTopic.c_str(), static_cast<int>(kOnline.size()),
                        kOnline.data(), 1, true);
  {
    const std::lock_guard lock(m_mutex);
    if (published == MOSQ_ERR_SUCCESS) m_statusMids.insert(mid);
    m_connected = true;
    m_problem.clear();
    m_reporter.Trace(name + ": connected, " + std::to_string(m_queue.Size()) + " rows waiting");
    m_reporter.Note(NoteText());
  }
  m_wake.notify_all();
}

void MqttSink::OnDisconnect(int code) {
  const std::lock_guard lock(m_mutex);
  const bool was = m_connected.exchange(false);
  if (m_stop) return;
  if (was) {
    m_problem = "连接中断（" + Cause(code) + "）";
    m_reporter.Trace("mqtt " + m_broker.shown + ": connection lost (" + Cause(code) + ")");
    m_reporter.Note(NoteText());
  }
}

void MqttSink::OnPublish(int mid) {
  {
    const std::lock_guard lock(m_mutex);
    if (m_handed.erase(mid) != 0) {
      ++m_counts.published;
    } else if (m_statusMids.erase(mid) != 0) {
      if (mid == m_goodbyeMid) m_goodbyeAcked = true;
    } else {
      m_earlyAcks.insert(mid);
    }
  }
  m_wake.notify_all();
}

void MqttSink::RunFeeder() {
  std::unique_lock lock(m_mutex);
  while (!m_stop) {
    if (!m_connected || m_queue.Empty() || m_handed.size() >= kHandedAtOnce) {
      m_wake.wait(lock);
      continue;
    }
    rows::RocketRow row = m_queue.PopFront();
    lock.unlock();
    std::string payload = rows::JsonLine(RowEvent(row, m_ports.clock.Now()));
    payload.pop_back();  // one object per message; the line break is for streams
    int mid = 0;
    const int published =
        mosquitto_publish(m_client, &mid, m_broker.topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    lock.lock();
    if (published == MOSQ_ERR_SUCCESS) {
      if (m_earlyAcks.erase(mid) != 0) {
        ++m_counts.published;
      } else {
        m_handed.insert(mid);
      }
      continue;
    }
    // The connection went between the look and the hand-over: the row waits for the next one.
    m_queue.PushFront(std::move(row));
    m_wake.wait_for(lock, std::chrono::milliseconds(kLoopTurnMs));
  }
}

void MqttSink::RunConnection() {
  const std::string name = "mqtt " + m_broker.shown;
  ports::ReconnectBackoff backoff =
      RetryWaits(m_tuning.firstRetry, m_tuning.longestRetry, m_tuning.jitter);
  bool socketOpen = false;
  bool wasConnected = false;
  SteadyClock::time_point nextAttempt = SteadyClock::now();
  SteadyClock::time_point attemptStarted{};

  const auto failed = [&](const std::string& problem, const std::string& cause) {
    socketOpen = false;
    const std::chrono::milliseconds wait = NextWait(backoff);
    nextAttempt = SteadyClock::now() + wait;
    const std::lock_guard lock(m_mutex);
    m_connected = false;
    std::string why = cause;
    if (!m_refusal.empty()) {
      m_problem = "代理拒绝连接（" + m_refusal + "）";
      why = "the broker refused the connection (" + std::exchange(m_refusal, {}) + ")";
    } else if (!wasConnected || m_problem.empty()) {
      // A connection that was up and went has said so already (OnDisconnect).
      m_problem = problem;
    }
    wasConnected = false;
    m_reporter.Trace(name + ": " + why + ", next attempt in " + std::to_string(wait.count()) +
                     " ms");
    m_reporter.Note(NoteText());
  };

  while (!m_stop) {
    m_reporter.Flush();
    if (!socketOpen) {
      if (SteadyClock::now() < nextAttempt) {
        std::unique_lock lock(m_mutex);
        m_wake.wait_until(lock, std::min(nextAttempt, SteadyClock::now() + Reporter::kNoteInterval),
                          [this] { return m_stop.load(); });
        continue;
      }
      // A new attempt closes whatever the last one left open.
      const int started = mosquitto_connect_async(m_client, m_broker.host.c_str(), m_broker.port,
                                                  m_tuning.keepAliveSeconds);
      if (started != MOSQ_ERR_SUCCESS) {
        const std::string cause = Cause(started);
        failed("无法连接（" + cause + "）", "cannot connect (" + cause + ")");
        continue;
      }
      socketOpen = true;
      attemptStarted = SteadyClock::now();
    }
    const int turned = mosquitto_loop(m_client, kLoopTurnMs, 1);
    if (m_connected && !wasConnected) {
      wasConnected = true;
      backoff.Reset();
    }
    if (turned != MOSQ_ERR_SUCCESS) {
      const std::string cause = Cause(turned);
      failed("无法连接（" + cause + "）", "connection failed (" + cause + ")");
    } else if (!m_connected && SteadyClock::now() - attemptStarted > m_tuning.connectTimeout) {
      mosquitto_disconnect(m_client);
      failed("连接超时", "no answer from the broker");
    }
  }
  Goodbye();
}

void MqttSink::Goodbye() {
  if (!m_connected) return;
  // A clean disconnect withholds the last will, so the status is set to "offline" by hand.
  int mid = 0;
  if (mosquitto_publish(m_client, &mid, m_statusTopic.c_str(), static_cast<int>(kOffline.size()),
                        kOffline.data(), 1, true) == MOSQ_ERR_SUCCESS) {
    {
      const std::lock_guard lock(m_mutex);
      m_statusMids.insert(mid);
      m_goodbyeMid = mid;
    }
    const auto deadline = SteadyClock::now() + kGoodbyeWait;
    while (SteadyClock::now() < deadline && m_connected) {
      if (mosquitto_loop(m_client, kLoopTurnMs, 1) != MOSQ_ERR_SUCCESS) break;
      const std::lock_guard lock(m_mutex);
      if (m_goodbyeAcked) break;
    }
  }
  mosquitto_disconnect(m_client);
  const auto deadline = SteadyClock::now() + kGoodbyeWait / 2;
  while (SteadyClock::now() < deadline && m_connected) {
    if (mosquitto_loop(m_client, kLoopTurnMs, 1) != MOSQ_ERR_SUCCESS) break;
  }
}

}  // namespace kestrova::push
