#include "config/http_request.h"

#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <utility>

#include "text/text.h"

namespace kestrova::config {
namespace {

// libcurl's cookie engine, shared by every call that omits `cookies`, stands in for the
// system's cookie store. curl calls the lock functions from whichever thread runs a transfer.
class CookieStore {
 public:
  CookieStore() : m_share(InitShare()) {
    if (m_share == nullptr) return;
    curl_share_setopt(m_share, CURLSHOPT_LOCKFUNC, &CookieStore::Lock);
    curl_share_setopt(m_share, CURLSHOPT_UNLOCKFUNC, &CookieStore::Unlock);
    curl_share_setopt(m_share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(m_share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  CookieStore(const CookieStore&) = delete;
  CookieStore& operator=(const CookieStore&) = delete;
  CookieStore(CookieStore&&) = delete;
  CookieStore& operator=(CookieStore&&) = delete;
  // The store lives as long as the process; transfers may still be finishing on other
  // threads during static destruction, so it is deliberately never cleaned up.
  ~CookieStore() = default;

  CURLSH* Share() const { return m_share; }

 private:
  // curl's global set-up has to come before the share handle and the first easy handle.
  static CURLSH* InitShare() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return curl_share_init();
  }
  static void Lock(CURL* /*easy*/, curl_lock_data data, curl_lock_access /*access*/, void* user) {
    static_cast<CookieStore*>(user)->MutexFor(data).lock();
  }
  static void Unlock(CURL* /*easy*/, curl_lock_data data, void* user) {
    static_cast<CookieStore*>(user)->MutexFor(data).unlock();
  }
  std::mutex& MutexFor(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return m_mutexes[index < m_mutexes.size() ? index : 0];
  }

  CURLSH* m_share;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> m_mutexes;
};

CookieStore& Store() {
  // Deliberately leaked and shared by every thread: see ~CookieStore.
  // NOLINTNEXTLINE(*-owning-memory,*-avoid-non-const-global-variables)
  static auto* const store = new CookieStore();
  return *store;
}

// Everything the curl callbacks write into, owned by one Fetch call.
struct Transfer {
  ByteBuffer body;
  std::size_t bodyLimit = 0;
  bool bodyTooLarge = false;
  std::string headers;  // the current response's lines, each ending in CR LF
  bool headersTooLarge = false;
  bool interim = false;  // the current response is a 1xx one
  // A HEAD sent with a body: curl cannot tell that no body follows, so the transfer ends
  // after the final response's headers.
  bool endAfterHeaders = false;
  bool headersComplete = false;
  const std::stop_token* stop = nullptr;
  std::string extraCaFile;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t.body.size() + n > t.bodyLimit) {
    t.bodyTooLarge = true;
    return 0;  // curl aborts the transfer
  }
  t.body.insert(t.body.end(), reinterpret_cast<const std::uint8_t*>(data),
                reinterpret_cast<const std::uint8_t*>(data) + n);
  return n;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  // Only the final response's headers count: a redirect or an interim 1xx response starts over.
  if (line.rfind("HTTP/", 0) == 0) {
    t.headers.clear();
    t.headersTooLarge = false;
    const std::size_t space = line.find(' ');
    t.interim =
        space != std::string_view::npos && space + 1 < line.size() && line[space + 1] == '1';
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (!t.headersTooLarge) {
    // Lines are rejoined with CR LF whatever the server used, and a stray CR inside a line
    // becomes a space: received cookies are sent back in a header line later, so no byte of
    // them may end a line there.
    std::string clean(line);
    for (char& c : clean) {
      if (c == '\r') c = ' ';
    }
    t.headers += clean;
    t.headers += "\r\n";
    if (t.headers.size() + 1 > kResponseHeaderBuffer) {
      t.headersTooLarge = true;
      t.headers.clear();
    }
  }
  if (line.empty() && t.endAfterHeaders && !t.interim) {
    t.headersComplete = true;
    return 0;  // ends the transfer; what was received stands
  }
  return n;
}

int OnProgress(void* user, curl_off_t /*downloadTotal*/, curl_off_t /*downloaded*/,
               curl_off_t /*uploadTotal*/, curl_off_t /*uploaded*/) {
  auto& t = *static_cast<Transfer*>(user);
  return (t.stop != nullptr && t.stop->stop_requested()) ? 1 : 0;
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};

// Adds the certificates of the extra CA file to the connection's trust store, next to the
// system's; verification itself is never relaxed.
CURLcode OnSslContext(CURL* /*easy*/, void* sslContext, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::unique_ptr<BIO, BioDeleter> file(BIO_new_file(t.extraCaFile.c_str(), "r"));
  if (!file) return CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

bool IsPlainHost(const AnsiText& host) {
  return !host.empty() && std::ranges::all_of(host, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
  });
}

AnsiText FirstLine(const AnsiText& text) {
  const std::size_t end = text.find_first_of("\r\n");
  return end == AnsiText::npos ? text : text.substr(0, end);
}

// One easy handle and the header list it sends: curl only points at the list, so the list
// has to live as long as the handle does.
class EasyHandle {
 public:
  EasyHandle() : m_easy(curl_easy_init()) {}
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
  EasyHandle(EasyHandle&&) = delete;
  EasyHandle& operator=(EasyHandle&&) = delete;
  ~EasyHandle() {
    if (m_easy != nullptr) curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headers);
  }

  CURL* Get() const { return m_easy; }
  curl_slist* Headers() const { return m_headers; }
  void AddHeader(const std::string& line) {
    if (curl_slist* grown = curl_slist_append(m_headers, line.c_str())) m_headers = grown;
  }

 private:
  CURL* m_easy;
  curl_slist* m_headers = nullptr;
};

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

HttpMethod KnownMethod(HttpMethod method) {
  return (method == HttpMethod::Post || method == HttpMethod::Head) ? method : HttpMethod::Get;
}

// curl is given a URL rebuilt from our own reading of the caller's text, so that scheme, host,
// port and path are the ones the URL rules of http_text.h find. Empty when no connection can
// be made.
std::optional<std::string> TargetUrl(const AnsiText& url) {
  // A host that is not a plain name or address would be read by curl's URL parser as user
  // information or another authority; such a connection cannot be made, as for a bad name.
  const AnsiText host = UrlHost(url);
  const int port = UrlPort(url);
  if (!IsPlainHost(host) || port < 1 || port > 65535) return std::nullopt;
  return std::string(IsHttpsUrl(url) ? "https://" : "http://") + host + ":" + std::to_string(port) +
         UrlPath(url);
}

void AddHeaderLines(EasyHandle& handle, const AnsiText& sentHeaders) {
  for (const AnsiText& line : text::SplitText(sentHeaders, "\r\n")) {
    if (!line.empty()) handle.AddHeader(line);
  }
  // curl would otherwise announce large bodies with "Expect: 100-continue"; the request
  // carries exactly the lines above.
  handle.AddHeader("Expect:");
}

void ApplyTransport(const EasyHandle& handle, const HttpRequest& request, const AnsiText& agent) {
  CURL* easy = handle.Get();
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, handle.Headers());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(request.options.connectTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(request.options.totalTimeout.count()));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // An empty proxy text switches off curl's use of the proxy environment variables too.
  curl_easy_setopt(easy, CURLOPT_PROXY, request.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.redirects == Redirects::Follow) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  CURLSH* share = Store().Share();
  if (!request.cookies.has_value() && share != nullptr) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
  }
}

void ApplyCallbacks(CURL* easy, Transfer& transfer) {
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
  if (!transfer.extraCaFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, &transfer);
  }
}

