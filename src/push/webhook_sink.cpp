#include "push/webhook_sink.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "push/push_request.h"
#include "push/retry_waits.h"
#include "push/service_answer.h"
#include "text/code_page.h"

namespace kestrova::push {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct HeaderList {
  HeaderList() = default;
  ~HeaderList() { curl_slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  HeaderList(HeaderList&&) = delete;
  HeaderList& operator=(HeaderList&&) = delete;
  curl_slist* list = nullptr;
};

// What the receiver has said so far, as the answer comes in: the worker's transfer callbacks
// write it, on the worker's own thread.
struct Answering {
  long status = 0;  // the final status line's code; 0 until one came
  std::optional<SteadyClock::time_point> statusAt;
  std::string retryAfter;  // the header's value, as given
  std::size_t bodyBytes = 0;
  // Whether the body is kept (a group bot's verdict), and what came of it, up to kAnswerBytes.
  bool keepBody = false;
  std::string body;
};

// How a transfer ended: curl's result once it finished; `finished` false when it was cut short
// (the sink stopping, or the rest of an answer outlasting its wait).
struct TransferEnd {
  CURLcode code = CURLE_OK;
  bool finished = false;
};

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char given) {
           return std::tolower(static_cast<unsigned char>(given)) == lower;
         });
}

std::string_view Trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Each header line as it comes. A status line before the final one (a 1xx) only starts over.
std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& answering = *static_cast<Answering*>(user);
  const std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    const std::string_view rest = line.substr(std::min(line.find(' '), line.size()));
    long code = 0;
    const std::string_view digits = Trimmed(rest);
    std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (code >= 200) {
      answering.status = code;
      answering.statusAt = SteadyClock::now();
      answering.retryAfter.clear();
      answering.bodyBytes = 0;
      answering.body.clear();
    }
  } else if (answering.status != 0 && StartsWithNoCase(line, "retry-after:")) {
    answering.retryAfter = Trimmed(line.substr(12));
  }
  return size * count;
}

// The body is counted, and kept when it is the verdict; past its bound, the transfer ends (curl:
// a write error).
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& answering = *static_cast<Answering*>(user);
  answering.bodyBytes += size * count;
  if (answering.bodyBytes > kAnswerBytes) return 0;
  if (answering.keepBody) answering.body.append(data, size * count);
  return size * count;
}

