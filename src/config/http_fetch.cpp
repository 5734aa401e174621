#include "config/http_fetch.h"

#include <utility>

namespace kestrova::config {

ByteBuffer HttpFetch(const AnsiText& url, HttpMethod method, const AnsiText& postText,
                     AnsiText* cookies, AnsiText* receivedCookies, AnsiText* extraHeaders,
                     AnsiText* responseHeaders, Redirects redirects, ByteBuffer* postBytes,
                     const AnsiText& proxy) {
  return HttpFetch(FetchOptions{}, url, method, postText, cookies, receivedCookies, extraHeaders,
                   responseHeaders, redirects, postBytes, proxy);
}

ByteBuffer HttpFetch(const FetchOptions& options, const AnsiText& url, HttpMethod method,
                     const AnsiText& postText, AnsiText* cookies, AnsiText* receivedCookies,
                     AnsiText* extraHeaders, AnsiText* responseHeaders, Redirects redirects,
                     ByteBuffer* postBytes, const AnsiText& proxy) {
  HttpRequest request;
  request.url = url;
  request.method = method;
  if (postBytes != nullptr) request.postBytes = *postBytes;
  // A POST or HEAD without bytes sends the text body, and the caller's byte variable receives
  // those bytes.
  const bool bodyFromText =
      (method == HttpMethod::Post || method == HttpMethod::Head) && request.postBytes.empty();
  if (bodyFromText) request.postBytes.assign(postText.begin(), postText.end());
  if (cookies != nullptr) request.cookies = *cookies;
  if (extraHeaders != nullptr) request.extraHeaders = *extraHeaders;
  request.redirects = redirects;
  request.proxy = proxy;
  request.options = options;

  HttpResponse response = Fetch(request);
  if (response.status == FetchStatus::NotSent) return {};
  if (bodyFromText && postBytes != nullptr) *postBytes = std::move(request.postBytes);
  if (extraHeaders != nullptr) *extraHeaders = std::move(response.sentHeaders);
  if (responseHeaders != nullptr) *responseHeaders = std::move(response.responseHeaders);
  if (receivedCookies != nullptr) *receivedCookies = std::move(response.receivedCookies);
  if (cookies != nullptr && response.cookies.has_value()) *cookies = std::move(*response.cookies);
  return std::move(response.body);
}

}  // namespace kestrova::config
