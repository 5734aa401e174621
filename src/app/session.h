#pragma once

#include <QObject>
#include <functional>
#include <memory>
#include <vector>

#include "adapters/qt_timer.h"
#include "alerts/alert_sinks.h"
#include "alerts/desk_notes.h"
#include "app/automation.h"
#include "app/monitor.h"
#include "app/options.h"
#include "barrage/server_clock.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "window/list_rows.h"
#include "window/main_window.h"
#include "window/settings_dialog.h"
#include "window/stats_window.h"
#include "window/tray.h"

namespace kestrova::app {

class ProgramSettings;

// Whether the session puts an icon in the system tray.
enum class TrayUse {
  None,         // no tray (tests that do not look at it)
  IfAvailable,  // where the desktop has one (the program)
  Always,       // whatever the desktop says (tests of the tray and of close-to-tray, offscreen)
};

// What the session gets from outside: the platform's sound, browser and clock (real ones in the
// program, recording ones in tests), the skin's two calls, which stay empty when no skin was
// loaded, and the outputs built for the run (see Outputs), which follow the window's own.
// Everything referenced must outlive the session.
struct SessionPlatform {
  ports::UrlOpener& urlOpener;
  ports::SoundPlayer& soundPlayer;
  // The computer's clock corrected to the platform's, as today's servers tell it.
  barrage::ServerClock& clock;
  std::function<void()> attachSkin;
  std::function<void()> detachSkin;
  // After the list, its grab-window look, the sound and the auto-open, in this order.
  std::vector<rows::RowSink*> outputs;
  // --verbose.
  ports::Trace trace;
  // The liveness timers; tests shorten them.
  Timings timings = {};
  // The history the run keeps (empty: none), which the list's 统计… reads.
  std::string historyFile = {};
  // Where what stays between runs is kept: the check boxes start as it says and are saved when
  // clicked, and 设置… edits it. Null: nothing is kept and there is no 设置….
  ProgramSettings* settings = nullptr;
  TrayUse tray = TrayUse::None;
  // The run's standing notes (the auto-open's pages held back); empty: none said.
  ports::Notes notes = {};
};

// The main window and the road of one broadcast behind it (see Monitor), wired: 按钮1 starts and
// stops the monitor's row source (the links, or a hub's stream), and the rows go to the window's
// own outputs (the list and its grab-window look, the alert sound, the auto-open) and then to
// the run's. Beside them: the command line's
// automation and the window's own handlers (check boxes, double-click, created and destroy
// handlers), the settings and the tray. GUI thread only.
//
// With --close-to-tray (and a tray icon to find the window again) the close button and Esc hide
// the window; only Quit() (the tray's 退出, a termination signal, --quit-after) closes it.
class Session final : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(Session)

 public:
  Session(const Options& options, ProgramState& state, SessionPlatform platform);
  ~Session() override;

  // The created handler, in its order: attach the skin, hide the list's horizontal scroll bar,
  // start the configuration gate (with --room it accepts the room at once; otherwise the
  // download runs on a thread of its own and its result is applied on this thread later, so the
  // window can show at once), read the two check boxes.
  void RunCreatedHandler();

  window::MainWindow& Window() { return *m_window; }
  // The links and the gate in front of them; a session that follows a hub (--hub) has none.
  config::ConfigGate& Gate() { return m_monitor->Gate(); }
  barrage::LinkGroup& Links() { return m_monitor->Links(); }
  barrage::BarrageLink& Link(std::size_t index = 0) { return Links().Link(index); }
  bool ClosingHandled() const { return m_closed; }

  // Closes the window for good, whatever --close-to-tray says: the run ends.
  void Quit();
  // A standing note (see ports::Notes) in the window's status bar and the tray's tooltip.
  void SetNote(const std::string& topic, const AnsiText& text);

  // The tray, when there is one.
  window::Tray* Tray() { return m_tray.get(); }
  // 设置…, when the run keeps settings: opens the dialog (or raises the open one).
  QAction* SettingsAction() { return m_settingsAction; }
  window::SettingsDialog* Settings() { return m_settingsDialog.get(); }
  bool ClosesToTray() const { return m_closeToTray; }

  // Rows of an earlier run that the history read back, newest first: listed below this run's
  // rows with the grab-window look of their own moments, and nothing else (no sound, page,
  // notification, log or history).
  void ShowRestored(const std::vector<rows::RocketRow>& rows);
  // The statistics window, once 统计… has opened it.
  window::StatsWindow* Stats() { return m_stats.get(); }

 private:
  std::vector<rows::RowSink*> Outputs();
  int FlagOf(ports::CheckBox box) const;
  void OnCheckBoxClicked(ports::CheckBox box);
  void OnListDoubleClicked();
  void OnClosing();
  void OpenStats();
  void OpenSettings();
  bool eventFilter(QObject* watched, QEvent* event) override;

  ProgramState& m_state;
  SessionPlatform m_platform;
  // Owned here rather than by Qt's parent chain, so the order of destruction is ours.
  std::unique_ptr<window::MainWindow> m_window;
  Automation m_automation;
  window::ListRows m_listOutput;
  // Wakes the sound for the box cue (--open-at box).
  adapters::QtTimer m_boxCueTimer;
  alerts::SoundAlert m_soundOutput;
  // Wakes the auto-open for the pages that wait and for the end of its note.
  adapters::QtTimer m_openTimer;
  alerts::AutoOpen m_openOutput;
  // Ticks the desk's notes: the next box's countdown and the quiet hours' edges.
  adapters::QtTimer m_deskTimer;
  alerts::DeskNotes m_deskNotes;
  std::unique_ptr<Monitor> m_monitor;
  std::unique_ptr<window::StatsWindow> m_stats;
  std::unique_ptr<window::SettingsDialog> m_settingsDialog;
  QAction* m_statsAction = nullptr;
  QAction* m_settingsAction = nullptr;
  // After the window, before it in destruction: it holds the window.
  std::unique_ptr<window::Tray> m_tray;
  bool m_closeToTray = false;
  // The check boxes start as last left and are kept when changed.
  bool m_rememberChecks = false;
  // The tray said that closing left Kestrova running.
  bool m_saidInTray = false;
  bool m_quitting = false;
  bool m_closed = false;
};

}  // namespace kestrova::app