// The options every request of a sink shares.
void Prepare(CURL* curl, const WebhookTuning& tuning) {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is an answer of its own: a POST is not carried over to another address.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!tuning.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, tuning.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(tuning.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(tuning.requestTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Kestrova");
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
}

// Runs the request's transfer in `transfers` until it ends, the sink stops, or the rest of an
// answer whose status has come outlasts `answerWait`.
TransferEnd Transfer(CURLM* transfers, CURL* curl, const Answering& answering,
                     std::chrono::milliseconds answerWait, const std::atomic<bool>& stop) {
  curl_multi_add_handle(transfers, curl);
  TransferEnd ended;
  while (!stop) {
    int running = 0;
    curl_multi_perform(transfers, &running);
    if (running == 0) break;
    // curl's own timers (the request's time-out) end the wait sooner when they are due.
    int waitMs = 1000;
    if (answering.statusAt) {
      const auto left = *answering.statusAt + answerWait - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) break;
      waitMs = static_cast<int>(std::min<std::int64_t>(
          waitMs, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    curl_multi_poll(transfers, nullptr, 0, waitMs, nullptr);
  }
  int queued = 0;
  while (const CURLMsg* message = curl_multi_info_read(transfers, &queued)) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): curl hands the result in a union.
    if (message->msg == CURLMSG_DONE) ended = {message->data.result, true};
  }
  // A transfer still running is abandoned here, and its connection with it.
  curl_multi_remove_handle(transfers, curl);
  return ended;
}

std::string Seconds(std::chrono::milliseconds wait) {
  const auto tenths = (wait.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// Why a 2xx's body holds no verdict: for the trace, and in the user's words for the note.
std::pair<std::string, std::string> NoVerdict(const Answering& answering, const TransferEnd& ended,
                                              std::chrono::milliseconds answerWait) {
  if (answering.bodyBytes > kAnswerBytes) {
    return {"answer longer than 64 KiB", "答复超过 64 KiB"};
  }
  if (!ended.finished) {
    const std::string wait = Seconds(answerWait);
    return {"answer did not end within " + wait, "答复未在 " + wait + " 内收完"};
  }
  if (ended.code != CURLE_OK) {
    const std::string cause = curl_easy_strerror(ended.code);
    return {"answer cut short (" + cause + ")", "答复中断（" + cause + "）"};
  }
  return {"no verdict in the answer", "答复里没有结果"};
}

// A group bot's verdict on an answer whose status line came (Answer).
void JudgeBody(AttemptResult& result, const Answering& answering, const TransferEnd& ended,
               const Receiver& receiver, std::chrono::milliseconds answerWait) {
  const bool whole = ended.finished && ended.code == CURLE_OK;
  const ServiceVerdict verdict =
      whole ? JudgeServiceAnswer(receiver, answering.body) : ServiceVerdict{};
  const bool failed = verdict.outcome == ServiceVerdict::Outcome::Failed;
  if (result.answer != Answer::Delivered) {
    // Judged by its status; the service's words, when it gave any, say why.
    if (failed) {
      result.cause += ": " + verdict.text;
      result.problem += "（" + verdict.text + "）";
    }
    return;
  }
  if (failed) {
    result.answer = Answer::TryAgain;
    result.cause = verdict.text;
    result.problem = "接收方答 " + verdict.text;
  } else if (verdict.outcome == ServiceVerdict::Outcome::Unreadable) {
    const auto [cause, problem] = NoVerdict(answering, ended, answerWait);
    result.answer = Answer::Unknown;
    result.cause += ", " + cause;
    result.problem += "，" + problem;
  }
}

AttemptResult Attempt(CURLM* transfers, CURL* curl, const Receiver& receiver,
                      const HttpRequest& request, const WebhookTuning& tuning,
                      const std::atomic<bool>& stop, std::chrono::system_clock::time_point now) {
  HeaderList headers;
  for (const std::string& header : request.headers) {
    headers.list = curl_slist_append(headers.list, header.c_str());
  }
  // No "100 Continue" round trip before the body: the receiver is waited for once, not twice.
  headers.list = curl_slist_append(headers.list, "Expect:");
  Answering answering;
  answering.keepBody = AnswerInBody(receiver.kind);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answering);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answering);
  const TransferEnd ended = Transfer(transfers, curl, answering, tuning.answerWait, stop);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  AttemptResult result;
  // The status line is the answer, whatever became of the rest: a body cut short, stalled or
  // reset after a 2xx does not make the receiver's yes a no. Except for a group bot, whose yes
  // is in the body.
  if (answering.status == 0) {
    const char* cause = ended.finished ? curl_easy_strerror(ended.code) : "stopped";
    // curl's own words for the failure, never its error buffer, which may name the address.
    result.cause = cause;
    result.problem = "无法送达（" + result.cause + "）";
    return result;
  }
  result.answer = JudgeAnswer(answering.status);
  result.cause = "HTTP " + std::to_string(answering.status);
  result.problem = "接收方答 " + result.cause;
  if ((answering.status == 429 || answering.status == 503) && !answering.retryAfter.empty()) {
    result.retryAfter = RetryAfter(answering.retryAfter, now);
    if (result.retryAfter) {
      const std::string asked = std::to_string(result.retryAfter->count());
      result.cause += ", retry after " + asked + " s";
      result.problem += "，要求 " + asked + " 秒后再试";
    }
  }
  if (answering.keepBody) JudgeBody(result, answering, ended, receiver, tuning.answerWait);
  return result;
}

// When the row's box can no longer be grabbed, in Unix seconds. A row whose moments are unknown
// is given the two minutes from its arrival.
std::int64_t BoxCloses(const rows::RocketRow& row) {
  if (const std::optional<std::int64_t> ends = rows::GrabEnds(row)) return *ends;
  return std::chrono::duration_cast<std::chrono::seconds>(row.receivedAt.time_since_epoch())
             .count() +
         rows::kGrabWindowSeconds;
}

bool BoxClosed(const rows::RocketRow& row, std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() >=
         BoxCloses(row);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) joined += part;
  return joined;
}

// Each sink's note needs a topic of its own, and two receivers may show the same (two hooks
// on one host differ only in their hidden paths).
std::string NoteTopic(const Receiver& receiver) {
  static std::atomic<int> sinks{0};
  return Join({"webhook ", receiver.shown, " #", std::to_string(++sinks)});
}

// The handle a sink's transfers run in, once libcurl is set up.
CURLM* NewTransfers() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  static_cast<void>(initialised);
  return curl_multi_init();
}

}  // namespace