// Runs after ApplyTransport: a HEAD with a body takes back its redirect setting.
void ApplyMethod(CURL* easy, HttpMethod method, const ByteBuffer& body, Transfer& transfer) {
  static const char kNoBytes[] = "";
  const char* bodyData = body.empty() ? kNoBytes : reinterpret_cast<const char*>(body.data());
  const auto bodySize = static_cast<curl_off_t>(body.size());
  if (method == HttpMethod::Post) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodyData);
  } else if (method == HttpMethod::Head) {
    // No response body is read for HEAD. curl sends no body with its own HEAD, so a HEAD
    // with a body goes out as a POST under the HEAD verb, and the transfer is ended as soon
    // as the response headers are in (see OnHeader); such a request follows no redirect.
    if (!body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, bodySize);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, bodyData);
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "HEAD");
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
      transfer.endAfterHeaders = true;
    } else {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    }
  }
}

// Runs the transfer on a multi handle of its own so that a stop request can wake the wait at
// once instead of at the next progress tick.
CURLcode Perform(CURL* easy, const std::stop_token& stop, bool& cancelled) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_FAILED_INIT;
  {
    CURLM* raw = multi.get();
    std::stop_callback wake(stop, [raw] { curl_multi_wakeup(raw); });
    for (;;) {
      if (stop.stop_requested()) {
        cancelled = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(raw, &running) != CURLM_OK) break;
      if (running == 0) {
        int pending = 0;
        while (CURLMsg* message = curl_multi_info_read(raw, &pending)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
            // curl's message is a C union; CURLMSG_DONE says `result` is the member in use.
            result = message->data.result;  // NOLINT(cppcoreguidelines-pro-type-union-access)
          }
        }
        break;
      }
      if (curl_multi_poll(raw, nullptr, 0, 1000, nullptr) != CURLM_OK) break;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

FetchStatus StatusOf(const Transfer& transfer, CURLcode result, bool cancelled) {
  if (cancelled || result == CURLE_ABORTED_BY_CALLBACK) return FetchStatus::Cancelled;
  if (transfer.bodyTooLarge) return FetchStatus::BodyTooLarge;
  // A HEAD with a body ends its transfer on purpose once the headers are in.
  if (result == CURLE_OK || transfer.headersComplete) return FetchStatus::Complete;
  // A failed read keeps the bytes that arrived before it, as a short read would.
  return FetchStatus::Interrupted;
}

NetworkFailure FailureOf(CURLcode result) {
  switch (result) {
    case CURLE_COULDNT_CONNECT:
      return NetworkFailure::Refused;
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetworkFailure::NoSuchHost;
    case CURLE_OPERATION_TIMEDOUT:
      return NetworkFailure::TimedOut;
    case CURLE_TOO_MANY_REDIRECTS:
      return NetworkFailure::TooManyRedirects;
    default:
      return NetworkFailure::Other;
  }
}

void CollectResult(Transfer& transfer, FetchStatus status, const std::optional<AnsiText>& cookies,
                   HttpResponse& response) {
  response.status = status;
  response.responseHeaders =
      transfer.headersTooLarge ? AnsiText{} : ResponseHeaderText(transfer.headers);
  response.receivedCookies = ReceivedCookies(response.responseHeaders);
  if (cookies.has_value()) {
    response.cookies = *cookies;
    MergeCookies(*response.cookies, response.receivedCookies);
  }
  if (status == FetchStatus::Complete || status == FetchStatus::Interrupted) {
    response.body = std::move(transfer.body);
  }
}

}  // namespace

