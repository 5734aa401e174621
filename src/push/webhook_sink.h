#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "push/receiver.h"
#include "push/reporter.h"
#include "push/retry_waits.h"
#include "rows/output_ports.h"
#include "rows/row_queue.h"
#include "rows/row_sink.h"

// --webhook: each alerting row POSTed to a receiver, a phone push service or any HTTP endpoint.
namespace kestrova::push {

// Waits and limits the program never changes; tests shorten the waits and point the requests at
// a local receiver. Not options.
struct WebhookTuning {
  // The first wait after a failed attempt; each later one doubles, up to the longest. A box can
  // be grabbed for about two minutes, so the waits stay short: every second a push waits after
  // the receiver is back is a second of the user's two minutes.
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds longestRetry{8000};
  // Each wait is drawn up to this share shorter or longer.
  double jitter = 0.2;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds requestTimeout{20000};
  // Once the receiver's status has come, the rest of its answer is read for this long at most,
  // and kAnswerBytes of it. For most receivers the rest only keeps the connection fit for the
  // next request, and a 2xx is delivery however its body goes on; a group bot's body is its
  // verdict (Answer).
  std::chrono::milliseconds answerWait{2000};
  // What waits for the receiver while it is away; when it is full, the
  // oldest waiting rows make room (rows::WhenFull::DropOldest).
  rows::QueueBound queueBound = rows::kPushQueueBound;
  // A PEM file of the CAs to trust instead of the system's. Certificates are verified either way.
  std::string caFile;
  // Where a push service's requests go instead of its own origin ("http://127.0.0.1:PORT").
  std::string originOverride;
  // The least time between two posts of the note (Reporter).
  std::chrono::milliseconds noteInterval = Reporter::kNoteInterval;
};

// How a receiver's answer is judged, by its status line. A 2xx is delivered; 408, 425, 429 and
// any 5xx (or no answer at all) are tried again; any other answer is a refusal that no retry will
// change (a wrong token, an unknown topic, a redirect), and the row is given up at once.
//
// A group bot (AnswerInBody) says in its body what became of a 2xx: the service's error (a wrong
// signature, a bot not in the group) is tried again like a 5xx, with the service's words; an
// answer whose body does not end within its bound, or says nothing the service would, is
// Unknown: the bot took the request and may well have posted it, so it is not sent again (a bot
// whose answers never end would otherwise post the row to the group at every retry) and the
// user is told.
enum class Answer { Delivered, TryAgain, Refused, Unknown };
Answer JudgeAnswer(long httpStatus);

// The most of an answer's body that is read; the rest is not waited for (as answerWait).
inline constexpr std::size_t kAnswerBytes = std::size_t{64} * 1024;

// How long a 429 or 503 answer's Retry-After header asks the sender to wait, from `now`: a
// number of seconds, or an HTTP date. Nothing when the value is neither; a date gone by is no
// wait at all, and anything past a day is read as a day.
std::optional<std::chrono::seconds> RetryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point now);

// One attempt's outcome.
struct AttemptResult {
  Answer answer = Answer::TryAgain;
  // What happened, in curl's words ("Couldn't connect to server") or "HTTP 500", for the trace;
  // `problem` says it for the note.
  std::string cause;
  std::string problem;
  // The wait the receiver asked for (RetryAfter), when it asked.
  std::optional<std::chrono::seconds> retryAfter;
};

// One receiver. OnRow only copies an alerting row into the receiver's queue; a worker thread of
// its own POSTs the rows in order, each until the receiver takes it or the row's box can no
// longer be grabbed (rows::GrabEnds), waiting 1, 2, 4, 8, 8 … s (±20 %) between failed
// attempts, or longer when a 429 or 503 says Retry-After: no row is tried before that moment,
// and a row whose box closes first is given up when it closes. A row given up, refused or
// pushed out of a full queue is counted and said: a note under its own topic and a --verbose
// line. A slow or dead receiver costs nothing but its own queue. HTTP and HTTPS through libcurl,
// certificates verified; nothing written anywhere shows the receiver's secrets.
//
// OnRow and OnRowUpdated are called on the GUI thread. The ports must outlive the sink; the
// destructor stops the worker, abandoning a request in flight at once, and drops what is
// queued.
class WebhookSink final : public rows::RowSink {
 public:
  WebhookSink(Receiver receiver, rows::OutputPorts ports, WebhookTuning tuning = {});
  ~WebhookSink();
  WebhookSink(const WebhookSink&) = delete;
  WebhookSink& operator=(const WebhookSink&) = delete;
  WebhookSink(WebhookSink&&) = delete;
  WebhookSink& operator=(WebhookSink&&) = delete;

  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;

  // What became of the rows so far. Any thread.
  struct Counts {
    std::uint64_t delivered = 0;
    std::uint64_t expired = 0;  // given up: the box closed before the receiver took the row
    std::uint64_t refused = 0;
    std::uint64_t overflowed = 0;   // pushed out of a full queue
    std::uint64_t unconfirmed = 0;  // sent, but the bot's verdict could not be read
  };
  Counts Tally() const;

 private:
  void Run();
  // Worker thread, m_mutex held. Whether the front row is due: it may be tried now, or its box
  // has closed; else waits until one of those or a held note is due, or something changes, and
  // says no.
  bool Due(std::unique_lock<std::mutex>& lock);
  // Worker thread, m_mutex held: the front row after an attempt.
  void Settle(const AttemptResult& result, const std::string& id);
  // Worker thread, m_mutex held: counts and says a row whose attempt was final.
  void Count(const AttemptResult& result, const std::string& id);
  // The note's text for the present state, UTF-8; empty when there is nothing to say.
  std::string NoteText() const;

  const Receiver m_receiver;
  const rows::OutputPorts m_ports;
  const WebhookTuning m_tuning;
  Reporter m_reporter;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  rows::RowQueue m_queue;
  rows::OverflowPacer m_overflowPacer;
  Counts m_counts;
  // Why the last attempt failed while the receiver keeps failing; empty once it takes rows.
  std::string m_problem;
  std::string m_lastDropReason;
  std::string m_lastUnknown;  // why the last unconfirmed row's verdict is not known
  // The worker's own: the waits between failed attempts, when the next may start, and how many
  // the front row has had.
  ports::ReconnectBackoff m_backoff;
  std::chrono::steady_clock::time_point m_retryAt{};
  int m_attempts = 0;
  std::atomic<bool> m_stop{false};
  // The worker's transfers run in this handle, whose wait the destructor can end (curl's multi
  // interface; libcurl's CURLM).
  void* m_transfers = nullptr;
  std::thread m_worker;
};

}  // namespace kestrova::push
