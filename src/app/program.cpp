#include "app/program.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTextStream>
#include <QTranslator>
#include <optional>

#include "adapters/alsa_sound_player.h"
#include "adapters/console.h"
#include "adapters/qt_skin_engine.h"
#include "adapters/qt_text.h"
#include "adapters/qt_url_opener.h"
#include "adapters/termination_signals.h"
#include "app/app_texts.h"
#include "app/automation.h"
#include "app/history_command.h"
#include "app/monitor.h"
#include "app/outputs.h"
#include "app/session.h"
#include "app/settings.h"
#include "history/history_sink.h"
#include "skin/carried_skin.h"
#include "skin/skin_attachment.h"
#include "text/program_texts.h"
#include "window/headless_window.h"

// The window's icon lives in the app library's resources; a static library's resources are only
// linked in when asked for by name, which Q_INIT_RESOURCE does from the global namespace.
static void LoadProgramResources() {
  Q_INIT_RESOURCE(kestrova);
}

namespace kestrova::app {

namespace {

// Qt's own dialogs and buttons in the language of the window.
void LoadQtTranslations(QTranslator& translator) {
  if (translator.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                      QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(&translator);
  }
}

// The event loop; with --verbose it also times every turn of it, which costs no wake-ups, and
// says at the end how long the longest was.
void RunLoop(bool verbose) {
  std::optional<adapters::StallWatch> stalls;
  if (verbose) stalls.emplace();
  QCoreApplication::exec();
  if (stalls) {
    adapters::PrintTimedLine(stderr,
                             QStringLiteral("kestrova: longest event-loop stall: %1 ms (%2 of "
                                            "50 ms or more)")
                                 .arg(stalls->LongestStallMs())
                                 .arg(stalls->NoticeableStalls()));
  }
}

// What the window and --headless both build first: the clock, the opener, the --verbose trace,
// the standing notes and every output the options ask for. Built in place; GUI thread.
struct RunParts {
  RunParts(const Options& options, const ProgramHooks& hooks)
      : opener(hooks.urlOpener != nullptr ? *hooks.urlOpener : browser),
        trace(adapters::VerboseTrace(options.verbose)),
        outputs(options, clock, notes.Port(), trace, opener, hooks.rowLog) {
    // A clock off by more than a second is said once per whole second it moves; beyond ten, the
    // user sees it beside the status, since every countdown is then corrected by it.
    clock.SetOffsetSink(
        [this, saidSeconds = std::int64_t{0}, noted = AnsiText()](std::int64_t offsetMs) mutable {
          const std::string line = barrage::ClockLine(offsetMs);
          const std::int64_t seconds = (offsetMs + (offsetMs < 0 ? -500 : 500)) / 1000;
          if (trace && !line.empty() && seconds != saidSeconds) trace(line);
          saidSeconds = line.empty() ? 0 : seconds;
          const AnsiText note = barrage::ClockNote(offsetMs);
          if (note != noted) notes.Port()("clock", note);
          noted = note;
        });
  }

  // True, and said on stderr, when an output could not start (a --serve port already taken).
  bool SaidStartFailure() const {
    if (outputs.StartFailure().isEmpty()) return false;
    adapters::PrintTimedLine(stderr, QStringLiteral("kestrova: ") + outputs.StartFailure());
    return true;
  }

