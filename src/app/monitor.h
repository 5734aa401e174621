#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "adapters/qt_config_downloader.h"
#include "adapters/qt_timer.h"
#include "app/options.h"
#include "barrage/link_group.h"
#include "config/config_gate.h"
#include "hub/hub_follower.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "rockets/box_watch.h"
#include "rockets/first_arrivals.h"
#include "rockets/rocket_rows.h"
#include "transport/barrage_client.h"
#include "transport/live_gateway.h"

namespace kestrova::app {

// The road of one broadcast and the gate beside it, for a window of either kind (the program's
// MainWindow or the headless one): the configuration gate with its downloads, the links behind
// 按钮1 with their clients and timers (from the transport factory), and the rows, which judge
// each row by the alert filters (its worth, whether it alerts) and hand it to the outputs given.
// With one link its frames go straight to the rows; several meet at the duplicate filter first.
// With --live, the platform's gateway is asked for the room's servers as soon as the room is known;
// links that connect before it answers take the built-in ports, and the servers it names serve
// every attempt after its answer. With --box-times the rows also go to the box watch, whose room
// links (made by the same transport factory, to the same servers) tell the rows their boxes'
// moments; their frames never reach the rows.
//
// With --hub the rows come from another Kestrova's event stream instead (see hub::HubFollower):
// 按钮1 starts and stops following, and neither the gate, nor a link, nor the box watch, nor the
// gateway ever reaches the platform.
//
// Holds references to the state, the window, the clock and the outputs, which must outlive it.
// GUI thread only.
class Monitor {
 public:
  Monitor(const Options& options, const Timings& timings, ProgramState& state,
          ports::Window& window, const ports::Clock& clock, std::vector<rows::RowSink*> outputs,
          const ports::Trace& trace);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  Monitor(Monitor&&) = delete;
  Monitor& operator=(Monitor&&) = delete;

  // With a room on the command line the gate accepts it at once; otherwise the download starts
  // and its result comes later on this thread. Following a hub, 按钮1 is enabled at once.
  void StartGate();
  // The clicked event of 按钮1.
  void OnButtonClicked();
  // The destroy handler's part: no download or retry goes on, and every link disconnects
  // without a logout.
  void Shutdown();

  config::ConfigGate& Gate() { return m_gate; }
  barrage::LinkGroup& Links() { return *m_links; }
  // The servers the gateway named, once it has answered; empty before, and after a failure.
  const std::vector<barrage::ServerAddress>& DiscoveredServers() const { return m_discovered; }
  // Whether the gateway has been asked and has answered or failed (--live only).
  bool DiscoveryDone() const { return m_discoveryDone; }

 private:
  std::unique_ptr<rockets::BoxWatch> MakeBoxWatch(const Options& options, const Timings& timings,
                                                  const ports::Clock& clock, ports::Trace trace);
  std::vector<rows::RowSink*> WithBoxWatch(std::vector<rows::RowSink*> outputs) const;
  void OnRoomKnown(const AnsiText& room);
  void OnDiscovered(const AnsiText& room, const transport::LiveGatewayResult& result);

  ports::Trace m_trace;
  AnsiText m_configUrl;
  std::optional<AnsiText> m_givenRoom;
  // --box-times only: the watch and the timer that ends its room links. Made before the rows,
  // whose last output it is.
  adapters::QtTimer m_boxTimer;
  std::unique_ptr<rockets::BoxWatch> m_boxWatch;
  rockets::RocketRows m_rows;
  rockets::FirstArrivals m_firstArrivals;
  // One client and two timers per link.
  std::vector<std::unique_ptr<transport::BarrageClient>> m_clients;
  std::vector<std::unique_ptr<adapters::QtTimer>> m_timers;
  std::unique_ptr<barrage::LinkGroup> m_links;
  // --live only: the gateway, and what it said.
  std::unique_ptr<transport::LiveGateway> m_gateway;
  std::vector<barrage::ServerAddress> m_discovered;
  bool m_discoveryDone = false;
  adapters::QtConfigDownloader m_configDownloader;
  adapters::QtTimer m_configRetryTimer;
  config::ConfigGate m_gate;
  // --hub only: the row source in place of the links.
  std::unique_ptr<hub::HubFollower> m_follower;
};

}  // namespace kestrova::app
