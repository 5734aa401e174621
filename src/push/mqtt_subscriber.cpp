#include "push/mqtt_subscriber.h"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "push/retry_waits.h"

namespace kestrova::push {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kWatchers = "/watchers/";
constexpr std::chrono::milliseconds kGoodbyeWait{1000};

void InitialiseMosquittoOnce() {
  // mosquitto_lib_init is the one call of the library that is not thread-safe.
  static const int initialised = mosquitto_lib_init();
  static_cast<void>(initialised);
}

std::string Cause(int code) {
  if (code == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(code);
}

int MillisecondsUntil(SteadyClock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000));
}

}  // namespace

std::string WatcherStatusTopic(const std::string& topic, const std::string& watcherId) {
  return topic + std::string(kWatchers) + watcherId;
}

std::string WatcherOf(const std::string& topic, const std::string& statusTopic) {
  const std::string prefix = topic + std::string(kWatchers);
  if (statusTopic.size() <= prefix.size() || statusTopic.compare(0, prefix.size(), prefix) != 0) {
    return {};
  }
  std::string id = statusTopic.substr(prefix.size());
  return id.find('/') == std::string::npos ? id : std::string();
}

void SetLoginAndTls(mosquitto* client, const BrokerAddress& broker, const std::string& caFile) {
  if (!broker.user.empty()) {
    mosquitto_username_pw_set(client, broker.user.c_str(),
                              broker.password.empty() ? nullptr : broker.password.c_str());
  }
  if (broker.tls) {
    if (!caFile.empty()) {
      mosquitto_tls_set(client, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
    } else {
      mosquitto_int_option(client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    }
  }
}

std::string StableName(const std::string& prefix, const std::vector<std::string>& parts) {
  // FNV-1a, each part ended by a zero byte so that ("ab", "c") and ("a", "bc") differ.
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  for (const std::string& part : parts) {
    for (const char c : part) {
      digest ^= static_cast<unsigned char>(c);
      digest *= 0x100000001b3ULL;
    }
    digest *= 0x100000001b3ULL;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = prefix;
  for (int shift = 44; shift >= 0; shift -= 4) name += kHex[(digest >> shift) & 0xF];
  return name;
}

MqttSubscriber::MqttSubscriber(BrokerAddress broker, const std::string& clientId,
                               std::vector<std::string> topics, rows::Post post, Handlers handlers,
                               MqttTuning tuning)
    : m_broker(std::move(broker)),
      m_topics(std::move(topics)),
      m_post(std::move(post)),
      m_handlers(std::move(handlers)),
      m_tuning(std::move(tuning)),
      m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_backoff(RetryWaits(m_tuning.firstRetry, m_tuning.longestRetry, m_tuning.jitter)) {
  InitialiseMosquittoOnce();
  // Clean session off: the broker keeps the subscriptions and what comes for them while away.
  if (m_wakeFd >= 0) m_client = mosquitto_new(clientId.c_str(), false, this);
  if (m_client == nullptr) {
    Tell(false, "无法启动 MQTT 客户端");
    return;
  }
  mosquitto_threaded_set(m_client, true);
  mosquitto_int_option(m_client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_connect_callback_set(m_client, [](mosquitto* client, void* self, int code) {
    auto* me = static_cast<MqttSubscriber*>(self);
    if (code != 0) {
      me->m_refusal = mosquitto_connack_string(code);
      return;
    }
    me->m_connected = true;
    if (me->m_post && me->m_handlers.accepted) me->m_post(me->m_handlers.accepted);
    // One request for every topic, so that one answer says they are all taken.
    std::vector<std::string> names = me->m_topics;
    std::vector<char*> topics;
    topics.reserve(names.size());
    for (std::string& name : names) topics.push_back(name.data());
    mosquitto_subscribe_multiple(client, nullptr, static_cast<int>(topics.size()), topics.data(), 1,
                                 0, nullptr);
  });
  mosquitto_subscribe_callback_set(m_client, [](mosquitto*, void* self, int, int, const int*) {
    auto* me = static_cast<MqttSubscriber*>(self);
    if (!me->m_subscribed.exchange(true)) me->Tell(true, {});
  });
  mosquitto_disconnect_callback_set(m_client, [](mosquitto*, void* self, int) {
    auto* me = static_cast<MqttSubscriber*>(self);
    me->m_connected = false;
    me->m_subscribed = false;
  });
  mosquitto_message_callback_set(
      m_client, [](mosquitto*, void* self, const mosquitto_message* message) {
        auto* me = static_cast<MqttSubscriber*>(self);
        if (!me->m_post || !me->m_handlers.message) return;
        std::string topic = message->topic;
        std::string payload(static_cast<const char*>(message->payload),
                            static_cast<std::size_t>(std::max(message->payloadlen, 0)));
        me->m_post([handler = me->m_handlers.message, topic = std::move(topic),
                    payload = std::move(payload)] { handler(topic, payload); });
      });
  SetLoginAndTls(m_client, m_broker, m_tuning.caFile);
  m_connection = std::thread([this] { Run(); });
}

MqttSubscriber::~MqttSubscriber() {
  m_stop = true;
  const std::uint64_t one = 1;
  if (m_wakeFd >= 0) static_cast<void>(::write(m_wakeFd, &one, sizeof one));
  if (m_connection.joinable()) m_connection.join();
  if (m_client != nullptr) mosquitto_destroy(m_client);
  if (m_wakeFd >= 0) ::close(m_wakeFd);
}

void MqttSubscriber::Tell(bool connected, const std::string& problem) {
  if (!m_post || !m_handlers.state) return;
  m_post([handler = m_handlers.state, connected, problem] { handler(connected, problem); });
}

int MqttSubscriber::Turn(int timeoutMs) {
  const int socket = mosquitto_socket(m_client);
  std::array<pollfd, 2> waits{{{m_wakeFd, POLLIN, 0}, {socket, POLLIN, 0}}};
  if (mosquitto_want_write(m_client)) waits[1].events |= POLLOUT;
  const nfds_t count = socket >= 0 ? 2 : 1;
  if (::poll(waits.data(), count, timeoutMs) < 0 && errno != EINTR) return MOSQ_ERR_ERRNO;
  if ((waits[0].revents & POLLIN) != 0) {
    std::uint64_t wakeUps = 0;
    static_cast<void>(::read(m_wakeFd, &wakeUps, sizeof wakeUps));
  }
  if (socket < 0) return MOSQ_ERR_NO_CONN;
  int result = MOSQ_ERR_SUCCESS;
  if ((waits[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
    result = mosquitto_loop_read(m_client, 1);
  }
  if (result == MOSQ_ERR_SUCCESS && (waits[1].revents & POLLOUT) != 0 &&
      mosquitto_socket(m_client) >= 0) {
    result = mosquitto_loop_write(m_client, 1);
  }
  if (result == MOSQ_ERR_SUCCESS && mosquitto_socket(m_client) < 0) result = MOSQ_ERR_NO_CONN;
  return result == MOSQ_ERR_SUCCESS ? mosquitto_loop_misc(m_client) : result;
}

void MqttSubscriber::Failed(const std::string& problem) {
  m_socketOpen = false;
  m_connected = false;
  m_subscribed = false;
  m_wasConnected = false;
  m_nextAttempt = SteadyClock::now() + NextWait(m_backoff);
  Tell(false, m_refusal.empty() ? problem : "代理拒绝连接（" + std::exchange(m_refusal, {}) + "）");
}

void MqttSubscriber::Attempt() {
  if (SteadyClock::now() < m_nextAttempt) {
    // Only the wake-up: whatever a failed attempt left open is closed by the next one.
    pollfd wake{m_wakeFd, POLLIN, 0};
    static_cast<void>(::poll(&wake, 1, MillisecondsUntil(m_nextAttempt)));
    return;
  }
  const int started = mosquitto_connect_async(m_client, m_broker.host.c_str(), m_broker.port,
                                              m_tuning.keepAliveSeconds);
  if (started != MOSQ_ERR_SUCCESS) {
    Failed("无法连接（" + Cause(started) + "）");
    return;
  }
  m_socketOpen = true;
  m_attemptStarted = SteadyClock::now();
}

void MqttSubscriber::Run() {
  // Woken a third of the keep-alive apart while idle: the library pings in time, before the
  // broker's one and a half keep-alives run out.
  const int idleWaitMs = std::max(1, m_tuning.keepAliveSeconds * 1000 / 3);
  m_nextAttempt = SteadyClock::now();
  while (!m_stop) {
    if (!m_socketOpen) {
      Attempt();
      continue;
    }
    const int timeout =
        m_connected ? idleWaitMs : MillisecondsUntil(m_attemptStarted + m_tuning.connectTimeout);
    const int turned = Turn(timeout);
    if (m_connected && !m_wasConnected) {
      m_wasConnected = true;
      m_backoff.Reset();
    }
    if (m_stop) break;
    if (turned != MOSQ_ERR_SUCCESS) {
      Failed((m_wasConnected ? "连接中断（" : "无法连接（") + Cause(turned) + "）");
    } else if (!m_connected && SteadyClock::now() - m_attemptStarted > m_tuning.connectTimeout) {
      mosquitto_disconnect(m_client);
      Failed("连接超时");
    }
  }
  if (!m_connected) return;
  // A clean goodbye: the session stays on the broker, which keeps what comes for it.
  mosquitto_disconnect(m_client);
  const auto deadline = SteadyClock::now() + kGoodbyeWait;
  while (SteadyClock::now() < deadline && mosquitto_socket(m_client) >= 0) {
    if (Turn(MillisecondsUntil(deadline)) != MOSQ_ERR_SUCCESS) break;
  }
}

}  // namespace kestrova::push
