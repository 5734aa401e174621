#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "config/http_request.h"
#include "ports/ports.h"
#include "ports/program_state.h"
#include "ports/types.h"

// The configuration gate: the room to watch and the newest version come from a configuration,
// downloaded and checked here; only a configuration that names this program's version stores the
// room number and enables 按钮1. A configuration given on the command line (--room) is taken as
// accepted at once, with no download.
//
// Every failure is shown on status pane 1 with its reason and the time of the next try, and the
// gate tries again by itself with a growing wait until a configuration is accepted. Only an
// update offer is final. The download never blocks the window: it runs behind the
// ConfigDownloader port, whose adapter (a thread of its own) answers on the GUI thread.
namespace kestrova::config {

// What one download brought.
struct DownloadResult {
  ByteBuffer body;  // what arrived, possibly cut short
  NetworkFailure failure = NetworkFailure::None;
  int httpStatus = 0;     // 0 when no response arrived
  bool tooLarge = false;  // the body grew beyond the limit and was dropped
};

// Why a configuration could not be used; each has its own words on status pane 1.
enum class ConfigFailure {
  Refused,
  NoSuchHost,
  TimedOut,
  TooManyRedirects,
  TooLarge,
  NetworkError,
  HttpStatus,     // no usable body, and the server answered with a status outside 2xx
  EmptyBody,      // a 2xx answer without a body
  TagMismatch,    // the text is not a configuration enciphered with our key
  NoVersion,      // deciphered, but fewer than two pieces
  RoomNotDigits,  // the room is not decimal digits
};

// The gate's judgement of one download, pure: the body decides first (a usable body is
// accepted whatever the HTTP status), and only an unusable one is blamed on the transfer.
struct ConfigJudgement {
  enum class Kind { Accepted, OtherVersion, Unusable };
  Kind kind = Kind::Unusable;
  AnsiText room;                                       // for Accepted
  ConfigFailure failure = ConfigFailure::TagMismatch;  // for Unusable
  int httpStatus = 0;                                  // for HttpStatus
};

// `key` and `ownVersion` are the texts of the hidden 编辑框1 and 编辑框2.
ConfigJudgement JudgeConfiguration(const DownloadResult& result, const AnsiText& key,
                                   const AnsiText& ownVersion);

// The wait before the try after `failures` failed ones (1 for the first): 5 s, 10 s, 20 s, …,
// at most 120 s.
std::chrono::seconds ConfigRetryWait(int failures);

// The failure in plain English, for --verbose: "connection refused".
std::string ConfigFailureName(const ConfigJudgement& judgement);

// Status pane 1 for a failure, in code page 936: "配置下载失败（连接被拒绝），10 秒后重试".
AnsiText ConfigFailureStatus(const ConfigJudgement& judgement, std::chrono::seconds wait);

// Starts configuration downloads for the gate. GUI thread only.
class ConfigDownloader {
 public:
  using Done = std::function<void(DownloadResult result)>;
  virtual ~ConfigDownloader() = default;
  // Starts one download of `url`, replacing any running one. `done` runs later on the GUI
  // thread, once, unless Cancel() or another Start() came first.
  virtual void Start(const AnsiText& url, Done done) = 0;
  // Ends a running download without a call of its `done`; harmless when none runs.
  virtual void Cancel() = 0;
};

enum class GateOutcome {
  Ready,          // room number stored, "初始化成功" shown, 按钮1 enabled
  UpdateOffered,  // the update message was shown; final, 按钮1 stays disabled
  Retrying,       // the failure is shown and the next try is waiting on the retry timer
};

// Told once a room has been accepted, after it is stored and 按钮1 enabled: the room's number
// (the platform's gateway can be asked for its servers from then on).
using RoomAccepted = std::function<void(const AnsiText& room)>;

// Holds references to the window, the state, the downloader and the retry timer, which must
// outlive it; it takes over the timer's tick. `accepted` may be empty. GUI thread only.
class ConfigGate {
 public:
  ConfigGate(ports::Window& window, ProgramState& state, ConfigDownloader& downloader,
             ports::Timer& retryTimer, ports::Trace trace = {}, RoomAccepted accepted = {});
  ~ConfigGate();
  ConfigGate(const ConfigGate&) = delete;
  ConfigGate& operator=(const ConfigGate&) = delete;
  ConfigGate(ConfigGate&&) = delete;
  ConfigGate& operator=(ConfigGate&&) = delete;

  // Shows the downloading text and starts the download; tries again after each failure.
  void Begin(AnsiText configUrl);
  // Takes `room` as the room of an accepted configuration of the program's own version: the
  // room is stored, "初始化成功" shown, 按钮1 enabled and the owner told at once. Nothing is
  // downloaded.
  void AcceptGiven(const AnsiText& room);
  // For the window's destruction: no download and no wait go on, and nothing is shown any more.
  void Stop();

  // The decision of the latest download; absent while the first one runs.
  std::optional<GateOutcome> Outcome() const { return m_outcome; }
  // Downloads finished so far.
  int Attempts() const { return m_attempts; }

 private:
  void StartDownload();
  void OnDownloaded(const DownloadResult& result);
  void Accept(const AnsiText& room);
  void OnRetryTick();
  void Say(const std::string& what) const;

  ports::Window& m_window;
  ProgramState& m_state;
  ConfigDownloader& m_downloader;
  ports::Timer& m_retryTimer;
  ports::Trace m_trace;
  RoomAccepted m_accepted;
  AnsiText m_configUrl;
  std::optional<GateOutcome> m_outcome;
  int m_attempts = 0;
  int m_failures = 0;
  bool m_stopped = false;
};

// One configuration download on a thread of its own, started by the constructor.
// `finished` runs on that thread, at most once, with what the download brought; it is not
// called for a download whose cancel was seen before the request ended. Destroying the object
// cancels a running request and waits for the thread (and for a `finished` already running),
// which takes a moment only: curl is woken at once.
class ConfigDownload {
 public:
  using Finished = std::function<void(DownloadResult result)>;

  ConfigDownload(AnsiText url, FetchOptions options, Finished finished);
  ~ConfigDownload() = default;  // std::jthread requests stop and joins
  ConfigDownload(const ConfigDownload&) = delete;
  ConfigDownload& operator=(const ConfigDownload&) = delete;
  ConfigDownload(ConfigDownload&&) = delete;
  ConfigDownload& operator=(ConfigDownload&&) = delete;

  // Any thread. The request ends promptly and `finished` is not called.
  void Cancel() { m_thread.request_stop(); }

 private:
  std::jthread m_thread;
};

// The configuration request the gate makes (a GET with every optional parameter omitted),
// synchronously on the caller's thread.
DownloadResult DownloadConfiguration(const AnsiText& url, const FetchOptions& options);

}  // namespace kestrova::config
