#include "push/mqtt_sink.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <random>
#include <utility>

#include "push/mqtt_subscriber.h"
#include "push/push_request.h"
#include "push/retry_waits.h"
#include "rows/row_log.h"

namespace kestrova::push {
namespace {

// Rows handed to the library at a time; the rest wait in the sink's own queue, where a full
// queue is seen and said. The library's own window is 20.
constexpr std::size_t kHandedAtOnce = 20;
constexpr std::chrono::milliseconds kGoodbyeWait{2000};
// The library keeps its keep-alive clock in whole seconds; when a wait for it finds nothing
// sent, it is looked at again this much later.
constexpr std::chrono::seconds kKeepAliveRecheck{1};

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

// poll's time-out for a wait until `until`: whole milliseconds rounded up, so that a wake-up
// never comes before the moment it waits for; -1 for no end.
int PollTimeout(std::chrono::steady_clock::time_point until) {
  if (until == std::chrono::steady_clock::time_point::max()) return -1;
  const auto left = until - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
}

// Empties the wake-up descriptor once poll has found it readable: the wake-ups it counts have
// all been seen by the turn that follows.
void Drain(int wakeFd) {
  std::uint64_t wakeUps = 0;
  static_cast<void>(::read(wakeFd, &wakeUps, sizeof wakeUps));
}

}  // namespace

MqttSink::MqttSink(BrokerAddress broker, rows::OutputPorts ports, MqttTuning tuning,
                   std::string watcherId)
    : m_broker(std::move(broker)),
      m_ports(std::move(ports)),
      m_tuning(std::move(tuning)),
      m_statusTopic(m_broker.topic + "/status"),
      m_watcherTopic(WatcherStatusTopic(m_broker.topic,
                                        watcherId.empty() ? ClientId() : std::move(watcherId))),
      m_reporter("mqtt " + m_broker.shown, m_ports, m_tuning.noteInterval),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_queue(m_tuning.queueBound, rows::WhenFull::DropOldest) {
  InitialiseMosquittoOnce();
  if (m_wakeFd >= 0) m_client = mosquitto_new(ClientId().c_str(), true, this);
  if (m_client == nullptr) {
    m_problem = "无法启动 MQTT 客户端";
    m_reporter.Note("MQTT " + m_broker.shown + "：" + m_problem);
    return;
  }
  // Every packet is written by the connection thread's own turns, never inside a publish: the
  // keep-alive's clock (m_wroteAt) sees every write.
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
  SetLoginAndTls(m_client, m_broker, m_tuning.caFile);
  mosquitto_will_set(m_client, m_watcherTopic.c_str(), static_cast<int>(kOffline.size()),
                     kOffline.data(), 1, true);
  m_connection = std::thread([this] { Run(); });
}

MqttSink::~MqttSink() {
  m_stop = true;
  Wake();
  if (m_connection.joinable()) m_connection.join();
  if (m_client != nullptr) mosquitto_destroy(m_client);
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void MqttSink::Wake() const {
  const std::uint64_t one = 1;
  // Nonblocking: when the counter is somehow full, the thread has a wake-up waiting already.
  static_cast<void>(::write(m_wakeFd, &one, sizeof one));
}

void MqttSink::OnRow(const rows::RocketRow& row) {
  if (!row.alert || m_client == nullptr) return;
  {
    const std::lock_guard lock(m_mutex);
    if (const rows::Overflow overflow = m_queue.Push(row)) {
      m_counts.overflowed += overflow.dropped;
      if (const rows::Overflow said =
              m_overflowPacer.Take(overflow, std::chrono::steady_clock::now())) {
        m_reporter.Trace("mqtt " + m_broker.shown + ": " +
                         rows::FullQueueTrace(m_tuning.queueBound, said));
      }
      m_reporter.Note(NoteText());
    }
  }
  // Only a connected sink has anything to do with a new row; one that is away waits for its
  // next attempt anyway.
  if (m_connected) Wake();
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
  // On the connection thread, inside the library's reading: the acknowledgement cannot come
  // before this returns.
  std::array<int, 2> mids{};
  std::array<bool, 2> published{};
  for (std::size_t i = 0; i < mids.size(); ++i) {
    const std::string& topic = i == 0 ? m_statusTopic : m_watcherTopic;
    published.at(i) =
        mosquitto_publish(m_client, &mids.at(i), topic.c_str(), static_cast<int>(kOnline.size()),
                          kOnline.data(), 1, true) == MOSQ_ERR_SUCCESS;
  }
  const std::lock_guard lock(m_mutex);
  for (std::size_t i = 0; i < mids.size(); ++i) {
    if (published.at(i)) m_statusMids.insert(mids.at(i));
  }
  m_connected = true;
  m_problem.clear();
  m_reporter.Trace(name + ": connected, " + std::to_string(m_queue.Size()) + " rows waiting");
  m_reporter.Note(NoteText());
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
  const std::lock_guard lock(m_mutex);
  if (m_handed.erase(mid) != 0) {
    ++m_counts.published;
  } else if (m_statusMids.erase(mid) != 0) {
    if (mid == m_goodbyeMid) m_goodbyeAcked = true;
  }
}

void MqttSink::HandRows() {
  std::unique_lock lock(m_mutex);
  while (!m_queue.Empty() && m_handed.size() < kHandedAtOnce) {
    rows::RocketRow row = m_queue.PopFront();
    lock.unlock();
    std::string payload = rows::JsonLine(RowEvent(row, m_ports.clock.Now()));
    payload.pop_back();  // one object per message; the line break is for streams
    int mid = 0;
    const int published =
        mosquitto_publish(m_client, &mid, m_broker.topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, false);
    lock.lock();
    if (published != MOSQ_ERR_SUCCESS) {
      // The connection went since the look: the row waits for the next one.
      m_queue.PushFront(std::move(row));
      return;
    }
    // Acknowledged on this thread, in a later turn: the id is recorded first.
    m_handed.insert(mid);
  }
}

void MqttSink::WaitForWake(SteadyClock::time_point until) const {
  pollfd wake{m_wakeFd, POLLIN, 0};
  if (::poll(&wake, 1, PollTimeout(until)) > 0) Drain(m_wakeFd);
}

int MqttSink::Turn(SteadyClock::time_point until) {
  const int socket = mosquitto_socket(m_client);
  if (socket >= 0) until = std::min(until, m_keepAliveAt);
  std::array<pollfd, 2> waits{{{m_wakeFd, POLLIN, 0}, {socket, POLLIN, 0}}};
  if (mosquitto_want_write(m_client)) waits[1].events |= POLLOUT;
  const nfds_t count = socket >= 0 ? 2 : 1;
  if (::poll(waits.data(), count, PollTimeout(until)) < 0 && errno != EINTR) {
    return MOSQ_ERR_ERRNO;
  }
  if ((waits[0].revents & POLLIN) != 0) Drain(m_wakeFd);
  if (socket < 0) return MOSQ_ERR_NO_CONN;

  // What the library's own loop (mosquitto_loop) does after its wait, with the moments its
  // keep-alive counts from kept beside it.
  const SteadyClock::time_point now = SteadyClock::now();
  int result = MOSQ_ERR_SUCCESS;
  if ((waits[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    m_readAt = now;
    result = mosquitto_loop_read(m_client, 1);
  }
  if (result == MOSQ_ERR_SUCCESS && (waits[1].revents & POLLOUT) != 0 &&
      mosquitto_socket(m_client) >= 0) {
    m_wroteAt = now;
    result = mosquitto_loop_write(m_client, 1);
  }
  if (result != MOSQ_ERR_SUCCESS || mosquitto_socket(m_client) < 0) {
    return result != MOSQ_ERR_SUCCESS ? result : MOSQ_ERR_NO_CONN;
  }
  result = mosquitto_loop_misc(m_client);
  // The library pings when nothing was read, or nothing written, for the keep-alive (its
  // clocks count whole seconds from our read and write calls or before them, so at this moment
  // it is due). A ping restarts both of its clocks; so it does ours.
  const std::chrono::seconds keepAlive{m_tuning.keepAliveSeconds};
  if (now >= m_keepAliveAt && result == MOSQ_ERR_SUCCESS) {
    if (mosquitto_want_write(m_client)) {
      m_readAt = now;
      m_wroteAt = now;
    } else {
      m_keepAliveAt = now + kKeepAliveRecheck;
      return result;
    }
  }
  m_keepAliveAt = std::min(m_readAt, m_wroteAt) + keepAlive;
  return result;
}

void MqttSink::Run() {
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
    SteadyClock::time_point until = m_reporter.Flush().value_or(SteadyClock::time_point::max());
    if (!socketOpen) {
      if (SteadyClock::now() < nextAttempt) {
        WaitForWake(std::min(until, nextAttempt));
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
      m_readAt = attemptStarted;
      m_wroteAt = attemptStarted;
      m_keepAliveAt = attemptStarted + std::chrono::seconds(m_tuning.keepAliveSeconds);
    }
    if (m_connected) {
      HandRows();
    } else {
      until = std::min(until, attemptStarted + m_tuning.connectTimeout);
    }
    const int turned = Turn(until);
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
  // A clean disconnect withholds the last will, so the statuses are set to "offline" by hand;
  // the broker acknowledges in order, so the second's acknowledgement is waited for.
  int mid = 0;
  if (mosquitto_publish(m_client, &mid, m_statusTopic.c_str(), static_cast<int>(kOffline.size()),
                        kOffline.data(), 1, true) == MOSQ_ERR_SUCCESS) {
    const std::lock_guard lock(m_mutex);
    m_statusMids.insert(mid);
  }
  if (mosquitto_publish(m_client, &mid, m_watcherTopic.c_str(), static_cast<int>(kOffline.size()),
                        kOffline.data(), 1, true) == MOSQ_ERR_SUCCESS) {
    {
      const std::lock_guard lock(m_mutex);
      m_statusMids.insert(mid);
      m_goodbyeMid = mid;
    }
    const auto deadline = SteadyClock::now() + kGoodbyeWait;
    while (SteadyClock::now() < deadline && m_connected) {
      if (Turn(deadline) != MOSQ_ERR_SUCCESS) break;
      const std::lock_guard lock(m_mutex);
      if (m_goodbyeAcked) break;
    }
  }
  mosquitto_disconnect(m_client);
  const auto deadline = SteadyClock::now() + kGoodbyeWait / 2;
  while (SteadyClock::now() < deadline && m_connected) {
    if (Turn(deadline) != MOSQ_ERR_SUCCESS) break;
  }
}

}  // namespace kestrova::push
