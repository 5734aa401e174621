#include "app/options.h"

#include <QCommandLineParser>
#include <QRegularExpression>
#include <QSslCertificate>
#include <algorithm>
#include <iterator>

#include "adapters/qt_text.h"
#include "app/endpoints.h"

namespace kestrova::app {

Options DefaultOptions() {
  Options options;
  options.barrageServer.kind = transport::Transport::Tcp;
  options.barrageServer.host = std::string(BarrageServerHost);
  options.barrageServer.ports = {barrage::kBarragePort};
  options.configUrl = AnsiText(ConfigUrl);
  return options;
}

namespace {

// The options QGuiApplication and QApplication read and remove, with whether they take a value.
struct QtOption {
  const char* name;
  bool takesValue;
};
constexpr QtOption kQtOptions[] = {
    {"platform", true},
    {"platformpluginpath", true},
    {"platformtheme", true},
    {"plugin", true},
    {"qwindowgeometry", true},
    {"qwindowicon", true},
    {"qwindowtitle", true},
    {"session", true},
    {"display", true},
    {"geometry", true},
    {"style", true},
    {"stylesheet", true},
    {"name", true},
    {"title", true},
    {"visual", true},
    {"reverse", false},
    {"widgetcount", false},
    {"nograb", false},
    {"dograb", false},
    {"sync", false},
    {"qmljsdebugger", false},
};

// --log-rows takes an optional value, which QCommandLineParser cannot express: "--log-rows=json"
// becomes the flag and a format option of its own.
QStringList SplitLogRowsValue(const QStringList& arguments) {
  QStringList out;
  for (const QString& argument : arguments) {
    if (argument.startsWith(QStringLiteral("--log-rows="))) {
      out << QStringLiteral("--log-rows") << QStringLiteral("--log-rows-format")
          << argument.mid(QStringLiteral("--log-rows=").size());
    } else {
      out << argument;
    }
  }
  return out;
}

}  // namespace

QStringList WithoutQtOptions(const QStringList& arguments) {
  QStringList out;
  for (qsizetype i = 0; i < arguments.size(); ++i) {
    const QString& argument = arguments[i];
    if (i == 0 || argument == QStringLiteral("--") || !argument.startsWith(QLatin1Char('-'))) {
      out << argument;
      continue;
    }
    QString name = argument.mid(argument.startsWith(QStringLiteral("--")) ? 2 : 1);
    const qsizetype equals = name.indexOf(QLatin1Char('='));
    const bool valueAttached = equals >= 0;
    if (valueAttached) name.truncate(equals);
    const auto* known = std::find_if(
        std::begin(kQtOptions), std::end(kQtOptions),
        [&name](const QtOption& option) { return name == QLatin1String(option.name); });
    if (known == std::end(kQtOptions)) {
      out << argument;
      continue;
    }
    if (known->takesValue && !valueAttached) ++i;  // its value goes with it
  }
  return out;
}

ParsedOptions ParseOptions(const QStringList& givenArguments, FileChecks files) {
  const QStringList arguments = SplitLogRowsValue(givenArguments);
  ParsedOptions result;
  result.options = DefaultOptions();

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Kestrova watches the Douyu barrage server for rocket broadcasts that carry a gift box and "
      "lists each one at once.\nWithout options it uses the built-in barrage server and "
      "configuration URL."));
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                QStringLiteral("Show this help and exit."));
  const QCommandLineOption version(QStringList{QStringLiteral("v"), QStringLiteral("version")},
                                   QStringLiteral("Show the version and exit."));
  const QCommandLineOption barrage(
      QStringLiteral("barrage-server"),
      QStringLiteral("Barrage server to watch instead of the built-in one: HOST[:PORT] "
                     "(TCP, port 8601 when omitted), tcp://, ws:// or wss://HOST[:PORT]."),
      QStringLiteral("HOST[:PORT]"));
  const QCommandLineOption live(
      QStringLiteral("live"),
      QStringLiteral("Watch today's platform: wss://danmuproxy.douyu.com, ports 8501 to 8506 (one "
                     "at random for each connection, the next one after a failure)."));
  const QCommandLineOption barrageCa(
      QStringLiteral("barrage-ca"),
      QStringLiteral("Trust the CA certificates in the PEM FILE as well as the system's, for a "
                     "wss:// barrage server of your own. Certificates are always verified."),
      QStringLiteral("FILE"));
  const QCommandLineOption config(
      QStringLiteral("config-url"),
      QStringLiteral("Configuration address instead of the built-in one, for example "
                     "127.0.0.1:8680/config (plain HTTP)."),
      QStringLiteral("URL"));
  const QCommandLineOption links(
      QStringLiteral("links"),
      QStringLiteral("Keep N connections to the barrage server (1 to 4; 2 with --live, else 1), so "
                     "that a rocket broadcast while one reconnects still arrives on another. "
                     "Each rocket is listed once."),
      QStringLiteral("N"));
  const QCommandLineOption room(
      QStringLiteral("room"),
      QStringLiteral("Watch from ROOM (1 to 12 digits; any busy room will do, the rocket "
                     "broadcasts are platform-wide) instead of downloading the configuration."),
      QStringLiteral("ROOM"));
  const QCommandLineOption logRows(
      QStringLiteral("log-rows"),
      QStringLiteral("Also write every new row to standard output at once, one line per row: the "
                     "eight cells separated by tabs (UTF-8), or with --log-rows=json one JSON "
                     "object with named fields and Unix times."));
  QCommandLineOption logRowsFormat(QStringLiteral("log-rows-format"), QString(),
                                   QStringLiteral("FORMAT"));
  logRowsFormat.setFlags(QCommandLineOption::HiddenFromHelp);
  const QCommandLineOption notify(
      QStringLiteral("notify"),
      QStringLiteral("Show a desktop notification for every gift-box rocket, with an action that "
                     "opens the room."));
  const QCommandLineOption headless(
      QStringLiteral("headless"),
      QStringLiteral("Run without a window (no display needed): start monitoring as soon as the "
                     "configuration allows, write the rows to standard output (as --log-rows) "
                     "and each status change to standard error. Ends on SIGINT or SIGTERM."));
  const QCommandLineOption verbose(
      QStringLiteral("verbose"),
      QStringLiteral("Print each connection event and configuration outcome to standard error, "
                     "with the time, and every stall of the window of 50 ms or more."));
  const QCommandLineOption start(
      QStringLiteral("start"),
      QStringLiteral("Press the start button once, as soon as the configuration has enabled it."));
  const QCommandLineOption screenshot(
      QStringLiteral("screenshot"),
      QStringLiteral("Save a picture of the window to FILE just before it closes."),
      QStringLiteral("FILE"));
  const QCommandLineOption quitAfter(
      QStringLiteral("quit-after"),
      QStringLiteral("Close the window normally after SECONDS (fractions allowed)."),
      QStringLiteral("SECONDS"));
  parser.addOptions({help, version, barrage, live, barrageCa, links, config, room, logRows,
                     logRowsFormat, notify, headless, verbose, start, screenshot, quitAfter});

  auto fail = [&result](const QString& message) {
    result.status = ParsedOptions::Status::Error;
    result.message = message;
    return result;
  };

  if (!parser.parse(arguments)) return fail(parser.errorText());
  if (parser.isSet(help)) {
    result.status = ParsedOptions::Status::Help;
    result.message =
        // Read before the application object exists, the parser cannot know the program's name.
        parser.helpText().replace(QStringLiteral("<executable_name>"), QStringLiteral("kestrova")) +
        QStringLiteral(
            "\nQt's own options (-platform NAME, -style NAME, ...) are "
            "accepted too.\n");
    return result;
  }
  if (parser.isSet(version)) {
    result.status = ParsedOptions::Status::Version;
    result.message = QStringLiteral("kestrova " KESTROVA_VERSION "\n");
    return result;
  }
  if (!parser.positionalArguments().isEmpty()) {
    return fail(QStringLiteral("unexpected argument: ") + parser.positionalArguments().first());
  }
  if (parser.isSet(barrage)) {
    const QString text = parser.value(barrage);
    const std::optional<transport::BarrageEndpoint> endpoint =
        transport::ParseBarrageEndpoint(text.toStdString());
    if (!endpoint) {
      return fail(QStringLiteral("--barrage-server: not HOST[:PORT], tcp://, ws:// or "
                                 "wss://HOST[:PORT]: ") +
                  text);
    }
    if (parser.isSet(live)) {
      return fail(QStringLiteral("--barrage-server and --live: choose one"));
    }
    result.options.barrageServer = *endpoint;
  } else if (parser.isSet(live)) {
    result.options.barrageServer = transport::LiveBarrageEndpoint();
    result.options.links = 2;
  }
  if (parser.isSet(links)) {
    bool ok = false;
    const int count = parser.value(links).toInt(&ok);
    if (!ok || count < 1 || count > 4) {
      return fail(QStringLiteral("--links: not a number from 1 to 4: ") + parser.value(links));
    }
    result.options.links = count;
  }
  if (parser.isSet(barrageCa)) {
    const QString file = parser.value(barrageCa);
    if (result.options.barrageServer.kind != transport::Transport::SecureWebSocket) {
      return fail(QStringLiteral("--barrage-ca: only a wss:// barrage server uses certificates"));
    }
    // Read here as the client will read it, so that a wrong file is refused at start instead
    // of failing every connection later.
    if (files == FileChecks::Now &&
        QSslCertificate::fromPath(file, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString)
            .isEmpty()) {
      return fail(QStringLiteral("--barrage-ca: no PEM certificate in ") + file);
    }
    result.options.barrageCaFile = file;
  }
  if (parser.isSet(config)) {
    const QString text = parser.value(config);
    if (text.isEmpty()) return fail(QStringLiteral("--config-url: empty"));
    result.options.configUrl = adapters::ToAnsi(text);
  }
  if (parser.isSet(room)) {
    if (parser.isSet(config)) return fail(QStringLiteral("--room and --config-url: choose one"));
    const QString text = parser.value(room);
    static const QRegularExpression kRoomDigits(QStringLiteral("^[0-9]{1,12}$"));
    if (!kRoomDigits.match(text).hasMatch()) {
      return fail(QStringLiteral("--room: not 1 to 12 decimal digits: ") + text);
    }
    result.options.room = text.toStdString();
  }
  result.options.logRows = parser.isSet(logRows);
  if (parser.isSet(logRowsFormat)) {
    const QString format = parser.value(logRowsFormat);
    if (format == QStringLiteral("json")) {
      result.options.logRowsFormat = rockets::RowLogFormat::Json;
    } else if (format != QStringLiteral("tsv")) {
      return fail(QStringLiteral("--log-rows: the format is tsv or json, not ") + format);
    }
  }
  result.options.notify = parser.isSet(notify);
  result.options.headless = parser.isSet(headless);
  result.options.verbose = parser.isSet(verbose);
  result.options.start = parser.isSet(start);
  if (result.options.headless) {
    result.options.start = true;
    result.options.logRows = true;
    if (parser.isSet(screenshot)) {
      return fail(QStringLiteral("--screenshot: there is no window with --headless"));
    }
  }
  if (parser.isSet(screenshot)) {
    result.options.screenshotFile = parser.value(screenshot);
    if (result.options.screenshotFile.isEmpty()) return fail(QStringLiteral("--screenshot: empty"));
  }
  if (parser.isSet(quitAfter)) {
    bool ok = false;
    const double seconds = parser.value(quitAfter).toDouble(&ok);
    if (!ok || seconds < 0 || seconds > 7 * 24 * 3600.0) {
      return fail(QStringLiteral("--quit-after: not a number of seconds: ") +
                  parser.value(quitAfter));
    }
    result.options.quitAfterSeconds = seconds;
  }
  return result;
}

}  // namespace kestrova::app
