#include "app/options.h"

#include <QFile>
#include <QRegularExpression>
#include <QSslCertificate>
#include <QStandardPaths>
#include <QSysInfo>
#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "adapters/qt_text.h"
#include "app/endpoints.h"
#include "history/history_store.h"
#include "push/mqtt_subscriber.h"

namespace kestrova::app {

Options DefaultOptions() {
  Options options;
  options.barrageServers = {transport::BarrageEndpoint{
      transport::Transport::Tcp, std::string(BarrageServerHost), {barrage::kBarragePort}}};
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

// The items of a list option: split at commas (also the full-width one a Chinese keyboard
// types), each trimmed; a complaint for an empty item or one `valid` refuses.
Complaint ListOf(const QString& text, std::vector<std::string>& field, const char* what,
                 const std::function<bool(const QString&)>& valid) {
  static const QRegularExpression kCommas(QStringLiteral("[,\uFF0C]"));
  std::vector<std::string> items;
  for (const QString& piece : text.split(kCommas)) {
    const QString item = piece.trimmed();
    if (item.isEmpty()) return QStringLiteral("an empty item in ") + text;
    if (valid && !valid(item)) return QString::fromLatin1(what) + item;
    items.push_back(item.toStdString());
  }
  field = std::move(items);
  return std::nullopt;
}

bool Digits(const QString& text, int most) {
  static const QRegularExpression kDigits(QStringLiteral("^[0-9]+$"));
  return text.size() <= most && kDigits.match(text).hasMatch();
}

ValueSetter RoomList(std::vector<std::string>& field) {
  return [&field](const QString& text) {
    return ListOf(text, field, "not 1 to 12 decimal digits: ", [](const QString& room) {
      return Digits(room, 12);
    });
  };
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

namespace {

// Where the rockets come from: the barrage server, the configuration, the links.
std::vector<OptionEntry> ConnectionOptions(Options& options) {
  return {
      {.name = "barrage-server",
       .valueName = "ADDRESS[,ADDRESS...]",
       .help = "Barrage server to watch instead of the built-in one: HOST[:PORT] (TCP, port 8601 "
               "when omitted), tcp://, ws:// or wss://HOST[:PORT]. Several addresses are "
               "comma-separated and may mix kinds: the links spread over the kinds, and each link "
               "takes the addresses of its kind in turn, starting at its own and moving on after "
               "a failure. The join is sent once the server has answered the login.",
       .value = OptionValue::Required,
       .setValue = [&options](const QString& text) -> Complaint {
         std::string why;
         std::optional<transport::BarrageServers> servers =
             transport::ParseBarrageServerList(text.toStdString(), &why);
         if (!servers) return QString::fromStdString(why);
         options.barrageServers = std::move(*servers);
         options.dialect = barrage::Dialect::Maintained;
         return std::nullopt;
       }},
      {.name = "live",
       .help = "Watch today's platform: wss://danmuproxy.douyu.com, ports 8501 to 8506, and TCP "
               "to the same host, ports 8601, 12601, 12602 and 7501; two links, one of each kind "
               "(see --links). Each link starts at a port of its own, at random, and moves on "
               "after a failure. With --verbose the platform's gateway is asked what it names for "
               "the room, only to say so.",
       .settingsKey = "connection/live",
       .yieldsTo = {"barrage-server"},
       .setFlag =
           [&options](bool) {
             options.barrageServers = transport::LiveBarrageServers();
             options.dialect = barrage::Dialect::Maintained;
             options.probeLiveGateway = true;
           }},
      {.name = "barrage-ca",
       .valueName = "FILE",
       .help = "Trust the CA certificates in the PEM FILE as well as the system's, for a wss:// "
               "barrage server of your own. Certificates are always verified.",
       .value = OptionValue::Required,
       .setValue = [&options](const QString& text) -> Complaint {
         // Whether the file holds certificates is judged with the barrage server, below.
         options.barrageCaFile = text;
         return std::nullopt;
       }},
      {.name = "links",
       .valueName = "N",
       .help = "Keep N connections to the barrage server (1 to 4; 2 with --live, else 1), so that "
               "a rocket broadcast while one reconnects still arrives on another. With servers of "
               "several kinds the links take the kinds in turn. Each rocket is listed once.",
       .value = OptionValue::Required,
       .settingsKey = "connection/links",
       .setValue = IntIn(1, 4, options.links)},
      {.name = "config-url",
       .valueName = "URL",
       .help = "Configuration address instead of the built-in one, for example "
               "127.0.0.1:8680/config (plain HTTP).",
       .value = OptionValue::Required,
       .setValue = [&options](const QString& text) -> Complaint {
         if (text.isEmpty()) return QStringLiteral("empty");
         options.configUrl = adapters::ToAnsi(text);
         return std::nullopt;
       }},
      {.name = "room",
       .valueName = "ROOM",
       .help = "Watch from ROOM (1 to 12 digits; any busy room will do, the rocket broadcasts are "
               "platform-wide) instead of downloading the configuration.",
       .value = OptionValue::Required,
       .settingsKey = "connection/room",
       .yieldsTo = {"config-url"},
       .setValue = [&options](const QString& text) -> Complaint {
         static const QRegularExpression kRoomDigits(QStringLiteral("^[0-9]{1,12}$"));
         if (!kRoomDigits.match(text).hasMatch()) {
           return QStringLiteral("not 1 to 12 decimal digits: ") + text;
         }
         options.room = text.toStdString();
         return std::nullopt;
       }},
  };
}

// What is done with each row beside the list.
std::vector<OptionEntry> OutputOptions(Options& options) {
  return {
      {.name = "log-rows",
       .valueName = "FORMAT",
       .help = "Also write every new row to standard output at once, one line per row: the eight "
               "cells separated by tabs (UTF-8), or with --log-rows=json one JSON object with "
               "named fields and Unix times.",
       .value = OptionValue::Optional,
       .setFlag = [&options](bool on) { options.logRows = on; },
       .setValue = OneOf<rows::RowLogFormat>({{QStringLiteral("json"), rows::RowLogFormat::Json},
                                              {QStringLiteral("tsv"), rows::RowLogFormat::Tsv}},
                                             options.logRowsFormat,
                                             QStringLiteral("the format is tsv or json, not "))},
      {.name = "notify",
       .help = "Show a desktop notification for every gift-box rocket that alerts, with an action "
               "that opens the room. At most 3 stand at once; further rockets update one summary, "
               "and each is withdrawn once its box can no longer be grabbed.",
       .negatable = true,
       .settingsKey = "alerts/notify",
       .setFlag = [&options](bool on) { options.notify = on; }},
      {.name = "box-times",
       .help = "Learn when each gift box really opens and disappears: log into the rocket's room "
               "for a few minutes (at most 4 rooms at once) and read the room's box message. The "
               "list, --log-rows=json and --notify use the box's own moments. On by default with "
               "--live; --no-box-times turns it off.",
       .negatable = true,
       .settingsKey = "connection/box-times",
       .setFlag = [&options](bool on) { options.boxTimes = on; }},
      {.name = "webhook",
       .valueName = "URL",
       .help = "Also send every gift-box rocket that alerts to URL, as it arrives: "
               "ntfy://[TOKEN@]HOST/TOPIC, bark://KEY@HOST, serverchan://SENDKEY or "
               "telegram://BOTTOKEN@CHATID push it to a phone; "
               "onebot://HOST:PORT/GROUP[?access_token=TOKEN] (a QQ group through a OneBot "
               "bot), wecom://KEY, dingtalk://TOKEN[?secret=SECRET] or "
               "feishu://HOOK[?secret=SECRET] post it to a chat group through its robot; any "
               "other https:// (or http://) address receives a POST of the row as JSON. Failed "
               "sends are retried until the box closes. May be given several times.",
       .value = OptionValue::Required,
       .repeatable = true,
       .settingsKey = "push/webhook",
       .setValue = [&options](const QString& text) -> Complaint {
         const std::string url = text.toStdString();
         const std::optional<push::Receiver> receiver = push::ParseReceiver(url);
         // The address may hold a token: a complaint shows only what is safe to show.
         if (!receiver) {
           return QStringLiteral(
                      "not an https://, http://, ntfy://, bark://, serverchan://, telegram://, "
                      "onebot://, wecom://, dingtalk:// or feishu:// address: ") +
                  QString::fromStdString(push::ShownAddress(url));
         }
         const bool known =
             std::any_of(options.webhooks.begin(), options.webhooks.end(),
                         [&url](const push::Receiver& given) { return given.url == url; });
         if (!known) options.webhooks.push_back(*receiver);
         return std::nullopt;
       }},
      {.name = "mqtt",
       .valueName = "URL",
       .help = "Also publish every gift-box rocket that alerts, as JSON with QoS 1, to the MQTT "
               "broker at mqtt://[USER:PASSWORD@]HOST[:PORT]/TOPIC (mqtts:// for TLS); "
               "TOPIC/watchers/ID holds \"online\" while Kestrova runs, else \"offline\" however "
               "it ended (retained, its last will); TOPIC/status too, but only a clean end sets it "
               "\"offline\".",
       .value = OptionValue::Required,
       .settingsKey = "push/mqtt",
       .setValue = [&options](const QString& text) -> Complaint {
         const std::string url = text.toStdString();
         std::optional<push::BrokerAddress> broker = push::ParseBrokerAddress(url);
         if (!broker) {
           return QStringLiteral("not mqtt://[USER:PASSWORD@]HOST[:PORT]/TOPIC or mqtts://: ") +
                  QString::fromStdString(push::ShownAddress(url));
         }
         options.mqtt = std::move(broker);
         return std::nullopt;
       }},
  };
}

// Rows served to other machines, or taken from another Kestrova.
std::vector<OptionEntry> HubOptions(Options& options) {
  return {
      {.name = "serve",
       .valueName = "[ADDRESS:]PORT",
       .help = "Serve every gift-box rocket that alerts to other machines, as it arrives: a page "
               "for a phone at /, an event stream at /events (for browsers and for --hub) and the "
               "recent rows at /rows.json. On loopback unless an ADDRESS is given (0.0.0.0 for "
               "every interface), which then needs --serve-token. PORT 0 takes any free port; the "
               "address is said once listening.",
       .value = OptionValue::Required,
       .settingsKey = "hub/serve",
       .setValue = [&options](const QString& text) -> Complaint {
         QString why;
         const std::optional<hub::ServeAddress> where = hub::ParseServeAddress(text, &why);
         if (!where) return why;
         options.serve = where;
         return std::nullopt;
       }},
      {.name = "serve-token",
       .valueName = "TOKEN",
       .help = "Answer --serve's requests only when they carry TOKEN (at least 16 visible "
               "characters), as \"Authorization: Bearer TOKEN\" or ?token=TOKEN; open the page "
               "as http://ADDRESS:PORT/?token=TOKEN.",
       .value = OptionValue::Required,
       .settingsKey = "hub/serve-token",
       .setValue = [&options](const QString& text) -> Complaint {
         if (std::optional<QString> why = hub::TokenComplaint(text)) return why;
         options.serveToken = text;
         return std::nullopt;
       }},
      {.name = "hub",
       .valueName = "URL",
       .help = "Take the rows from another Kestrova started with --serve, at http://HOST:PORT, "
               "or from the Kestrova watchers that publish with --mqtt to "
               "mqtt://[USER:PASSWORD@]HOST[:PORT]/TOPIC (mqtts:// for TLS), instead of from the "
               "platform: no room, no configuration, no connection of its own to the barrage "
               "server. The start button starts and stops following; a lost stream is opened "
               "again, and nothing in between is lost or listed twice. A broker keeps what comes "
               "while this follower is away (a persistent session, see --mqtt-id), lists each "
               "rocket once whichever watcher sent it, and the status counts the watchers online.",
       .value = OptionValue::Required,
       .settingsKey = "hub/hub",
       .yieldsTo = {"barrage-server", "live"},
       .setValue = [&options](const QString& text) -> Complaint {
         if (text.startsWith(QLatin1String("mqtt://")) ||
             text.startsWith(QLatin1String("mqtts://"))) {
           const std::string url = text.toStdString();
           std::optional<push::BrokerAddress> broker = push::ParseBrokerAddress(url);
           if (!broker) {
             return QStringLiteral("not mqtt://[USER:PASSWORD@]HOST[:PORT]/TOPIC or mqtts://: ") +
                    QString::fromStdString(push::ShownAddress(url));
           }
           options.hubUrl.reset();
           options.hubBroker = std::move(broker);
           return std::nullopt;
         }
         QString why;
         std::optional<QUrl> url = hub::ParseHubUrl(text, &why);
         if (!url) return why;
         options.hubBroker.reset();
         options.hubUrl = std::move(url);
         return std::nullopt;
       }},
      {.name = "mqtt-id",
       .valueName = "ID",
       .help = "The name this Kestrova goes by on an MQTT broker (1 to 64 letters, digits, '.', "
               "'_' or '-'): with --mqtt, its own retained status TOPIC/watchers/ID; with --hub "
               "mqtt://, the client id of its persistent session. Each watcher and each follower "
               "needs its own; the default, derived from the computer's name, the user and the "
               "address, differs between computers and users and stays the same run after run.",
       .value = OptionValue::Required,
       .setValue = [&options](const QString& text) -> Complaint {
         static const QRegularExpression kId(QStringLiteral("^[A-Za-z0-9._-]{1,64}$"));
         if (!kId.match(text).hasMatch()) {
           return QStringLiteral("not 1 to 64 letters, digits, '.', '_' or '-': ") + text;
         }
         options.mqttId = text;
         return std::nullopt;
       }},
      {.name = "hub-token",
       .valueName = "TOKEN",
       .help = "The token the hub of --hub asks for (its --serve-token).",
       .value = OptionValue::Required,
       .settingsKey = "hub/hub-token",
       .yieldsTo = {"barrage-server", "live"},
       .setValue = [&options](const QString& text) -> Complaint {
         if (std::optional<QString> why = hub::TokenComplaint(text)) return why;
         options.hubToken = text;
         return std::nullopt;
       }},
  };
}

// Which rows alert, and how loudly.
std::vector<OptionEntry> AlertOptions(Options& options) {
  return {
      {.name = "min-value",
       .valueName = "N",
       .help = "Alert only for gifts worth N 鱼翅 or more (飞机 100, 火箭 500, 超级火箭 2000, "
               "宇宙飞船 5000). A gift of unknown worth still alerts. Rows that do not alert are "
               "listed in grey and kept, without sound, page, notification or push.",
       .value = OptionValue::Required,
       .settingsKey = "filters/min-value",
       .setValue = [&options](const QString& text) -> Complaint {
         bool ok = false;
         const qlonglong value = text.toLongLong(&ok);
         if (!ok || value < 0 || value > 1'000'000'000) {
           return QStringLiteral("not a whole number of 鱼翅 from 0 to 1000000000: ") + text;
         }
         options.alertFilter.minValue = value;
         return std::nullopt;
       }},
      {.name = "gifts",
       .valueName = "NAME[,NAME...]",
       .help = "Alert only for these gifts: a kind (飞机, 火箭, 超级火箭, 宇宙飞船) stands for all "
               "its gifts, custom-named ones included; any other name for the gifts of exactly "
               "that name.",
       .value = OptionValue::Required,
       .settingsKey = "filters/gifts",
       .setValue =
           [&options](const QString& text) {
             return ListOf(text, options.alertFilter.gifts, "", {});
           }},
      {.name = "categories",
       .valueName = "ID[,ID...]",
       .help = "Alert only for rockets in rooms of these categories (the broadcast's cl2); a "
               "broadcast that names no category still alerts.",
       .value = OptionValue::Required,
       .settingsKey = "filters/categories",
       .setValue =
           [&options](const QString& text) {
             return ListOf(text, options.alertFilter.categories, "not a category number: ",
                           [](const QString& id) { return Digits(id, 9); });
           }},
      {.name = "rooms",
       .valueName = "ROOM[,ROOM...]",
       .help = "Alert only for rockets into these rooms.",
       .value = OptionValue::Required,
       .settingsKey = "filters/rooms",
       .setValue = RoomList(options.alertFilter.rooms)},
      {.name = "ignore-rooms",
       .valueName = "ROOM[,ROOM...]",
       .help = "Never alert for rockets into these rooms, also when --rooms names them.",
       .value = OptionValue::Required,
       .settingsKey = "filters/ignore-rooms",
       .setValue = RoomList(options.alertFilter.ignoredRooms)},
      {.name = "quiet",
       .valueName = "HH:MM-HH:MM[,...]",
       .help = "Quiet hours in the computer's local time (23:00-08:00 runs over midnight): no "
               "sound, no page and no desktop notification inside them. Rows are still listed "
               "and kept, and --webhook and --mqtt still send them.",
       .value = OptionValue::Required,
       .settingsKey = "alerts/quiet",
       .setValue = [&options](const QString& text) -> Complaint {
         std::string why;
         std::optional<alerts::QuietHours> quiet =
             alerts::QuietHours::Parse(text.toStdString(), &why);
         if (!quiet) return QString::fromStdString(why);
         options.quiet = std::move(*quiet);
         return std::nullopt;
       }},
      {.name = "open-limit",
       .help = "Open at most one room page every 15 seconds, and a room at most once while its box "
               "can be grabbed; the rockets held back are counted beside the status (and "
               "notified with --notify).",
       .negatable = true,
       .settingsKey = "alerts/open-limit",
       .setFlag = [&options](bool on) { options.openLimit = on; }},
      {.name = "open-at",
       .valueName = "WHEN",
       .help = "When the auto-open opens a room's page: \"arrival\", as the rocket is listed (the "
               "default), or \"box\", --open-lead seconds before its gift box opens, with a cue "
               "of its own when the sound is on. The box's opening comes with --box-times (on "
               "with --live) or from a hub; a rocket whose box does not tell it within 30 s opens "
               "as on arrival.",
       .value = OptionValue::Required,
       .settingsKey = "alerts/open-at",
       .setValue =
           OneOf<alerts::OpenAt>({{QStringLiteral("arrival"), alerts::OpenAt::Arrival},
                                  {QStringLiteral("box"), alerts::OpenAt::Box}},
                                 options.openAt, QStringLiteral("WHEN is arrival or box, not "))},
      {.name = "open-lead",
       .valueName = "SECONDS",
       .help = "With --open-at box: open the page (and play the cue) this many seconds before the "
               "box opens, 0 to 120 (default 10).",
       .value = OptionValue::Required,
       .settingsKey = "alerts/open-lead",
       .setValue = IntIn(0, 120, options.openLeadSeconds)},
      {.name = "gift-values",
       .valueName = "ENTRIES",
       .help = "Change or add gift kinds for --min-value and --gifts: \"NAME VALUE ENDING "
               "[GIFT_ID...]\" entries separated by \";\", for example \"火箭 520 火箭 196 "
               "1374\" (ENDING: a gift of an unlisted id whose name ends so is of this kind; \"-\" "
               "for none).",
       .value = OptionValue::Required,
       .settingsKey = "filters/gift-values",
       .setValue = [&options](const QString& text) -> Complaint {
         std::string why;
         std::optional<alerts::GiftValues> values =
             alerts::CarriedGiftValuesWith(text.toStdString(), &why);
         if (!values) return QString::fromStdString(why);
         options.giftValues = std::move(*values);
         return std::nullopt;
       }},
  };
}

// The history of every row.
std::vector<OptionEntry> HistoryOptions(Options& options) {
  return {
      {.name = "history",
       .valueName = "FILE",
       .help = "Keep every row in this SQLite FILE instead of "
               "$XDG_DATA_HOME/kestrova/history.sqlite (~/.local/share/kestrova/history.sqlite).",
       .value = OptionValue::Required,
       .settingsKey = "history/file",
       .yieldsTo = {"no-history"},
       .setValue = NonEmpty(options.historyFile)},
      {.name = "no-history",
       .help = "Keep no history of the rows.",
       .settingsKey = "history/off",
       .yieldsTo = {"history"},
       .setFlag = [&options](bool) { options.historyFile.clear(); }},
      {.name = "history-days",
       .valueName = "N",
       .help = "Remove rows from the history once they are N days old (1 to 36500, default 90).",
       .value = OptionValue::Required,
       .settingsKey = "history/days",
       .setValue = IntIn(1, 36500, options.historyDays)},
      {.name = "recent",
       .help = "At start, list again the rows of the last ten minutes from the history (and older "
               "ones whose box is still open); they never sound, open or notify. Off by default: "
               "each run starts with an empty list.",
       .negatable = true,
       .settingsKey = "history/recent",
       .setFlag = [&options](bool on) { options.recentRows = on; }},
  };
}

// How the run goes: with or without a window, and the automation.
std::vector<OptionEntry> RunOptions(Options& options) {
  return {
      {.name = "headless",
       .help = "Run without a window (no display needed): start monitoring as soon as the "
               "configuration allows, write the rows to standard output (as --log-rows) and each "
               "status change to standard error. Ends on SIGINT or SIGTERM.",
       .setFlag = [&options](bool on) { options.headless = on; }},
      {.name = "verbose",
       .help = "Print each connection event and configuration outcome to standard error, with "
               "the time, and every stall of the window of 50 ms or more.",
       .setFlag = [&options](bool on) { options.verbose = on; }},
      {.name = "start",
       .help = "Press the start button once, as soon as the configuration has enabled it.",
       .negatable = true,
       .settingsKey = "connection/start",
       .setFlag = [&options](bool on) { options.start = on; }},
      {.name = "close-to-tray",
       .help = "Closing the window (its close button or Esc) hides it in the system tray instead "
               "of ending the program; the tray menu's quit ends it. Only where the desktop has a "
               "system tray.",
       .negatable = true,
       .settingsKey = kCloseToTrayKey,
       .setFlag = [&options](bool on) { options.closeToTray = on; }},
      {.name = "remember-checks",
       .help = "The two check boxes (sound, auto-open) start as they were last left. Off by "
               "default: each run starts with the sound ticked and the auto-open not, and a change "
               "lasts for the run.",
       .negatable = true,
       .settingsKey = kRememberChecksKey,
       .setFlag = [&options](bool on) { options.rememberChecks = on; }},
      {.name = "screenshot",
       .valueName = "FILE",
       .help = "Save a picture of the window to FILE just before it closes.",
       .value = OptionValue::Required,
       .setValue = NonEmpty(options.screenshotFile)},
      {.name = "quit-after",
       .valueName = "SECONDS",
       .help = "Close the window normally after SECONDS (fractions allowed).",
       .value = OptionValue::Required,
       .setValue = [&options](const QString& text) -> Complaint {
         bool ok = false;
         const double seconds = text.toDouble(&ok);
         if (!ok || seconds < 0 || seconds > 7 * 24 * 3600.0) {
           return QStringLiteral("not a number of seconds: ") + text;
         }
         options.quitAfterSeconds = seconds;
         return std::nullopt;
       }},
  };
}

// The rules that span the connection's options.
std::vector<OptionRule> ConnectionRules(Options& options, FileChecks files) {
  return {
      {.after = "live",
       .judge = [](const GivenOptions& given) -> Complaint {
         if (given.Has("barrage-server") && given.Has("live")) {
           return QStringLiteral("--barrage-server and --live: choose one");
         }
         return std::nullopt;
       }},
      {.after = "links",
       .judge = [&options, files](const GivenOptions& given) -> Complaint {
         if (!given.Has("barrage-ca")) return std::nullopt;
         if (std::none_of(options.barrageServers.begin(), options.barrageServers.end(),
                          [](const transport::BarrageEndpoint& endpoint) {
                            return endpoint.kind == transport::Transport::SecureWebSocket;
                          })) {
           return QStringLiteral("--barrage-ca: only a wss:// barrage server uses certificates");
         }
         // Read here as the client will read it, so that a wrong file is refused at start
         // instead of failing every connection later.
         if (files == FileChecks::Now &&
             QSslCertificate::fromPath(options.barrageCaFile, QSsl::Pem,
                                       QSslCertificate::PatternSyntax::FixedString)
                 .isEmpty()) {
           return QStringLiteral("--barrage-ca: no PEM certificate in ") + options.barrageCaFile;
         }
         return std::nullopt;
       }},
      {.after = "config-url",
       .judge = [](const GivenOptions& given) -> Complaint {
         if (given.Has("room") && given.Has("config-url")) {
           return QStringLiteral("--room and --config-url: choose one");
         }
         return std::nullopt;
       }},
  };
}

// A token is for a hub's stream; a broker takes its password in the address.
Complaint HubTokenRule(const Options& options, const GivenOptions& given) {
  if (!given.Has("hub-token") || options.hubUrl) return std::nullopt;
  if (options.hubBroker) {
    return QStringLiteral("--hub-token: a broker's password goes in its address");
  }
  return QStringLiteral("--hub-token: only with --hub");
}

// The rules that span the run's other options.
std::vector<OptionRule> RunRules(Options& options) {
  return {
      {.after = "headless",
       .judge = [&options](const GivenOptions& given) -> Complaint {
         if (!options.headless) return std::nullopt;
         options.start = true;
         options.logRows = true;
         if (given.Has("screenshot")) {
           return QStringLiteral("--screenshot: there is no window with --headless");
         }
         return std::nullopt;
       }},
      {.after = "serve-token",
       .judge = [&options](const GivenOptions& given) -> Complaint {
         if (given.Has("serve-token") && !options.serve) {
           return QStringLiteral("--serve-token: only with --serve");
         }
         if (options.serve && options.serveToken.isEmpty() && !hub::IsLoopback(*options.serve)) {
           return QStringLiteral(
                      "--serve %1: any address but loopback lets other machines in, so it "
                      "needs --serve-token")
               .arg(options.serve->address.toString());
         }
         return std::nullopt;
       }},
      {.after = "hub-token",
       .judge = [&options](const GivenOptions& given) { return HubTokenRule(options, given); }},
      {.after = "no-history",
       .judge = [&options](const GivenOptions& given) -> Complaint {
         if (given.Has("history") && given.Has("no-history")) {
           return QStringLiteral("--history and --no-history: choose one");
         }
         // Kept by default, where the desktop keeps a user's data.
         if (!given.Has("history") && !given.Has("no-history")) {
           options.historyFile =
               QFile::decodeName(QByteArray::fromStdString(history::DefaultHistoryFile()));
         }
         return std::nullopt;
       }},
      {.judge = [&options](const GivenOptions& given) -> Complaint {
        // The platform drops connections now and then; a second one bridges the reconnect.
        if (given.Has("live") && !given.Has("links")) options.links = 2;
        // Today's platform opens a box minutes after its rocket; the described +120 s would
        // give up on boxes that have not opened yet.
        if (given.Has("live") && !given.Has("box-times")) options.boxTimes = true;
        return std::nullopt;
      }},
  };
}

}  // namespace

CommandLine ProgramCommandLine(Options& options, FileChecks files) {
  CommandLine line;
  line.program = "kestrova";
  line.description =
      "Kestrova watches the Douyu barrage server for rocket broadcasts that carry a gift box and "
      "lists each one at once.\nWithout options it uses the built-in barrage server and "
      "configuration URL.";
  line.postscript =
      "\nkestrova history [--since DATE] [--format FORMAT] [--stats] ... writes the kept rows to "
      "standard output (kestrova history --help).\nQt's own options (-platform NAME, -style NAME, "
      "...) are "
      "accepted too.\n";
  line.version = QStringLiteral("kestrova " KESTROVA_VERSION "\n");

  // In the order --help lists them.
  line.options = {
      {.name = "help",
       .shortName = "h",
       .help = "Show this help and exit.",
       .answers = CommandLineStatus::Help},
      {.name = "version",
       .shortName = "v",
       .help = "Show the version and exit.",
       .answers = CommandLineStatus::Version},
  };
  for (auto group :
       {ConnectionOptions, OutputOptions, HubOptions, AlertOptions, HistoryOptions, RunOptions}) {
    std::vector<OptionEntry> entries = group(options);
    std::move(entries.begin(), entries.end(), std::back_inserter(line.options));
  }

  // What spans options. Each rule is judged as the walk through the table passes the option it
  // is placed after, which fixes which of several mistakes is reported: a pair that must not meet
  // is refused before the later option's value is looked at, and the certificate file is judged
  // once the barrage server and the links are settled.
  line.rules = ConnectionRules(options, files);
  std::vector<OptionRule> more = RunRules(options);
  std::move(more.begin(), more.end(), std::back_inserter(line.rules));
  return line;
}

ParsedOptions ParseOptions(const QStringList& arguments, FileChecks files,
                           const StoredValues& stored) {
  const auto parse = [&arguments, files](const StoredValues& kept) {
    ParsedOptions result;
    result.options = DefaultOptions();
    const CommandLineResult parsed =
        ParseCommandLine(ProgramCommandLine(result.options, files), arguments, kept);
    result.status = parsed.status;
    result.message = parsed.message;
    result.refused = parsed.refused;
    return result;
  };
  ParsedOptions result = parse(stored);
  if (result.status != ParsedOptions::Status::Error || stored.isEmpty()) return result;
  // A kept value that breaks a rule (serve=0.0.0.0:8686 kept without a token) is set aside
  // alone, with the rule it broke, and the others are kept: the first whose leaving lets the run
  // go on.
  for (auto key = stored.constBegin(); key != stored.constEnd(); ++key) {
    StoredValues without = stored;
    without.remove(key.key());
    ParsedOptions attempt = parse(without);
    if (attempt.status == ParsedOptions::Status::Error) continue;
    attempt.refused.insert(attempt.refused.begin(), StoredRefusal{key.key(), result.message});
    return attempt;
  }
  // Kept values that no single one can free (a file edited by hand into several knots) are set
  // aside as a whole; the command line alone decides whether the run can go on, and with what.
  ParsedOptions bare = parse({});
  if (bare.status == ParsedOptions::Status::Run) bare.storedSetAside = result.message;
  return bare;
}

std::string BrokerName(const Options& options, const push::BrokerAddress& broker,
                       const std::string& role) {
  if (!options.mqttId.isEmpty()) return options.mqttId.toStdString();
  const QString user = qEnvironmentVariable("USER", qEnvironmentVariable("LOGNAME"));
  return push::StableName(
      "kestrova-" + role.substr(0, 1) + "-",
      {role, QSysInfo::machineHostName().toStdString(), user.toStdString(),
       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString(),
       broker.host, std::to_string(broker.port), broker.user, broker.topic});
}

}  // namespace kestrova::app
