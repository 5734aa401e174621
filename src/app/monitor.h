#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "adapters/qt_config_downloader.h"
#include "adapters/qt_timer.h"
#include "app/options.h"
#include "barrage/link_group.h"
#include "barrage/server_clock.h"
#include "config/config_gate.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "rockets/box_watch.h"
#include "rockets/first_arrivals.h"
#include "rockets/rocket_rows.h"
#include "rows/row_source.h"
#include "transport/barrage_client.h"
#include "transport/live_gateway.h"

namespace kestrova::app {

// The rows of the platform's barrage servers, as a row source: the configuration gate with its
// downloads in front, and the links behind 按钮1 with their clients and timers (from the
// transport factory). With one link its frames go straight to the rows; several meet at the
// first arrivals (the duplicate filter) first. The links spread over the kinds of the run's
// servers (--live: one wss, one TCP) and keep their addresses for the run. With --live and
// --verbose, the platform's gateway is asked what it names for the room, only to say it. With
// --box-times the box watch is made too, for the rows to take as their last output
// (BoxWatch()): its room links (made by the same transport factory, to the same servers) tell the
// rows their boxes' moments, and their frames never reach the rows. On today's servers the links
// tell the server clock what the servers say of theirs; the links' own timers keep the computer's.
//
// The rows are only reached once a frame or a box's moments arrive, never in the constructor, so
// the monitor may make this source before the rows whose output its box watch is. Holds
// references to the state, the window, the clock and the rows, which must outlive it. GUI thread
// only.
class BarrageSource final : public rows::RowSource {
 public:
  BarrageSource(const Options& options, const Timings& timings, ProgramState& state,
                ports::Window& window, barrage::ServerClock& clock, rockets::RocketRows& rows,
                const ports::Trace& trace);
  ~BarrageSource() override;
  BarrageSource(const BarrageSource&) = delete;
  BarrageSource& operator=(const BarrageSource&) = delete;
  BarrageSource(BarrageSource&&) = delete;
  BarrageSource& operator=(BarrageSource&&) = delete;

  // With a room on the command line the gate accepts it at once; otherwise the download starts
  // and its result comes later on this thread.
  void Ready() override;
  // The links' click: see barrage::LinkGroup.
  void OnButtonClicked() override;
  // No download or retry goes on, and every link, room links too, disconnects without a logout.
  void Shutdown() override;

  config::ConfigGate& Gate() { return m_gate; }
  barrage::LinkGroup& Links() { return *m_links; }
  // --box-times only; null otherwise.
  rockets::BoxWatch* BoxWatch() { return m_boxWatch.get(); }
  // --live with --verbose only: whether the gateway is there to be asked.
  bool AsksGateway() const { return m_gateway != nullptr; }

 private:
  std::unique_ptr<rockets::BoxWatch> MakeBoxWatch(const Options& options, const Timings& timings,
                                                  const ports::Trace& trace);
  // The trace, the unknown types' record and, on today's servers, the clock's ear.
  void WithRunHooks(barrage::LinkOptions& linkOptions, const Options& options);
  void OnRoomAccepted(const AnsiText& room);
  void OnGatewayAnswer(const AnsiText& room, const transport::LiveGatewayResult& result);

  ports::Trace m_trace;
  AnsiText m_configUrl;
  std::optional<AnsiText> m_givenRoom;
  rockets::RocketRows& m_rows;
  barrage::ServerClock& m_clock;
  std::shared_ptr<barrage::UnknownTypes> m_unknownTypes;
  std::size_t m_roomLinksMade = 0;
  // --box-times only: the watch and the timer that ends its room links.
  adapters::QtTimer m_boxTimer;
  std::unique_ptr<rockets::BoxWatch> m_boxWatch;
  rockets::FirstArrivals m_firstArrivals;
  // One client and two timers per link.
  std::vector<std::unique_ptr<transport::BarrageClient>> m_clients;
  std::vector<std::unique_ptr<adapters::QtTimer>> m_timers;
  std::unique_ptr<barrage::LinkGroup> m_links;
  // --live with --verbose only: the gateway, asked once.
  std::unique_ptr<transport::LiveGateway> m_gateway;
  bool m_probeDone = false;
  adapters::QtConfigDownloader m_configDownloader;
  adapters::QtTimer m_configRetryTimer;
  config::ConfigGate m_gate;
};

// The road of one broadcast, for a window of either kind (the program's MainWindow or the
// headless one): one row source behind 按钮1, and the rows, which judge each row by the alert
// filters (its worth, whether it alerts) and hand it to the outputs given (and then to the box
// watch, with --box-times).
//
// The source is the links to the platform's barrage servers (BarrageSource), or, with --hub,
// another Kestrova's event stream (see hub::HubFollower): then 按钮1 starts and stops following,
// and no gate, link, client, link timer, gateway or box watch is made at all.
//
// Holds references to the state, the window, the clock and the outputs, which must outlive it.
// GUI thread only.
class Monitor {
 public:
  Monitor(const Options& options, const Timings& timings, ProgramState& state,
          ports::Window& window, barrage::ServerClock& clock, std::vector<rows::RowSink*> outputs,
          const ports::Trace& trace);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;
  Monitor(Monitor&&) = delete;
  Monitor& operator=(Monitor&&) = delete;

  // The created handler's part: the source makes 按钮1 ready (see rows::RowSource::Ready).
  void StartGate();
  // The clicked event of 按钮1.
  void OnButtonClicked();
  // The destroy handler's part: no download or retry goes on, and every connection goes
  // without a logout.
  void Shutdown();

  // The links and the gate in front of them; null when following a hub.
  BarrageSource* Barrage() { return m_barrage; }
  // The same, for a monitor known not to follow a hub.
  config::ConfigGate& Gate() { return m_barrage->Gate(); }
  barrage::LinkGroup& Links() { return m_barrage->Links(); }

 private:
  static std::vector<rows::RowSink*> WithBoxWatch(std::vector<rows::RowSink*> outputs,
                                                  BarrageSource* barrage);

  // The one source. The links are made before the rows, whose last output is their box watch;
  // a follower hands its rows to the rows at once, and is made after them.
  std::unique_ptr<rows::RowSource> m_source;
  // m_source when it is the links; null when following a hub.
  BarrageSource* m_barrage;
  rockets::RocketRows m_rows;
};

}  // namespace kestrova::app