Answer JudgeAnswer(long httpStatus) {
  if (httpStatus >= 200 && httpStatus < 300) return Answer::Delivered;
  if (httpStatus == 0 || httpStatus == 408 || httpStatus == 425 || httpStatus == 429 ||
      httpStatus >= 500) {
    return Answer::TryAgain;
  }
  return Answer::Refused;
}

std::optional<std::chrono::seconds> RetryAfter(std::string_view value,
                                               std::chrono::system_clock::time_point now) {
  constexpr std::int64_t kDay = std::int64_t{24} * 60 * 60;
  value = Trimmed(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = kDay;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    static_cast<void>(end);
    return std::chrono::seconds(error == std::errc() ? std::min(seconds, kDay) : kDay);
  }
  const std::string date(value);
  const std::int64_t at = curl_getdate(date.c_str(), nullptr);
  if (at < 0) return std::nullopt;
  const std::int64_t from =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return std::chrono::seconds(std::clamp<std::int64_t>(at - from, 0, kDay));
}

WebhookSink::WebhookSink(Receiver receiver, rows::OutputPorts ports, WebhookTuning tuning)
    : m_receiver(std::move(receiver)),
      m_ports(std::move(ports)),
      m_tuning(std::move(tuning)),
      m_reporter(NoteTopic(m_receiver), m_ports, m_tuning.noteInterval),
      m_queue(m_tuning.queueBound, rows::WhenFull::DropOldest),
      m_backoff(RetryWaits(m_tuning.firstRetry, m_tuning.longestRetry, m_tuning.jitter)),
      m_transfers(NewTransfers()) {
  m_worker = std::thread([this] { Run(); });
}

WebhookSink::~WebhookSink() {
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  // Ends a transfer's wait at once; from any thread.
  if (m_transfers != nullptr) curl_multi_wakeup(m_transfers);
  m_worker.join();
  if (m_transfers != nullptr) curl_multi_cleanup(m_transfers);
}

void WebhookSink::OnRow(const rows::RocketRow& row) {
  if (!row.alert) return;
  {
    const std::lock_guard lock(m_mutex);
    if (const rows::Overflow overflow = m_queue.Push(row)) {
      m_counts.overflowed += overflow.dropped;
      m_lastDropReason = "队列已满";
      if (const rows::Overflow said =
              m_overflowPacer.Take(overflow, std::chrono::steady_clock::now())) {
        m_reporter.Trace(Join(
            {"webhook ", m_receiver.shown, ": ", rows::FullQueueTrace(m_tuning.queueBound, said)}));
      }
      m_reporter.Note(NoteText());
    }
  }
  m_wake.notify_all();
}

void WebhookSink::OnRowUpdated(const rows::RocketRow& row) {
  const std::lock_guard lock(m_mutex);
  rows::UpdateBoxTimes(m_queue, row);
}

WebhookSink::Counts WebhookSink::Tally() const {
  const std::lock_guard lock(m_mutex);
  return m_counts;
}

std::string WebhookSink::NoteText() const {
  const std::uint64_t dropped = m_counts.expired + m_counts.refused + m_counts.overflowed;
  std::string drops =
      dropped == 0 ? std::string()
                   : Join({"已丢弃 ", std::to_string(dropped), " 条（", m_lastDropReason, "）"});
  if (m_counts.unconfirmed != 0) {
    drops += Join({drops.empty() ? "" : "；", std::to_string(m_counts.unconfirmed),
                   " 条已发出但结果不明（", m_lastUnknown, "）"});
  }
  if (!m_problem.empty()) {
    return Join({"推送 ", m_receiver.shown, "：", m_problem, "，正在重试",
                 drops.empty() ? "" : "；", drops});
  }
  return drops.empty() ? std::string() : Join({"推送 ", m_receiver.shown, "：", drops});
}

