#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "ports/ports.h"
#include "push/mqtt_sink.h"
#include "push/receiver.h"
#include "rows/row_sink.h"
#include "rows/row_source.h"

// --hub mqtt://…: the rows that Kestrova watchers publish with --mqtt, taken from the broker
// instead of the platform. Any number of watchers (in different networks, say) publish to one
// topic, and any number of followers take from it.
namespace kestrova::hub {

struct BrokerFollowSettings {
  push::BrokerAddress broker;
  // The persistent session's client id: the same one run after run, so that the broker keeps
  // what is published while this follower is away; and a different one for every follower.
  std::string clientId;
  push::MqttTuning tuning = {};
  // How many of the last rows are remembered (by id and moment), so that each watcher's copy
  // of a rocket, and what the broker gives again, is listed once.
  std::size_t rememberedRows = 4096;
};

// 按钮1 and status pane 1 over a broker's topic, as HubFollower does them over a hub's stream:
// 按钮1 is enabled at once and starts and stops following; each row becomes a row of this
// program through RowIntake::Deliver, so its own filters and outputs apply. The status says
// whom it follows and how many watchers are online, or why the broker is away. Stopping
// disconnects without ending the broker's session, so starting again gets what was missed.
//
// Holds references to the window, the clock and the rows, which must outlive it. GUI thread
// only; the connection runs on a thread of its own (push::MqttSubscriber).
class MqttFollower final : public rows::RowSource {
 public:
  MqttFollower(BrokerFollowSettings settings, ports::Window& window, const ports::Clock& clock,
               rows::RowIntake& rows, ports::Trace trace);
  ~MqttFollower() override;
  MqttFollower(const MqttFollower&) = delete;
  MqttFollower& operator=(const MqttFollower&) = delete;
  MqttFollower(MqttFollower&&) = delete;
  MqttFollower& operator=(MqttFollower&&) = delete;

  void Ready() override;
  void OnButtonClicked() override;
  void Shutdown() override;

  // Whether the broker has taken the subscriptions.
  bool Connected() const;
  std::size_t WatchersOnline() const;

 private:
  class Impl;
  std::unique_ptr<Impl> m_impl;
};

}  // namespace kestrova::hub
