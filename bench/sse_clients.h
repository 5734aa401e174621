#pragma once

// Clients of the hub's event stream for the benches that load it: plain sockets from several
// loopback addresses (as clients from several machines would come), read on a thread of their
// own as fast as the stream comes, each counting the rocket events it has read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback_peer.h"

namespace kestrova::bench {

// The loopback addresses the clients come from, 127.0.0.2 on.
inline constexpr int kStreamClientAddresses = 8;

// A connection to the hub from 127.0.0.N that has sent `request`; -1 when it could not.
inline int ConnectFrom(int addressIndex, std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(addressIndex));
  sockaddr_in hub{};
  hub.sin_family = AF_INET;
  hub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  hub.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&hub), sizeof hub) != 0 ||
      !SendAll(fd, ByteBuffer(request.begin(), request.end()))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The stream clients, on a thread of their own: each counts the rocket events it has read.
class StreamClients {
 public:
  // Connects on its own thread, while the hub's event loop runs to accept them.
  StreamClients(int count, std::uint16_t port)
      : m_fds(static_cast<std::size_t>(count), -1),
        m_counts(static_cast<std::size_t>(count)),
        m_tails(static_cast<std::size_t>(count)) {
    m_thread = std::thread([this, port] {
      for (std::size_t i = 0; i < m_fds.size(); ++i) {
        m_fds[i] = ConnectFrom(static_cast<int>(i) % kStreamClientAddresses, port,
                               "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      }
      m_connected.store(true);
      Run();
    });
  }
  ~StreamClients() {
    m_stop.store(true);
    if (m_thread.joinable()) m_thread.join();
    for (const int fd : m_fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  StreamClients(const StreamClients&) = delete;
  StreamClients& operator=(const StreamClients&) = delete;

  // Once every client has tried: whether each has its connection.
  bool Connected() const { return m_connected.load(); }
  bool AllConnected() const {
    return m_connected.load() &&
           std::none_of(m_fds.begin(), m_fds.end(), [](int fd) { return fd < 0; });
  }
  // The rocket events read by all clients together.
  long Total() const {
    long total = 0;
    for (const auto& count : m_counts) total += count.load();
    return total;
  }
  // How many clients have read at least `rockets` rocket events.
  int Reached(int rockets) const {
    return static_cast<int>(
        std::count_if(m_counts.begin(), m_counts.end(),
                      [rockets](const auto& n) { return n.load() >= rockets; }));
  }

 private:
  void Run() {
    std::vector<pollfd> polls;
    for (const int fd : m_fds) polls.push_back({fd, POLLIN, 0});
    std::vector<char> buffer(1 << 16);
    static constexpr std::string_view kMark = "event: rocket\n";
    while (!m_stop.load()) {
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if ((polls[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::recv(polls[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got <= 0) {
          if (got == 0) polls[i].fd = -1;
          continue;
        }
        // A mark may be cut between reads: the last bytes of the read before, too few to hold a
        // whole mark, come along.
        std::string seen = m_tails[i];
        seen.append(buffer.data(), static_cast<std::size_t>(got));
        int found = 0;
        for (std::size_t at = seen.find(kMark); at != std::string::npos;
             at = seen.find(kMark, at + kMark.size())) {
          ++found;
        }
        m_counts[i].fetch_add(found);
        const std::size_t keep = std::min(seen.size(), kMark.size() - 1);
        m_tails[i] = seen.substr(seen.size() - keep);
      }
    }
  }

  std::vector<int> m_fds;
  std::vector<std::atomic<int>> m_counts;
  std::vector<std::string> m_tails;
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace kestrova::bench