bool WebhookSink::Due(std::unique_lock<std::mutex>& lock) {
  const std::optional<SteadyClock::time_point> noteDue = m_reporter.Flush();
  SteadyClock::time_point until = SteadyClock::time_point::max();
  if (!m_queue.Empty()) {
    const SteadyClock::time_point now = SteadyClock::now();
    if (now >= m_retryAt) return true;
    // The wait for the receiver ends early for a row whose box closes first: it is given up
    // then, not when the receiver may be tried again (a Retry-After may be an hour). The front
    // row is only looked at: taken and released, it stays waiting where it was.
    const auto closesIn = std::chrono::seconds(BoxCloses(m_queue.TakeFront())) -
                          m_ports.clock.Now().time_since_epoch();
    m_queue.ReleaseFront();
    if (closesIn <= std::chrono::system_clock::duration::zero()) return true;
    until = std::min(m_retryAt, now + std::chrono::ceil<std::chrono::milliseconds>(closesIn));
  }
  if (noteDue) until = std::min(until, *noteDue);
  if (until == SteadyClock::time_point::max()) {
    m_wake.wait(lock);
  } else {
    m_wake.wait_until(lock, until);
  }
  return false;
}

void WebhookSink::Settle(const AttemptResult& result, const std::string& id) {
  const std::string name = Join({"webhook ", m_receiver.shown});
  if (result.answer == Answer::TryAgain) {
    m_queue.ReleaseFront();
    m_problem = result.problem;
    // The receiver's own wait when it asked for a longer one; it holds for every row after.
    const std::chrono::milliseconds wait = std::max<std::chrono::milliseconds>(
        NextWait(m_backoff), result.retryAfter.value_or(std::chrono::seconds(0)));
    m_retryAt = SteadyClock::now() + wait;
    m_reporter.Trace(Join({name, ": row ", id, " not delivered (", result.cause,
                           "), next attempt in ", Seconds(wait)}));
    return;
  }
  m_queue.DoneFront();
  Count(result, id);
  // The receiver answered: it is up, whatever it thought of the row.
  m_problem.clear();
  m_backoff.Reset();
  m_attempts = 0;
}

void WebhookSink::Count(const AttemptResult& result, const std::string& id) {
  const std::string name = Join({"webhook ", m_receiver.shown});
  switch (result.answer) {
    case Answer::Delivered:
      ++m_counts.delivered;
      if (m_attempts > 1) {
        m_reporter.Trace(
            Join({name, ": row ", id, " delivered at attempt ", std::to_string(m_attempts)}));
      }
      return;
    case Answer::Refused:
      ++m_counts.refused;
      m_lastDropReason = Join({"接收方拒收，", result.cause});
      m_reporter.Trace(Join({name, ": row ", id, " refused (", result.cause, "), dropped"}));
      return;
    case Answer::Unknown:
      ++m_counts.unconfirmed;
      m_lastUnknown = result.problem;
      m_reporter.Trace(
          Join({name, ": row ", id, " sent, verdict unknown (", result.cause, "), not resent"}));
      return;
    case Answer::TryAgain:
      return;
  }
}

void WebhookSink::Run() {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(
      m_transfers != nullptr ? curl_easy_init() : nullptr, curl_easy_cleanup);
  if (curl) Prepare(curl.get(), m_tuning);
  std::unique_lock lock(m_mutex);
  while (!m_stop) {
    if (!Due(lock)) continue;
    const rows::RocketRow row = m_queue.TakeFront();
    const std::string id = text::GbkToUtf8(row.id);
    lock.unlock();

    const auto now = m_ports.clock.Now();
    if (BoxClosed(row, now)) {
      lock.lock();
      m_queue.DoneFront();
      ++m_counts.expired;
      m_lastDropReason = "礼包已结束";
      m_reporter.Trace(Join({"webhook ", m_receiver.shown, ": dropped row ", id,
                             ", its box closed after ", std::to_string(m_attempts), " attempts"}));
      m_attempts = 0;
      m_reporter.Note(NoteText());
      continue;
    }
    ++m_attempts;
    const AttemptResult result =
        curl ? Attempt(m_transfers, curl.get(), m_receiver,
                       BuildRequest(m_receiver, row, now, m_tuning.originOverride), m_tuning,
                       m_stop, now)
             : AttemptResult{.answer = Answer::TryAgain,
                             .cause = "libcurl could not start",
                             .problem = "无法送达（libcurl 无法启动）",
                             .retryAfter = std::nullopt};
    lock.lock();
    if (m_stop) break;
    Settle(result, id);
    m_reporter.Note(NoteText());
  }
}

}  // namespace kestrova::push
