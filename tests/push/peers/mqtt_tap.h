#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Between an MQTT client and a broker on loopback: a relay on an ephemeral port that passes every
// byte both ways, reads the MQTT 3.1.1 packets the client sends, so that a test sees what the
// broker was given (each publish's QoS and retain flag, the will in the CONNECT, the pings), and
// can cut every connection at once, as a lost network would: the broker sees its client gone
// without a DISCONNECT, the client its broker.
namespace kestrova::push::testing {

struct TappedPacket {
  // The control packet type: 1 CONNECT, 3 PUBLISH, 12 PINGREQ, 14 DISCONNECT, …
  int type = 0;
  std::chrono::steady_clock::time_point at{};
  // PUBLISH.
  int qos = 0;
  bool retain = false;
  std::string topic{};
  std::string payload{};
  // CONNECT: its keep-alive, and its last will when it has one.
  int keepAlive = 0;
  bool will = false;
  int willQos = 0;
  bool willRetain = false;
  std::string willTopic{};
  std::string willPayload{};
};

inline constexpr int kConnect = 1;
inline constexpr int kPublish = 3;
inline constexpr int kPingRequest = 12;

class MqttTap {
 public:
  explicit MqttTap(int brokerPort);
  ~MqttTap();
  MqttTap(const MqttTap&) = delete;
  MqttTap& operator=(const MqttTap&) = delete;

  int Port() const { return m_port; }
  // Ends every connection now, both ways; connections made later are relayed again.
  void Cut();

  std::vector<TappedPacket> Packets() const;
  bool WaitFor(const std::function<bool(const std::vector<TappedPacket>&)>& done,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

 private:
  void Accept();
  void Relay(int client);
  // Reads the whole packets at the front of `bytes` and removes them.
  void Parse(std::string& bytes);

  int m_brokerPort;
  int m_listener = -1;
  int m_port = 0;
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  bool m_stop = false;
  std::vector<int> m_open;  // both ends of every live connection
  std::vector<std::thread> m_relays;
  std::vector<TappedPacket> m_packets;
  std::thread m_acceptor;
};

}  // namespace kestrova::push::testing
