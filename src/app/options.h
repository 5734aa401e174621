#pragma once

#include <QString>
#include <QStringList>
#include <optional>

#include "barrage/barrage_link.h"
#include "ports/types.h"
#include "transport/barrage_endpoint.h"
#include "transport/client_factory.h"

// What the command line may change. Without options the program behaves exactly as it always
// did: the described barrage server and configuration URL, nothing logged, nothing pressed.
namespace kestrova::app {

struct Options {
  transport::BarrageEndpoint barrageServer;  // BarrageServerHost, port 8601
  // A PEM file of CA certificates trusted, beside the system's, for a wss:// barrage server.
  QString barrageCaFile;
  // The heartbeat period. Not on the command line: the servers expect 45 s; tests of the
  // silence watchdog shorten it.
  int keepAlivePeriodMs = barrage::kKeepAlivePeriodMs;
  // The first reconnect wait, likewise fixed in the program and shortened by tests.
  int firstRetryWaitMs = barrage::kFirstRetryWaitMs;
  // The WebSocket liveness pings, likewise.
  int pingIntervalMs = transport::kPingIntervalMs;
  int pongTimeoutMs = transport::kPongTimeoutMs;
  // Redundant connections to the barrage server, 1 to 4: each rocket is still listed once. One
  // without options, as described; two with --live.
  int links = 1;
  AnsiText configUrl;  // ConfigUrl
  // The room given on the command line: the gate accepts it as a configuration of the
  // program's own version, and nothing is downloaded. 1 to 12 decimal digits.
  std::optional<AnsiText> room;
  // Every inserted row also goes to standard output at once, one line of eight tab-separated
  // UTF-8 cells: a log for automation.
  bool logRows = false;
  // Press 按钮1 once, as soon as the configuration gate has enabled it.
  bool start = false;
  // Saved just before the window closes, however it closes.
  QString screenshotFile;
  // Close the window normally (destroy handler and exit hook included) after this long.
  std::optional<double> quitAfterSeconds;
};

Options DefaultOptions();

struct ParsedOptions {
  enum class Status { Run, Help, Error };
  Status status = Status::Run;
  Options options;
  // The help text for Help, the complaint for Error.
  QString message;
};

// `arguments` as QCoreApplication::arguments() gives them, the program name first.
ParsedOptions ParseOptions(const QStringList& arguments);

}  // namespace kestrova::app
