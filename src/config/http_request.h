#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>

#include "config/http_text.h"
#include "ports/types.h"

// One complete HTTP or HTTPS request as a value, and the transport that carries it out over
// libcurl, synchronously on the caller's thread. HttpFetch (http_fetch.h) is the same request in
// its ten-parameter form.
//
// Thread: any thread; calls may run concurrently. The process-wide cookie store (used only
// when the request carries no `cookies`) is shared between calls under a lock.
namespace kestrova::config {

// Any value other than these three is sent as GET.
enum class HttpMethod : int { Get = 0, Post = 1, Head = 2 };

enum class Redirects { Follow, Refuse };

// Transport settings that are not part of the request itself. The defaults are the program's.
struct FetchOptions {
  std::chrono::milliseconds connectTimeout{15'000};
  // The whole request, connect included. A server that is too slow gives what it sent so far.
  std::chrono::milliseconds totalTimeout{30'000};
  // A body that grows beyond this counts as failed: the result is empty.
  std::size_t bodyLimit = std::size_t{8} * 1024 * 1024;
  // A PEM file of certificates trusted in addition to the system's (the tests' own CA).
  // Certificate and host name checks are always on.
  std::string extraCaFile;
  // When stop is requested from any thread, the request ends at once with an empty body.
  std::stop_token stopToken;
};

struct HttpRequest {
  // With or without "http://" or "https://"; the host must be a plain name or address.
  AnsiText url;
  HttpMethod method = HttpMethod::Get;
  // Sent as the body of a POST or HEAD, exactly as it stands; ignored for GET.
  ByteBuffer postBytes;
  // Supplied: sent as a Cookie line when not empty, and the process cookie store is neither
  // read nor written. Omitted: the process cookie store sends and keeps cookies, as a browser
  // would. An empty text is therefore not the same as none.
  std::optional<AnsiText> cookies;
  // Header lines joined by CR LF, without a final CR LF; the defaults are added to them.
  AnsiText extraHeaders;
  Redirects redirects = Redirects::Follow;
  // "host:port"; empty means a direct connection (proxy variables of the environment are
  // ignored).
  AnsiText proxy;
  FetchOptions options;
};

enum class FetchStatus {
  // The URL names no usable host or port, or curl could not be set up: nothing was prepared
  // or sent, and every other field of the response is empty.
  NotSent,
  // The transfer ran to its end.
  Complete,
  // A network error or the total time-out ended the transfer; the body holds what arrived
  // before it, as a short read would.
  Interrupted,
  // Stop was requested; the body is empty.
  Cancelled,
  // The body grew beyond the limit; the body is empty.
  BodyTooLarge,
};

// Why an interrupted transfer ended, as far as a user can act on it.
enum class NetworkFailure {
  None,              // not interrupted
  Refused,           // nothing listens at the address
  NoSuchHost,        // the name does not resolve
  TimedOut,          // the connect or the whole request took too long
  TooManyRedirects,  // more than ten redirects
  Other,             // any other network or TLS failure
};

struct HttpResponse {
  FetchStatus status = FetchStatus::NotSent;
  // Set when status is Interrupted.
  NetworkFailure failure = NetworkFailure::None;
  // The final response's status code; 0 when no response arrived.
  int httpStatus = 0;
  ByteBuffer body;
  // The raw headers of the final response, lines joined by CR LF; empty when they are 5000
  // bytes or more.
  AnsiText responseHeaders;
  // The name=value items of the response's Set-Cookie lines; with supplied cookies, as the
  // merge left them.
  AnsiText receivedCookies;
  // The header lines actually sent, defaults included, joined by CR LF.
  AnsiText sentHeaders;
  // Only when the request supplied cookies: the merge of them and the received cookies.
  std::optional<AnsiText> cookies;
};

HttpResponse Fetch(const HttpRequest& request);

}  // namespace kestrova::config
