#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "push/receiver.h"
#include "push/reporter.h"
#include "rows/output_ports.h"
#include "rows/row_queue.h"
#include "rows/row_sink.h"

struct mosquitto;

// --mqtt: each alerting row published to a broker the user already runs, for fan-out to
// whatever subscribes there.
namespace kestrova::push {

// Waits and limits the program never changes; tests shorten them and trust their own CA. Not
// options.
struct MqttTuning {
  // The waits between connection attempts: 1, 2, 4, 8, 8 … s, each ±20 %.
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds longestRetry{8000};
  double jitter = 0.2;
  // An attempt that has not been answered by then is given up and tried again later.
  std::chrono::milliseconds connectTimeout{10000};
  // The only wake-ups of an idle connection: a ping when nothing else went out for this long.
  int keepAliveSeconds = 30;
  // What waits for the broker while it is away; when it is full, the
  // oldest waiting rows make room (rows::WhenFull::DropOldest).
  rows::QueueBound queueBound = rows::kPushQueueBound;
  // For mqtts://, a PEM file of the CAs to trust instead of the system's. Certificates and the
  // broker's name are verified either way.
  std::string caFile;
  // The least time between two posts of the note (Reporter).
  std::chrono::milliseconds noteInterval = Reporter::kNoteInterval;
};

// Publishes each alerting row's event (RowEvent, as JSON) on the address's topic with QoS 1,
// and keeps two retained statuses. TOPIC/watchers/WATCHER is this watcher's own: "online" once
// connected, "offline" as the last will (a crash, a kill, a lost network) and when the program
// ends; so that several watchers can share a topic and a follower can count those online.
// TOPIC/status is shared by every watcher on the topic, for what read it before there could be
// several: "online" once connected and "offline" when the program ends, but a connection has
// only one will, so after a crash only the watcher's own status says "offline". While the broker is
// away the rows wait in a bounded queue and are published, in order, once it is back; the queue
// drops its oldest row when full, and says so. Connecting and reconnecting (with back-off) never
// stop for good, whatever the failure: a refused password, a bad certificate and a name that
// does not resolve are all tried again, and said in the note meanwhile.
//
// Uses libmosquitto on a thread of its own, which sleeps on the broker's socket and on a wake-up
// descriptor that new rows and the destructor write to, until the next moment something is due
// (the keep-alive, an attempt, a held note). So an idle connection wakes for its keep-alive and
// nothing else. OnRow and OnRowUpdated are called on the GUI thread and only queue. The ports
// must outlive the sink; the destructor publishes "offline", disconnects (waiting a second or
// two at most) and drops what is still queued.
class MqttSink final : public rows::RowSink {
 public:
  // `watcherId` names this watcher under TOPIC/watchers/ (see push::StableName); empty for one
  // made up for this run.
  MqttSink(BrokerAddress broker, rows::OutputPorts ports, MqttTuning tuning = {},
           std::string watcherId = {});
  ~MqttSink();
  MqttSink(const MqttSink&) = delete;
  MqttSink& operator=(const MqttSink&) = delete;
  MqttSink(MqttSink&&) = delete;
  MqttSink& operator=(MqttSink&&) = delete;

  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;

  // What became of the rows so far. Any thread.
  struct Counts {
    std::uint64_t published = 0;   // acknowledged by the broker
    std::uint64_t overflowed = 0;  // pushed out of a full queue
  };
  Counts Tally() const;
  bool Connected() const { return m_connected.load(); }

 private:
  using SteadyClock = std::chrono::steady_clock;

  void Run();
  // Connection thread: one wait, until `until` at the latest, on the wake-up descriptor and the
  // library's socket (when it has one), then the library's reading, writing and keep-alive for
  // what is ready. The library's result; MOSQ_ERR_NO_CONN when it has no socket.
  int Turn(SteadyClock::time_point until);
  // Connection thread: waits on the wake-up descriptor alone, until `until` at the latest.
  // Whatever a failed attempt left open is not waited on: the next attempt closes it.
  void WaitForWake(SteadyClock::time_point until) const;
  // Connection thread: hands queued rows to the library, up to its window.
  void HandRows();
  // Any thread: ends the connection thread's wait.
  void Wake() const;
  void OnConnect(int code);
  void OnDisconnect(int code);
  void OnPublish(int mid);
  std::string NoteText() const;  // needs m_mutex
  void Goodbye();

  const BrokerAddress m_broker;
  const rows::OutputPorts m_ports;
  const MqttTuning m_tuning;
  const std::string m_statusTopic;
  const std::string m_watcherTopic;
  Reporter m_reporter;
  mosquitto* m_client = nullptr;
  int m_wakeFd = -1;

  // The connection thread's own: when the library last read and wrote, which is when its
  // keep-alive counts from, and the moment the keep-alive is next due.
  SteadyClock::time_point m_readAt{};
  SteadyClock::time_point m_wroteAt{};
  SteadyClock::time_point m_keepAliveAt = SteadyClock::time_point::max();

  mutable std::mutex m_mutex;
  rows::RowQueue m_queue;
  rows::OverflowPacer m_overflowPacer;
  // Rows handed to the library and not yet acknowledged, by message id. The library keeps them
  // across a reconnect and sends them again itself.
  std::set<int> m_handed;
  // The status messages' ids, whose acknowledgements count no row; the last one is "offline".
  std::set<int> m_statusMids;
  int m_goodbyeMid = -1;
  bool m_goodbyeAcked = false;
  Counts m_counts;
  std::string m_problem;  // why the broker is not connected; empty while it is
  std::string m_refusal;  // the broker's no to the attempt under way, in its words
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_stop{false};
  std::thread m_connection;
};

}  // namespace kestrova::push