HttpResponse Fetch(const HttpRequest& request) {
  const std::optional<std::string> target = TargetUrl(request.url);
  if (!target.has_value()) return {};
  // The store's constructor runs curl's global set-up, which has to come before the first
  // easy handle.
  Store();
  EasyHandle handle;
  if (handle.Get() == nullptr) return {};
  if (curl_easy_setopt(handle.Get(), CURLOPT_URL, target->c_str()) != CURLE_OK) return {};

  HttpResponse response;
  response.sentHeaders = CompleteRequestHeaders(request.extraHeaders, request.url,
                                                request.cookies.value_or(AnsiText{}));
  AddHeaderLines(handle, response.sentHeaders);
  const AnsiText agent = FirstLine(UserAgentFor(request.extraHeaders));

  Transfer transfer;
  transfer.bodyLimit = request.options.bodyLimit;
  transfer.stop = &request.options.stopToken;
  transfer.extraCaFile = request.options.extraCaFile;
  ApplyTransport(handle, request, agent);
  ApplyCallbacks(handle.Get(), transfer);
  ApplyMethod(handle.Get(), KnownMethod(request.method), request.postBytes, transfer);

  bool cancelled = false;
  const CURLcode result = Perform(handle.Get(), request.options.stopToken, cancelled);
  CollectResult(transfer, StatusOf(transfer, result, cancelled), request.cookies, response);
  if (response.status == FetchStatus::Interrupted) response.failure = FailureOf(result);
  long httpStatus = 0;
  if (curl_easy_getinfo(handle.Get(), CURLINFO_RESPONSE_CODE, &httpStatus) == CURLE_OK) {
    response.httpStatus = static_cast<int>(httpStatus);
  }
  return response;
}

}  // namespace kestrova::config
