#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

#include "app/options.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "skin/in_memory_library.h"

namespace kestrova::app {

class Session;
class ProgramSettings;
enum class TrayUse;

// What lives for the whole run and is released by the exit hook.
struct ProgramGlobals {
  ProgramState state;
  // SkinModule: created empty before the exit hook is arranged, loaded by LoadSkinLibrary,
  // destroyed by the exit hook (the library's detach notification, then its memory).
  std::unique_ptr<skin::InMemoryLibrary> skinModule;
};

// Releases the globals: the skin library first, then the two room texts. Run once, after the
// message loop, whether or not monitoring ever started or the configuration was accepted.
void ExitHook(ProgramGlobals& globals);

// Runs ExitHook exactly once: when Run() is called, or at the latest when it goes out of scope,
// so an early return cannot skip it and a second call cannot repeat it.
class ExitHookArrangement {
 public:
  explicit ExitHookArrangement(ProgramGlobals& globals, std::function<void()> observer = {})
      : m_globals(globals), m_observer(std::move(observer)) {}
  ~ExitHookArrangement() { Run(); }
  ExitHookArrangement(const ExitHookArrangement&) = delete;
  ExitHookArrangement& operator=(const ExitHookArrangement&) = delete;

  void Run() {
    if (m_done) return;
    m_done = true;
    ExitHook(m_globals);
    if (m_observer) m_observer();
  }

 private:
  ProgramGlobals& m_globals;
  std::function<void()> m_observer;
  bool m_done = false;
};

// Replacements for a test: recording ports instead of the real browser and sound, another row
// log (null: none), and a look at the session once its window is shown and once the exit hook
// has run.
struct ProgramHooks {
  ports::UrlOpener* urlOpener = nullptr;
  ports::SoundPlayer* soundPlayer = nullptr;
  std::FILE* rowLog = stdout;
  std::function<void(Session&)> onShown;
  std::function<void()> onExitHook;
  // Where the desktop has a tray, unless a test says otherwise.
  std::optional<TrayUse> tray;
};

// The run after the options: globals and exit hook, the skin library, the window with its
// created handler, the shown window, the message loop, the exit hook. Needs a QApplication.
// `settings`, when given, is the file the options were read with: the window's check boxes start
// as it keeps them and are saved in it, 设置… edits it, its problems are standing notes. Returns
// 0 when the loop has ended.
int RunProgram(const Options& options, const ProgramHooks& hooks = {},
               ProgramSettings* settings = nullptr);

// --headless: the same globals, gate, links and rows without a window or skin, over a
// QCoreApplication. Presses 按钮1 as soon as the gate enables it, writes the rows to the row log
// and status changes to standard error, and ends on SIGINT or SIGTERM (or --quit-after) the way
// closing the window does: every link disconnects without a logout, then the exit hook runs.
int RunHeadless(const Options& options, const ProgramHooks& hooks = {});

// The whole program: the settings file read and the command line judged over it before any
// application object exists (--help and --version print and return 0, a mistake complains and
// returns 2, all without a display), then the application object, which takes Qt's own options,
// what the settings file could not give said on standard error, and RunProgram or RunHeadless.
int ProgramStart(int argc, char** argv);

}  // namespace kestrova::app
