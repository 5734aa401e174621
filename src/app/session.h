#pragma once

#include <QObject>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "app/automation.h"
#include "app/grab_window.h"
#include "app/main_window.h"
#include "app/options.h"
#include "app/qt_config_downloader.h"
#include "app/qt_timer.h"
#include "barrage/link_group.h"
#include "config/config_gate.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "rockets/first_arrivals.h"
#include "rockets/rocket_rows.h"
#include "rockets/row_log.h"
#include "rockets/row_sinks.h"

namespace kestrova::app {

// What the session gets from outside: the platform's sound, browser and clock (real ones in the
// program, recording ones in tests) and the skin's two calls, which stay empty when no skin was
// loaded. Everything referenced must outlive the session.
struct SessionPlatform {
  ports::UrlOpener& urlOpener;
  ports::SoundPlayer& soundPlayer;
  const ports::Clock& clock;
  std::function<void()> attachSkin;
  std::function<void()> detachSkin;
  // Where --log-rows writes; standard output in the program.
  std::FILE* rowLog = stdout;
};

// The road of one broadcast, wired: 客户1 (from the transport factory) feeds the barrage link
// behind 按钮1, whose whole frames go to the rows, which hand each row to its outputs (the list
// and its grab-window look, the alert sound, the auto-open, the row log). Beside the road: the
// configuration gate with its downloads and retry timer, 时钟1 and the link's retry timer, and the
// window's own handlers (check boxes, double-click, created and destroy handlers). GUI thread only.
class Session final : public QObject {
  Q_OBJECT

 public:
  Session(const Options& options, ProgramState& state, SessionPlatform platform);
  ~Session() override;

  // The created handler, in its order: attach the skin, hide the list's horizontal scroll bar,
  // start the configuration gate (with --room it accepts the room at once; otherwise the
  // download runs on a thread of its own and its result is applied on this thread later, so the
  // window can show at once), read the two check boxes.
  void RunCreatedHandler();

  MainWindow& Window() { return *m_window; }
  config::ConfigGate& Gate() { return m_gate; }
  barrage::LinkGroup& Links() { return *m_links; }
  barrage::BarrageLink& Link(std::size_t index = 0) { return m_links->Link(index); }
  bool ClosingHandled() const { return m_closed; }

 private:
  int FlagOf(ports::CheckBox box) const;
  void OnListDoubleClicked();
  void OnClosing();

  ProgramState& m_state;
  SessionPlatform m_platform;
  AnsiText m_configUrl;
  std::optional<AnsiText> m_givenRoom;
  // Owned here rather than by Qt's parent chain, so the order of destruction is ours.
  std::unique_ptr<MainWindow> m_window;
  Automation m_automation;
  // One client and two timers per link.
  std::vector<std::unique_ptr<ports::TcpClient>> m_clients;
  std::vector<std::unique_ptr<QtTimer>> m_timers;
  rockets::WindowRows m_listOutput;
  GrabWindowLook m_grabOutput;
  rockets::SoundAlert m_soundOutput;
  rockets::AutoOpen m_openOutput;
  rockets::RowLog m_logOutput;
  rockets::RocketRows m_rows;
  rockets::FirstArrivals m_firstArrivals;
  std::unique_ptr<barrage::LinkGroup> m_links;
  QtConfigDownloader m_configDownloader;
  QtTimer m_configRetryTimer;
  config::ConfigGate m_gate;
  bool m_closed = false;
};

}  // namespace kestrova::app
