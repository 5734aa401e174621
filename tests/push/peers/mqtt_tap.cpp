#include "peers/mqtt_tap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace kestrova::push::testing {
namespace {

int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads a packet's fields in order; every read past the end leaves `ok` false.
struct Reader {
  std::string_view bytes;
  bool ok = true;

  int Byte() {
    if (bytes.empty()) {
      ok = false;
      return 0;
    }
    const int value = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    return value;
  }
  int Word() {
    const int high = Byte();
    return high * 256 + Byte();
  }
  std::string Text() {
    const auto size = static_cast<std::size_t>(Word());
    if (size > bytes.size()) {
      ok = false;
      return {};
    }
    std::string text(bytes.substr(0, size));
    bytes.remove_prefix(size);
    return text;
  }
};

// The fixed header's remaining length and the header's own size, once the bytes hold it.
std::optional<std::pair<std::size_t, std::size_t>> RemainingLength(const std::string& bytes) {
  std::size_t length = 0;
  std::size_t multiplier = 1;
  for (std::size_t i = 1; i < bytes.size() && i <= 4; ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    length += (byte & 0x7FU) * multiplier;
    multiplier *= 128;
    if ((byte & 0x80U) == 0) return std::make_pair(length, i + 1);
  }
  return std::nullopt;
}

TappedPacket Read(int first, std::string_view body) {
  TappedPacket packet;
  packet.type = first >> 4;
  packet.at = std::chrono::steady_clock::now();
  Reader reader{body};
  if (packet.type == kPublish) {
    packet.qos = (first >> 1) & 3;
    packet.retain = (first & 1) != 0;
    packet.topic = reader.Text();
    if (packet.qos > 0) reader.Word();
    packet.payload = std::string(reader.bytes);
  } else if (packet.type == kConnect) {
    reader.Text();  // "MQTT"
    reader.Byte();  // the protocol level
    const int flags = reader.Byte();
    packet.keepAlive = reader.Word();
    reader.Text();  // the client id
    packet.will = (flags & 0x04) != 0;
    packet.willQos = (flags >> 3) & 3;
    packet.willRetain = (flags & 0x20) != 0;
    if (packet.will) {
      packet.willTopic = reader.Text();
      packet.willPayload = reader.Text();
    }
  }
  return packet;
}

}  // namespace

MqttTap::MqttTap(int brokerPort) : m_brokerPort(brokerPort) {
  m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
  m_port = ntohs(address.sin_port);
  ::listen(m_listener, 8);
  m_acceptor = std::thread([this] { Accept(); });
}

MqttTap::~MqttTap() {
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  // Ends the acceptor's accept() and every relay's poll().
  ::shutdown(m_listener, SHUT_RDWR);
  m_acceptor.join();
  Cut();
  for (std::thread& relay : m_relays) relay.join();
  ::close(m_listener);
}

void MqttTap::Cut() {
  const std::lock_guard lock(m_mutex);
  for (const int fd : m_open) ::shutdown(fd, SHUT_RDWR);
}

std::vector<TappedPacket> MqttTap::Packets() const {
  const std::lock_guard lock(m_mutex);
  return m_packets;
}

bool MqttTap::WaitFor(const std::function<bool(const std::vector<TappedPacket>&)>& done,
                      std::chrono::milliseconds bound) const {
  std::unique_lock lock(m_mutex);
  return m_changed.wait_for(lock, bound, [&] { return done(m_packets); });
}

void MqttTap::Accept() {
  while (true) {
    const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    const std::lock_guard lock(m_mutex);
    if (m_stop) {
      if (client >= 0) ::close(client);
      return;
    }
    if (client < 0) continue;
    m_relays.emplace_back([this, client] { Relay(client); });
  }
}

void MqttTap::Relay(int client) {
  const int broker = ConnectTo(m_brokerPort);
  {
    const std::lock_guard lock(m_mutex);
    if (broker < 0 || m_stop) {
      ::close(client);
      if (broker >= 0) ::close(broker);
      return;
    }
    m_open.insert(m_open.end(), {client, broker});
  }
  std::string fromClient;
  std::array<char, 16384> buffer{};
  bool open = true;
  while (open) {
    std::array<pollfd, 2> ends{{{client, POLLIN, 0}, {broker, POLLIN, 0}}};
    if (::poll(ends.data(), ends.size(), -1) <= 0) break;
    for (std::size_t i = 0; i < ends.size() && open; ++i) {
      if (ends[i].revents == 0) continue;
      const ssize_t got = ::recv(ends[i].fd, buffer.data(), buffer.size(), 0);
      const int other = i == 0 ? broker : client;
      open = got > 0 && SendAll(other, buffer.data(), static_cast<std::size_t>(got));
      if (open && i == 0) {
        fromClient.append(buffer.data(), static_cast<std::size_t>(got));
        Parse(fromClient);
      }
    }
  }
  const std::lock_guard lock(m_mutex);
  for (const int fd : {client, broker}) {
    m_open.erase(std::find(m_open.begin(), m_open.end(), fd));
    ::close(fd);
  }
}

void MqttTap::Parse(std::string& bytes) {
  while (const auto length = RemainingLength(bytes)) {
    const auto [remaining, header] = *length;
    if (bytes.size() < header + remaining) return;
    TappedPacket packet = Read(static_cast<unsigned char>(bytes[0]),
                               std::string_view(bytes).substr(header, remaining));
    bytes.erase(0, header + remaining);
    {
      const std::lock_guard lock(m_mutex);
      m_packets.push_back(std::move(packet));
    }
    m_changed.notify_all();
  }
}

}  // namespace kestrova::push::testing
