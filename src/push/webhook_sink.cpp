#include "push/webhook_sink.h"

#include <curl/curl.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "push/push_request.h"
#include "push/retry_waits.h"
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

std::size_t Discard(char* /*data*/, std::size_t size, std::size_t count, void* /*user*/) {
  return size * count;
}

// Lets a request in flight end as soon as the sink is stopped, instead of at its time-out.
int AbortWhenStopped(void* stop, curl_off_t /*downTotal*/, curl_off_t /*downNow*/,
                     curl_off_t /*upTotal*/, curl_off_t /*upNow*/) {
  return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0;
}

// The options every request of a sink shares.
void Prepare(CURL* curl, const WebhookTuning& tuning, std::atomic<bool>& stop) {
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
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenStopped);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stop);
}

AttemptResult Attempt(CURL* curl, const HttpRequest& request) {
  HeaderList headers;
  for (const std::string& header : request.headers) {
    headers.list = curl_slist_append(headers.list, header.c_str());
  }
  // No "100 Continue" round trip before the body: the receiver is waited for once, not twice.
  headers.list = curl_slist_append(headers.list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  AttemptResult result;
  if (code != CURLE_OK) {
    // curl's own words for the failure, never its error buffer, which may name the address.
    result.cause = curl_easy_strerror(code);
    result.problem = "无法送达（" + result.cause + "）";
    return result;
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  result.answer = JudgeAnswer(status);
  result.cause = "HTTP " + std::to_string(status);
  result.problem = "接收方答 " + result.cause;
  return result;
}

// Whether the row's box can no longer be grabbed at `now`. A row whose moments are unknown is
// given the two minutes from its arrival.
bool BoxClosed(const rows::RocketRow& row, std::chrono::system_clock::time_point now) {
  const std::int64_t nowSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (const std::optional<std::int64_t> ends = rows::GrabEnds(row)) return nowSeconds >= *ends;
  const std::int64_t arrived =
      std::chrono::duration_cast<std::chrono::seconds>(row.receivedAt.time_since_epoch()).count();
  return nowSeconds >= arrived + rows::kGrabWindowSeconds;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (const std::string_view part : parts) joined += part;
  return joined;
}

std::string Seconds(std::chrono::milliseconds wait) {
  const auto tenths = (wait.count() + 50) / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// Each sink's note needs a topic of its own, and two receivers may show the same (two hooks
// on one host differ only in their hidden paths).
std::string NoteTopic(const Receiver& receiver) {
  static std::atomic<int> sinks{0};
  return Join({"webhook ", receiver.shown, " #", std::to_string(++sinks)});
}

void InitialiseCurlOnce() {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  static_cast<void>(initialised);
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

WebhookSink::WebhookSink(Receiver receiver, rows::OutputPorts ports, WebhookTuning tuning)
    : m_receiver(std::move(receiver)),
      m_ports(std::move(ports)),
      m_tuning(std::move(tuning)),
      m_reporter(NoteTopic(m_receiver), m_ports, m_tuning.noteInterval),
      m_queue(m_tuning.queueBound, rows::WhenFull::DropOldest),
      m_backoff(RetryWaits(m_tuning.firstRetry, m_tuning.longestRetry, m_tuning.jitter)) {
  InitialiseCurlOnce();
  m_worker = std::thread([this] { Run(); });
}

WebhookSink::~WebhookSink() {
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  m_worker.join();
}

void WebhookSink::OnRow(const rows::RocketRow& row) {
  if (!row.alert) return;
  {
    const std::lock_guard lock(m_mutex);
    if (const rows::Overflow overflow = m_queue.Push(row)) {
      m_counts.overflowed += overflow.dropped;
      m_lastDropReason = "队列已满";
      m_reporter.Trace(Join({"webhook ", m_receiver.shown, ": ",
                             rows::FullQueueTrace(m_tuning.queueBound, overflow)}));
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
  const std::string drops =
      dropped == 0 ? std::string()
                   : Join({"已丢弃 ", std::to_string(dropped), " 条（", m_lastDropReason, "）"});
  if (!m_problem.empty()) {
    return Join({"推送 ", m_receiver.shown, "：", m_problem, "，正在重试",
                 drops.empty() ? "" : "；", drops});
  }
  return drops.empty() ? std::string() : Join({"推送 ", m_receiver.shown, "：", drops});
}

bool WebhookSink::Due(std::unique_lock<std::mutex>& lock) {
  const std::optional<SteadyClock::time_point> noteDue = m_reporter.Flush();
  if (!m_queue.Empty() && SteadyClock::now() >= m_retryAt) return true;
  SteadyClock::time_point until = SteadyClock::time_point::max();
  if (!m_queue.Empty()) until = m_retryAt;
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
    const std::chrono::milliseconds wait = NextWait(m_backoff);
    m_retryAt = SteadyClock::now() + wait;
    m_reporter.Trace(Join({name, ": row ", id, " not delivered (", result.cause,
                           "), next attempt in ", Seconds(wait)}));
    return;
  }
  m_queue.DoneFront();
  if (result.answer == Answer::Delivered) {
    ++m_counts.delivered;
    if (m_attempts > 1) {
      m_reporter.Trace(
          Join({name, ": row ", id, " delivered at attempt ", std::to_string(m_attempts)}));
    }
  } else {
    ++m_counts.refused;
    m_lastDropReason = Join({"接收方拒收，", result.cause});
    m_reporter.Trace(Join({name, ": row ", id, " refused (", result.cause, "), dropped"}));
  }
  // The receiver answered: it is up, whatever it thought of the row.
  m_problem.clear();
  m_backoff.Reset();
  m_attempts = 0;
}

void WebhookSink::Run() {
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                 curl_easy_cleanup);
  if (curl) Prepare(curl.get(), m_tuning, m_stop);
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
        curl ? Attempt(curl.get(), BuildRequest(m_receiver, row, now, m_tuning.originOverride))
             : AttemptResult{Answer::TryAgain, "libcurl could not start",
                             "无法送达（libcurl 无法启动）"};
    lock.lock();
    if (m_stop) break;
    Settle(result, id);
    m_reporter.Note(NoteText());
  }
}

}  // namespace kestrova::push