  ports::SystemClock computerClock;
  barrage::ServerClock clock{computerClock};
  adapters::QtUrlOpener browser;
  ports::UrlOpener& opener;
  const ports::Trace trace;
  NoteBoard notes;
  const Outputs outputs;
};

}  // namespace

void ExitHook(ProgramGlobals& globals) {
  globals.skinModule.reset();
  globals.state.configuredRoomId.clear();
  globals.state.configuredRoomId.shrink_to_fit();
  globals.state.monitoredRoomId.reset();
}

int RunProgram(const Options& options, const ProgramHooks& hooks, ProgramSettings* settings) {
  // Qt's own buttons and dialogs (the update message's OK) in the window's language.
  QTranslator qtTranslator;
  LoadQtTranslations(qtTranslator);
  // The skin library's host functions reach the look through this engine; it outlives the
  // skin module, whose destruction may still call into it.
  adapters::QtSkinEngine skinEngine;
  skin::SkinEngine* previousEngine = skin::InstallSkinEngine(&skinEngine);

  ProgramGlobals globals;
  globals.skinModule = std::make_unique<skin::InMemoryLibrary>();
  ExitHookArrangement exitHook(globals, hooks.onExitHook);
  // Its result is not looked at: without the library the window keeps its plain look.
  static_cast<void>(skin::LoadSkinLibrary(*globals.skinModule));
  skin::InMemoryLibrary& skinModule = *globals.skinModule;

  RunParts run(options, hooks);
  if (run.SaidStartFailure()) {
    skin::InstallSkinEngine(previousEngine);
    return 2;
  }
  // A chime that cannot play is said once beside the status. The player says it from its own
  // thread; the words are handed to this one, and dropped once the context has gone.
  QObject chimeNotes;
  adapters::AlsaSoundPlayer speaker(
      "default", [&chimeNotes, notes = run.notes.Port()](const std::string& why) {
        QMetaObject::invokeMethod(
            &chimeNotes,
            [notes, why] {
              notes("sound", adapters::ToAnsi(Texts().chimeFails.arg(QString::fromStdString(why))));
            },
            Qt::QueuedConnection);
      });
  SessionPlatform platform{
      .urlOpener = run.opener,
      .soundPlayer = hooks.soundPlayer != nullptr ? *hooks.soundPlayer
                                                  : static_cast<ports::SoundPlayer&>(speaker),
      .clock = run.clock,
      .attachSkin = {},
      .detachSkin = {},
      .outputs = {},
      .trace = {},
  };
  // Set one by one: GCC 12 warns of an uninitialised Timings in the unwinding of the whole
  // designated initialiser, at -O3, which would stop a build with warnings as errors.
  platform.attachSkin = [&skinModule] {
    skin::AttachSkin(skinModule, skin::SkinData(), AnsiText());
  };
  platform.detachSkin = [&skinModule] { skin::DetachSkin(skinModule); };
  platform.outputs = run.outputs.Sinks();
  platform.trace = run.trace;
  platform.notes = run.notes.Port();
  platform.historyFile = QFile::encodeName(options.historyFile).toStdString();
  platform.settings = settings;
  platform.tray = hooks.tray.value_or(TrayUse::IfAvailable);
  if (settings != nullptr) settings->ShowNotesOn(run.notes.Port());

  {
    Session session(options, globals.state, std::move(platform));
    run.notes.ShowOn([&session](const std::string& topic, const AnsiText& text) {
      session.SetNote(topic, text);
    });
    // With the window in the tray, closing another window (the statistics) must not end the
    // run: the loop ends with the main window's Closing alone.
    const bool quitOnLastWindow = QGuiApplication::quitOnLastWindowClosed();
    if (session.Tray() != nullptr && session.Tray()->IconShown()) {
      QGuiApplication::setQuitOnLastWindowClosed(false);
    }
    if (history::HistorySink* history = run.outputs.History()) {
      history->ShowRestoredOn(
          [&session](const std::vector<rows::RocketRow>& rows) { session.ShowRestored(rows); });
    }
    session.RunCreatedHandler();
    // A window closed while its created handler ran ends the run before the loop.
    if (!session.ClosingHandled()) {
      session.Window().CentreOnScreen();
      session.Window().show();
      // The loop ends with the main window, also while an unanswered message box is open.
      QObject::connect(&session.Window(), &window::MainWindow::Closing,
                       QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
      // Ctrl+C or a kill ends the run as the tray's 退出 does: the window closes for good.
      const adapters::TerminationSignals terminationSignals([&session] { session.Quit(); });
      if (hooks.onShown) hooks.onShown(session);
      RunLoop(options.verbose);
    }
    QGuiApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
    if (settings != nullptr) settings->ShowNotesOn({});
    run.notes.ShowOn({});
    if (history::HistorySink* history = run.outputs.History()) history->ShowRestoredOn({});
  }
  exitHook.Run();
  skin::InstallSkinEngine(previousEngine);
  return 0;
}

int RunHeadless(const Options& options, const ProgramHooks& hooks) {
  ProgramGlobals globals;
  ExitHookArrangement exitHook(globals, hooks.onExitHook);

  RunParts run(options, hooks);
  if (run.SaidStartFailure()) return 2;
  window::HeadlessWindow window;
  run.notes.ShowOn(
      [&window](const std::string& topic, const AnsiText& text) { window.SetNote(topic, text); });
  {
    Monitor monitor(options, Timings{}, globals.state, window, run.clock, run.outputs.Sinks(),
                    run.trace);
    std::function<void()> end;
    Automation automation(options, window,
                          {.press = [&monitor] { monitor.OnButtonClicked(); },
                           .close = [&end] { end(); },
                           .screenshot = {}});
    bool ending = false;
    end = [&monitor, &automation, &ending] {
      if (ending) return;
      ending = true;
      automation.BeforeClose();
      // As the window's destroy handler: no logout, nothing more downloaded.
      monitor.Shutdown();
      QCoreApplication::quit();
    };
    window.WhenButtonEnabled([&automation](bool enabled) { automation.OnButtonEnabled(enabled); });
    const adapters::TerminationSignals terminationSignals(end);
    monitor.StartGate();
    RunLoop(options.verbose);
    end();
  }
  exitHook.Run();
  return 0;
}

namespace {

int Complain(const QString& message) {
  QTextStream(stderr) << "kestrova: " << message << "\n"
                      << "Try 'kestrova --help'.\n";
  return 2;
}

// What the settings file could not give, once the run is sure to go on.
void SayProblems(ProgramSettings& settings, const ParsedOptions& parsed) {
  settings.Judge(parsed);
  for (const QString& line : settings.ProblemLines()) {
    QTextStream(stderr) << "kestrova: " << line << "\n";
  }
}

}  // namespace

int ProgramStart(int argc, char** argv) {
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments.append(QString::fromLocal8Bit(argv[i]));

  // `kestrova history ...` reads the history and needs neither a display nor Qt's GUI.
  if (arguments.size() >= 2 && arguments[1] == QStringLiteral("history")) {
    arguments.removeAt(1);
    return RunHistoryCommand(arguments);
  }

  // Read before anything else, so that the command line is judged over what it keeps.
  ProgramSettings settings(adapters::SettingsFile::DefaultPath());
  settings.Read();

  // Judged before any application object exists, so that help, the version and a mistake need
  // no display; the certificate file waits for the application (Qt's TLS backend needs it).
  const ParsedOptions first =
      ParseOptions(WithoutQtOptions(arguments), FileChecks::Later, settings.Stored());
  switch (first.status) {
    case ParsedOptions::Status::Help:
    case ParsedOptions::Status::Version:
      QTextStream(stdout) << first.message;
      return 0;
    case ParsedOptions::Status::Error:
      return Complain(first.message);
    case ParsedOptions::Status::Run:
      break;
  }
  adapters::InstallQtMessageFilter(first.options.verbose);

  if (first.options.headless) {
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrova"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
    const ParsedOptions parsed =
        ParseOptions(WithoutQtOptions(arguments), FileChecks::Now, settings.Stored());
    if (parsed.status != ParsedOptions::Status::Run) return Complain(parsed.message);
    SayProblems(settings, parsed);
    return RunHeadless(parsed.options);
  }

  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("kestrova"));
  QApplication::setApplicationVersion(QStringLiteral(KESTROVA_VERSION));
  LoadProgramResources();
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/kestrova/icon.png")));
  // The installed desktop entry and icon carry this name; desktops match windows to it.
  QGuiApplication::setDesktopFileName(QStringLiteral("io.github.kestrova.Kestrova"));
  // Qt has taken its own options out of the arguments by now.
  const ParsedOptions parsed =
      ParseOptions(QApplication::arguments(), FileChecks::Now, settings.Stored());
  if (parsed.status != ParsedOptions::Status::Run) return Complain(parsed.message);
  SayProblems(settings, parsed);
  return RunProgram(parsed.options, {}, &settings);
}

}  // namespace kestrova::app
