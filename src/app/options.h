#pragma once

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "alerts/alert_filter.h"
#include "alerts/alert_sinks.h"
#include "alerts/gift_values.h"
#include "alerts/quiet_hours.h"
#include "app/option_table.h"
#include "app/timings.h"  // what the monitor takes beside the options
#include "hub/hub_address.h"
#include "ports/types.h"
#include "push/receiver.h"
#include "rows/row_log.h"
#include "transport/barrage_endpoint.h"

// What the command line may change. Without options the program behaves exactly as it always
// did: the described barrage server and configuration URL, nothing logged, nothing pressed.
namespace kestrova::app {

struct Options {
  // BarrageServerHost, port 8601; or the addresses of --barrage-server by kind, or --live's two
  // kinds.
  transport::BarrageServers barrageServers;
  // How the links talk: as described to the built-in server, or as today's servers need it
  // (the join after loginres) to whatever --barrage-server or --live names.
  barrage::Dialect dialect = barrage::Dialect::Described;
  // --live with --verbose: ask the platform's gateway what it names for the room, and say it.
  // Its answer is never connected to: it names the page's control channel, not a barrage server.
  bool probeLiveGateway = false;
  // A PEM file of CA certificates trusted, beside the system's, for a wss:// barrage server.
  QString barrageCaFile;
  // Redundant connections to the barrage servers, 1 to 4, spread over their kinds: each rocket
  // is still listed once. One without options, as described; two with --live, one of each kind.
  int links = 1;
  // --open-at box: the auto-open, and a cue of its own, wait for the box's own opening and act
  // --open-lead seconds before it; a box that never tells its opening acts on arrival. (Kept
  // here, beside another four bytes, for the struct's packing.)
  alerts::OpenAt openAt = alerts::OpenAt::Arrival;
  AnsiText configUrl;  // ConfigUrl
  // The room given on the command line: the gate accepts it as a configuration of the
  // program's own version, and nothing is downloaded. 1 to 12 decimal digits.
  std::optional<AnsiText> room;
  // Every inserted row also goes to standard output at once, one line per row: eight
  // tab-separated UTF-8 cells, or with --log-rows=json one JSON object: a log for automation.
  bool logRows = false;
  rows::RowLogFormat logRowsFormat = rows::RowLogFormat::Tsv;
  // A desktop notification per gift-box row (and a reminder shortly before its box opens, once
  // the box's moments are known).
  bool notify = false;
  // Every alerting row is POSTed to each of these receivers (a phone push service or any HTTP
  // endpoint), each address once.
  std::vector<push::Receiver> webhooks;
  // Every alerting row is published to this MQTT broker.
  std::optional<push::BrokerAddress> mqtt;
  // Every alerting row, live, for other machines: an event stream, the recent rows and a page,
  // at this address (loopback unless one is given).
  std::optional<hub::ServeAddress> serve;
  // What the hub asks of every request for rows; needed for any address but loopback.
  QString serveToken;
  // The rows of the Kestrova serving at this address instead of the platform's: no room, no
  // configuration, no link of our own.
  std::optional<QUrl> hubUrl;
  // What that hub asks of us.
  QString hubToken;
  // Or the rows that Kestrova watchers publish with --mqtt to this broker's topic.
  std::optional<push::BrokerAddress> hubBroker;
  // The name on the broker (--mqtt-id): a watcher's status topic TOPIC/watchers/ID, a follower's
  // client id; empty for one derived from this computer, its user and the topic.
  QString mqttId;
  // Which rows alert (--min-value, --gifts, --categories, --rooms, --ignore-rooms): the others
  // are listed and kept but make no sound, page, notification or push.
  alerts::AlertFilterSettings alertFilter;
  // What the gifts are worth: the carried table, with --gift-values laid over it.
  alerts::GiftValues giftValues = alerts::GiftValues::Carried();
  // --quiet: no sound, page or notification in these hours of the local day.
  alerts::QuietHours quiet;
  // --open-limit: the auto-open opens at most one page every 15 s and a room once per grab window.
  bool openLimit = false;
  // The box's own moments from the rocket's room: a short-lived link per gift-box row. On by
  // default with --live.
  bool boxTimes = false;
  // The history file every row is kept in; empty for none. The command line keeps one in the
  // default place unless told otherwise (--history FILE, --no-history); DefaultOptions, the
  // described program as tests and benchmarks run it in-process, keeps none.
  QString historyFile;
  // Rows older than this many days leave the history.
  int historyDays = 90;
  // --open-lead: how long before its box opens a page opens with --open-at box.
  int openLeadSeconds = static_cast<int>(alerts::kDefaultOpenLead.count());
  // --recent: the window lists the rows of the last minutes again at start. Off, every run starts
  // from an empty list; either way those rows never alert.
  bool recentRows = false;
  // No window: the same gate, links and rows, status lines on stderr, rows on stdout. Implies
  // --start and --log-rows.
  bool headless = false;
  // Each connection event and configuration outcome on stderr, with Qt's own messages.
  bool verbose = false;
  // Press 按钮1 once, as soon as the configuration gate has enabled it.
  bool start = false;
  // The window's close button and Esc hide it in the system tray (when there is one) instead of
  // ending the run; the tray menu's quit ends it.
  bool closeToTray = false;
  // --remember-checks: the two check boxes start as they were last left. Off, they start as
  // described (the sound ticked, the auto-open not) and a change is for this run only.
  bool rememberChecks = false;
  // Saved just before the window closes, however it closes.
  QString screenshotFile;
  // Close the window normally (destroy handler and exit hook included) after this long.
  std::optional<double> quitAfterSeconds;
};

Options DefaultOptions();

// The settings key of --close-to-tray, which the settings dialog applies at once.
inline constexpr const char* kCloseToTrayKey = "window/close-to-tray";
inline constexpr const char* kRememberChecksKey = "window/remember-checks";

struct ParsedOptions {
  using Status = CommandLineStatus;
  Status status = Status::Run;
  Options options;
  // The help text for Help, the version for Version, the complaint for Error.
  QString message;
  // Kept values a setter refused; the run goes on without each.
  std::vector<StoredRefusal> refused;
  // Why the kept values were set aside as a whole (they broke rules that setting aside any one of
  // them would not mend); empty when they were not. A single kept value that breaks a rule is
  // among `refused` instead, with the rule it broke.
  QString storedSetAside;
};

// Whether ParseOptions may read files through Qt's TLS backend, which needs the application
// object: the check of the --barrage-ca file waits for it.
enum class FileChecks { Now, Later };

// The program's command line: every option once, in the order --help lists them, and the rules
// between options. The setters write into `options`, which must outlive the result. The manual
// page and the README describe the same options; a test holds them to this table.
//
// A new option is one entry in the table (options.cpp) and the field it sets in Options.
CommandLine ProgramCommandLine(Options& options, FileChecks files);

// `arguments` as QCoreApplication::arguments() gives them, the program name first; `stored`
// what the settings file keeps, under the table's settings keys. The command line wins over the
// file for one run: an option it gives replaces the kept value (every kept value of a repeatable
// one), and so does an option the kept one yields to. Kept values count as given for the rules.
ParsedOptions ParseOptions(const QStringList& arguments, FileChecks files = FileChecks::Now,
                           const StoredValues& stored = {});

// The arguments without the options Qt's application objects take for themselves (-platform
// offscreen, -style Fusion, -reverse, ...), in any of the forms Qt accepts. With these gone the
// command line can be judged before the application exists, so that --help, --version and a
// mistake need no display.
QStringList WithoutQtOptions(const QStringList& arguments);

// The name this program goes by on a broker (--mqtt-id, else derived): `role` is "watcher" for
// --mqtt's status topic, "follower" for --hub mqtt://'s client id. The derived one is the same for
// the same computer, user, configuration folder, role and address, run after run.
std::string BrokerName(const Options& options, const push::BrokerAddress& broker,
                       const std::string& role);

}  // namespace kestrova::app
