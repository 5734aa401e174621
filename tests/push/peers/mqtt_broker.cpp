#include "peers/mqtt_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace kestrova::push::testing {
namespace {

// Debian puts the broker in /usr/sbin, which not every PATH holds.
std::string Program(const char* name, const char* sbin) {
  return ::access(sbin, X_OK) == 0 ? std::string(sbin) : std::string(name);
}

}  // namespace

pid_t SpawnProcess(const std::vector<std::string>& args, const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

void EndProcess(pid_t pid, int signal) {
  if (pid <= 0) return;
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

namespace {

void InitialiseLibraryOnce() {
  static const int initialised = mosquitto_lib_init();
  static_cast<void>(initialised);
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

MosquittoBroker::MosquittoBroker(BrokerConfig config) : m_config(std::move(config)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrova-mqtt-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) m_dir = pattern;
  m_port = FreeLoopbackPort();
  while (!m_config.certFile.empty() && (m_tlsPort == 0 || m_tlsPort == m_port)) {
    m_tlsPort = FreeLoopbackPort();
  }
}

MosquittoBroker::~MosquittoBroker() {
  if (Running()) Stop(SIGTERM);
  if (!m_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
  }
}

std::string MosquittoBroker::Log() const {
  std::ifstream in(m_dir + "/mosquitto.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool MosquittoBroker::Start() {
  if (m_dir.empty()) {
    m_error = "no temporary folder";
    return false;
  }
  std::ofstream conf(m_dir + "/mosquitto.conf", std::ios::trunc);
  conf << "listener " << m_port << " 127.0.0.1\n";
  // As root the broker would otherwise change to its own user, which cannot read this folder.
  if (::geteuid() == 0) conf << "user root\n";
  if (m_config.users.empty()) {
    conf << "allow_anonymous true\n";
  } else {
    const std::string passwords = m_dir + "/passwords";
    std::ofstream(passwords, std::ios::trunc).close();
    for (const auto& [user, password] : m_config.users) {
      const pid_t made = SpawnProcess({Program("mosquitto_passwd", "/usr/bin/mosquitto_passwd"),
                                       "-b", passwords, user, password},
                                      m_dir + "/mosquitto.log");
      int status = 0;
      if (made <= 0 || ::waitpid(made, &status, 0) != made || status != 0) {
        m_error = "mosquitto_passwd failed";
        return false;
      }
    }
    conf << "allow_anonymous false\npassword_file " << passwords << "\n";
  }
  if (m_config.persistence) {
    conf << "persistence true\npersistence_location " << m_dir << "/\n";
  }
  if (m_tlsPort != 0) {
    conf << "listener " << m_tlsPort << " 127.0.0.1\ncertfile " << m_config.certFile << "\nkeyfile "
         << m_config.keyFile << "\n";
  }
  conf.close();
  m_pid =
      SpawnProcess({Program("mosquitto", "/usr/sbin/mosquitto"), "-c", m_dir + "/mosquitto.conf"},
                   m_dir + "/mosquitto.log");
  if (m_pid <= 0) {
    m_error = "mosquitto could not be started";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_error = "mosquitto ended at once: " + Log();
      return false;
    }
    if (Accepts(m_port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  m_error = "mosquitto never listened: " + Log();
  return false;
}

void MosquittoBroker::Stop(int signal) {
  EndProcess(m_pid, signal);
  m_pid = -1;
}

Subscriber::Subscriber(int port, const std::string& topic, const std::string& clientId)
    : m_topic(topic) {
  InitialiseLibraryOnce();
  m_client = mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this);
  // Its own thread (mosquitto_loop_start), which reconnects by itself.
  mosquitto_reconnect_delay_set(m_client, 1, 1, false);
  mosquitto_connect_callback_set(m_client, [](mosquitto* client, void* self, int code) {
    if (code != 0) return;
    mosquitto_subscribe(client, nullptr, static_cast<Subscriber*>(self)->m_topic.c_str(), 1);
  });
  mosquitto_subscribe_callback_set(m_client, [](mosquitto*, void* self, int, int, const int*) {
    auto* subscriber = static_cast<Subscriber*>(self);
    {
      const std::lock_guard lock(subscriber->m_mutex);
      subscriber->m_subscribed = true;
    }
    subscriber->m_changed.notify_all();
  });
  mosquitto_message_callback_set(m_client, [](mosquitto*, void* self,
                                              const mosquitto_message* message) {
    auto* subscriber = static_cast<Subscriber*>(self);
    {
      const std::lock_guard lock(subscriber->m_mutex);
      subscriber->m_messages.push_back({message->topic,
                                        std::string(static_cast<const char*>(message->payload),
                                                    static_cast<std::size_t>(message->payloadlen)),
                                        message->retain, std::chrono::steady_clock::now()});
    }
    subscriber->m_changed.notify_all();
  });
  mosquitto_connect_async(m_client, "127.0.0.1", port, 10);
  mosquitto_loop_start(m_client);
}

Subscriber::~Subscriber() {
  mosquitto_disconnect(m_client);
  mosquitto_loop_stop(m_client, false);
  mosquitto_destroy(m_client);
}

bool Subscriber::WaitForSubscription(std::chrono::milliseconds bound) {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, bound, [this] { return m_subscribed; });
}

std::vector<ReceivedMessage> Subscriber::Messages() const {
  const std::lock_guard lock(m_mutex);
  return m_messages;
}

bool Subscriber::WaitFor(const std::function<bool(const std::vector<ReceivedMessage>&)>& done,
                         std::chrono::milliseconds bound) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, bound, [&] { return done(m_messages); });
}

}  // namespace kestrova::push::testing
