#include "config/http_fetch.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "loopback_http.h"

namespace kestrova::config {
namespace {

using testing::LoopbackHttpServer;
using testing::ResponseText;
using testing::UnusedPort;

// Copies the bytes into a std::string, so EXPECT_EQ can compare them with literals and print them
// on failure.
std::string Text(const ByteBuffer& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Builds a Responder that ignores the request and gives the same answer on every connection; the
// lambda holds its own copy of the response.
LoopbackHttpServer::Responder Always(std::string response) {
  return [response](const std::string&) { return response; };
}

// The value of the request's only Cookie line; empty when there is none, "(several)" when
// there are more.
std::string CookieLine(const std::string& request) {
  const std::size_t at = request.find("\r\nCookie: ");
  if (at == std::string::npos) return {};
  if (request.find("\r\nCookie: ", at + 1) != std::string::npos) return "(several)";
  // 10 is the length of "\r\nCookie: ", so start points at the first byte of the value.
  const std::size_t start = at + 10;
  return request.substr(start, request.find("\r\n", start) - start);
}

std::string Local(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// This is the User-Agent line that goes out when the extra headers name no agent; the expected
// requests place it right after Host.
const std::string kDefaultHeaders =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\r\n";

TEST(HttpFetch, ConfigurationRequestIsExactlyTheDescribedOne) {
  LoopbackHttpServer server(Always(ResponseText("200 OK", {}, "body")));
  const AnsiText url = Local(server.Port()) + "/config";
  EXPECT_EQ(Text(HttpFetch(url)), "body");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0],
            "GET /config HTTP/1.1\r\n"
            "Host: " +
                url.substr(0, url.find('/')) + "\r\n" + kDefaultHeaders +
                "Accept: */*\r\n"
                "Referer: " +
                url +
                "\r\n"
                "Accept-Language: zh-cn\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\n"
                "\r\n");
}

// A non-null headers pointer receives the completed extra header text, without the User-Agent line
// and without a trailing CR LF. The request carries that text after the agent line. "a=1&b=2" is 7
// bytes, hence Content-Length: 7.
TEST(HttpFetch, PostSendsPostTextAndFillsPostBytes) {
  LoopbackHttpServer server(Always(ResponseText("200 OK", {}, "ok")));
  const AnsiText url = "http://" + Local(server.Port()) + "/Submit?Q=1";
  AnsiText headers;
  ByteBuffer postBytes;
  const ByteBuffer body = HttpFetch(url, HttpMethod::Post, "a=1&b=2", nullptr, nullptr, &headers,
                                    nullptr, Redirects::Follow, &postBytes);
  EXPECT_EQ(Text(body), "ok");
  EXPECT_EQ(Text(postBytes), "a=1&b=2");
  EXPECT_EQ(headers,
            "Accept: */*\r\nReferer: " + url +
                "\r\nAccept-Language: zh-cn\r\nContent-Type: application/x-www-form-urlencoded");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "POST /Submit?Q=1 HTTP/1.1\r\nHost: " + Local(server.Port()) +
                                      "\r\n" + kDefaultHeaders + headers +
                                      "\r\nContent-Length: 7\r\n\r\na=1&b=2");
}

// Non-empty postBytes are sent instead of the post text, embedded NUL included: 'x', 0, 'y' give
// Content-Length 3.
TEST(HttpFetch, PostBytesWinOverPostText) {
  LoopbackHttpServer server(Always(ResponseText("200 OK", {}, "")));
  ByteBuffer postBytes{'x', 0, 'y'};
  HttpFetch(Local(server.Port()) + "/p", HttpMethod::Post, "ignored", nullptr, nullptr, nullptr,
            nullptr, Redirects::Follow, &postBytes);
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0];
  // The count argument makes the string keep the NUL byte instead of stopping at it.
  EXPECT_EQ(request.substr(request.size() - 3), std::string("x\0y", 3));
  EXPECT_NE(request.find("Content-Length: 3\r\n"), std::string::npos);
}

// A HEAD fetch returns no body even though Content-Length is 5, and the response head is reported
// verbatim, blank line included. Empty post text sends no Content-Length; "q=1" goes out as a body
// and is copied into postBytes.
TEST(HttpFetch, HeadReadsNoBodyAndMayCarryOne) {
  LoopbackHttpServer server(Always("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Probe: 1\r\n\r\n"));
  AnsiText responseHeaders;
  EXPECT_TRUE(HttpFetch(Local(server.Port()) + "/h", HttpMethod::Head, "", nullptr, nullptr,
                        nullptr, &responseHeaders)
                  .empty());
  EXPECT_EQ(responseHeaders, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Probe: 1\r\n\r\n");

  ByteBuffer postBytes;
  HttpFetch(Local(server.Port()) + "/h", HttpMethod::Head, "q=1", nullptr, nullptr, nullptr,
            nullptr, Redirects::Follow, &postBytes);
  EXPECT_EQ(Text(postBytes), "q=1");
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(server.Requests()[0].rfind("HEAD /h HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(server.Requests()[0].find("Content-Length"), std::string::npos);
  EXPECT_EQ(server.Requests()[1].rfind("HEAD /h HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(server.Requests()[1].find("Content-Length: 3\r\n\r\nq=1"), std::string::npos);
}

// A method value outside the enum (7) goes out as GET. An agent named in the extra headers
// replaces the default line, sits right after Host, and appears once.
TEST(HttpFetch, UnknownMethodIsGetAndAgentComesFromExtraHeaders) {
  LoopbackHttpServer server(Always(ResponseText("200 OK", {}, "")));
  AnsiText headers = "User-Agent: Probe/2";
  HttpFetch(Local(server.Port()) + "/m", static_cast<HttpMethod>(7), "", nullptr, nullptr,
            &headers);
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string request = server.Requests()[0];
  EXPECT_EQ(request.rfind("GET /m HTTP/1.1\r\nHost: " + Local(server.Port()) +
                              "\r\nUser-Agent: Probe/2\r\nAccept: */*\r\n",
                          0),
            0u);
  EXPECT_EQ(request.find("Mozilla"), std::string::npos);
  // Searches again from one past the first match, so any second User-Agent line would be found.
  EXPECT_EQ(request.find("User-Agent", request.find("User-Agent") + 1), std::string::npos);
}

// The server answers /start with a 302 to /final that carries a cookie, and answers anything else
// with 200. Following the redirect costs two requests. With Redirects::Refuse, the 302's own body,
// headers and cookie are returned and only one more request is made, so three in total.
TEST(HttpFetch, RedirectsFollowedUnlessRefused) {
  LoopbackHttpServer server([](const std::string& request) {
    if (request.rfind("GET /start ", 0) == 0) {
      return ResponseText("302 Found", {"Location: /final", "Set-Cookie: hop=1"}, "moved");
    }
    return ResponseText("200 OK", {"X-Final: yes"}, "final");
  });
  const AnsiText url = Local(server.Port()) + "/start";
  AnsiText responseHeaders;
  EXPECT_EQ(Text(HttpFetch(url, HttpMethod::Get, "", nullptr, nullptr, nullptr, &responseHeaders)),
            "final");
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(server.Requests()[1].rfind("GET /final HTTP/1.1\r\n", 0), 0u);
  // Only the final response's headers are reported.
  EXPECT_EQ(responseHeaders.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(responseHeaders.find("X-Final: yes"), AnsiText::npos);
  EXPECT_EQ(responseHeaders.find("302"), AnsiText::npos);

  AnsiText received;
  AnsiText cookies;
  const ByteBuffer refused = HttpFetch(url, HttpMethod::Get, "", &cookies, &received, nullptr,
                                       &responseHeaders, Redirects::Refuse);
  EXPECT_EQ(Text(refused), "moved");
  EXPECT_EQ(responseHeaders.rfind("HTTP/1.1 302 Found\r\n", 0), 0u);
  EXPECT_EQ(received, "hop=1");
  // A zero bound checks at once that no fourth request has been recorded.
  EXPECT_FALSE(server.WaitForRequests(4, std::chrono::seconds(0)));
  EXPECT_EQ(server.Requests().size(), 3u);
}

// Set-Cookie lines in any letter case are reported as "Set-Cookie". The received items lose their
// attributes and are joined by ";". The supplied cookies are merged afterwards: a=0 becomes a=1,
// the item valued "deleted" is dropped, and c=3 stays. The request itself still carries the
// cookies as they were before the merge.
TEST(HttpFetch, SetCookieLinesAndTheMergeOfSuppliedCookies) {
  LoopbackHttpServer server(Always(ResponseText(
      "200 OK", {"set-cookie: a=1; Path=/; HttpOnly", "SET-COOKIE: b=deleted", "X-Other: 1"}, "")));
  AnsiText cookies = "a=0; c=3";
  AnsiText received;
  AnsiText headers;
  AnsiText responseHeaders;
  HttpFetch(Local(server.Port()) + "/c", HttpMethod::Get, "", &cookies, &received, &headers,
            &responseHeaders);
  EXPECT_EQ(cookies, "a=1; c=3");
  EXPECT_EQ(received, "a=1;b=deleted");
  EXPECT_NE(
      responseHeaders.find("\r\nSet-Cookie: a=1; Path=/; HttpOnly\r\nSet-Cookie: b=deleted\r\n"),
      AnsiText::npos);
  // The caller's cookies travel as the last extra header line.
  EXPECT_EQ(headers.substr(headers.rfind("\r\n") + 2), "Cookie: a=0; c=3");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].find("\r\nCookie: a=0; c=3\r\n\r\n"), std::string::npos);
}

// True when every CR and LF in the request's head stands in a CR LF pair.
bool LineBreaksArePairs(const std::string& request) {
  // The server records a request only after its blank line has arrived, so the find succeeds and
  // the head ends with that blank line.
  const std::string head = request.substr(0, request.find("\r\n\r\n") + 4);
  for (std::size_t i = 0; i < head.size(); ++i) {
    // A CR must be followed by an LF, and an LF must be preceded by a CR.
    if (head[i] == '\r' && (i + 1 == head.size() || head[i + 1] != '\n')) return false;
    if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) return false;
  }
  return true;
}

// A cookie text that holds any CR or LF, even a CR LF pair, sends no Cookie line at all. A header
// line holding a lone CR or LF is dropped whole, while its sound neighbours go out; the agent case
// therefore falls back to the default agent.
TEST(HttpFetch, NoLoneCrOrLfOfTheCallerReachesTheWire) {
  LoopbackHttpServer server(Always(ResponseText("200 OK", {}, "")));
  // Everything that must stay off the wire says "Evil"; an "X-Ok: 1" line must go out.
  struct Case {
    const char* name;
    AnsiText cookies;
    AnsiText extraHeaders;
    const char* cookieLine;
  };
  const Case cases[] = {
      {"cookie with a lone CR", "a=1\rEvil: 1", "X-Ok: 1", ""},
      {"cookie with a lone LF", "a=1\nEvil: 1", "X-Ok: 1", ""},
      {"cookie with CR LF", "a=1\r\nEvil: 1", "X-Ok: 1", ""},
      {"cookie ending in CR LF", "a=Evil\r\n", "X-Ok: 1", ""},
      {"cookie starting with LF", "\na=Evil", "X-Ok: 1", ""},
      {"sound cookie", "a=1", "X-Ok: 1", "a=1"},
      {"header with a lone CR", "", "X-Ok: 1\r\nX-A: Evil\rEvil: 1", ""},
      {"header with a lone LF", "", "X-A: Evil\nEvil: 1\r\nX-Ok: 1", ""},
      {"lone CR at the end", "", "X-Ok: 1\r\nX-A: Evil\r", ""},
      {"lone LF at the start", "", "\nX-A: Evil\r\nX-Ok: 1", ""},
      {"CR LF separators at the ends", "", "\r\nX-Ok: 1\r\n", ""},
      {"agent line with a lone CR", "", "User-Agent: Evil\rEvil: 1\r\nX-Ok: 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cookies are always supplied, so that the process store adds no line of its own.
    AnsiText cookies = c.cookies;
    AnsiText headers = c.extraHeaders;
    // The server's list grows across cases, so this index picks out the current case's request.
    const std::size_t before = server.Requests().size();
    HttpFetch(Local(server.Port()) + "/h", HttpMethod::Get, "", &cookies, nullptr, &headers);
    ASSERT_TRUE(server.WaitForRequests(before + 1));
    const std::string request = server.Requests()[before];
    EXPECT_EQ(request.find("Evil"), std::string::npos) << request;
    EXPECT_TRUE(LineBreaksArePairs(request)) << request;
    EXPECT_NE(request.find("\r\nX-Ok: 1\r\n"), std::string::npos) << request;
    // Expects an empty value for every unsent cookie text and "a=1" for the sound one.
    EXPECT_EQ(CookieLine(request), c.cookieLine);
    // The caller is told which lines went out.
    EXPECT_EQ(headers.find("Evil"), AnsiText::npos) << headers;
  }
}

// With a null cookies pointer, /set puts storeprobe=7 into the process store and /again sends it.
// A supplied empty text sends no Cookie line, and a supplied "m=1" sends only that.
TEST(HttpFetch, OmittedCookiesUseTheProcessStoreSuppliedOnesBypassIt) {
  LoopbackHttpServer server([](const std::string& request) {
    if (request.rfind("GET /set ", 0) == 0)
      return ResponseText("200 OK", {"Set-Cookie: storeprobe=7"}, "");
    return ResponseText("200 OK", {}, "");
  });
  const AnsiText base = Local(server.Port());
  HttpFetch(base + "/set");
  HttpFetch(base + "/again");
  AnsiText empty;
  HttpFetch(base + "/own", HttpMethod::Get, "", &empty);
  AnsiText mine = "m=1";
  HttpFetch(base + "/mine", HttpMethod::Get, "", &mine);
  ASSERT_TRUE(server.WaitForRequests(4));
  const auto requests = server.Requests();
  // The store's line may carry cookies other tests left in it; curl places it before ours.
  EXPECT_NE(CookieLine(requests[1]).find("storeprobe=7"), std::string::npos);
  EXPECT_EQ(requests[2].find("Cookie"), std::string::npos);
  EXPECT_EQ(CookieLine(requests[3]), "m=1");
  EXPECT_EQ(requests[3].find("storeprobe"), std::string::npos);
}

// A 5000-byte pad makes the response head too large for ResponseHeaderText, which accepts 4999
// bytes but turns 5000 into "". Both outputs are therefore overwritten with "" while the body
// still arrives.
TEST(HttpFetch, ResponseHeadersOfFiveThousandBytesAreNotRead) {
  LoopbackHttpServer server(Always(ResponseText(
      "200 OK", {"Set-Cookie: big=1", "X-Pad: " + std::string(5000, 'p')}, "still here")));
  AnsiText received = "stale";
  AnsiText responseHeaders = "stale";
  const ByteBuffer body = HttpFetch(Local(server.Port()) + "/big", HttpMethod::Get, "", nullptr,
                                    &received, nullptr, &responseHeaders);
  EXPECT_EQ(Text(body), "still here");
  EXPECT_EQ(responseHeaders, "");
  EXPECT_EQ(received, "");
}

// The limit is inclusive: exactly 1000 bytes come back, while 1001 give an empty result, not a cut
// one.
TEST(HttpFetch, BodyBeyondTheLimitCountsAsFailed) {
  LoopbackHttpServer server([](const std::string& request) {
    const bool big = request.rfind("GET /big ", 0) == 0;
    return ResponseText("200 OK", {}, std::string(big ? 1001 : 1000, 'b'));
  });
  FetchOptions options;
  options.bodyLimit = 1000;
  EXPECT_EQ(HttpFetch(options, Local(server.Port()) + "/fits").size(), 1000u);
  EXPECT_TRUE(HttpFetch(options, Local(server.Port()) + "/big").empty());
}

// Nothing listens on this port, so the body is empty and the response headers are cleared. The
// extra headers were completed before the connection attempt, so they still come back.
TEST(HttpFetch, UnreachableServerGivesAnEmptyBodyWithHeadersCompleted) {
  const AnsiText url = Local(UnusedPort()) + "/config";
  AnsiText headers;
  AnsiText responseHeaders = "stale";
  EXPECT_TRUE(
      HttpFetch(url, HttpMethod::Get, "", nullptr, nullptr, &headers, &responseHeaders).empty());
  EXPECT_EQ(headers.rfind("Accept: */*\r\nReferer: " + url, 0), 0u);
  EXPECT_EQ(responseHeaders, "");
}

// A host with user info, a bare path and an empty URL are each rejected before headers are
// completed, so headers stays "" and the server sees no connection.
TEST(HttpFetch, HostsThatAreNotPlainNamesAreRefused) {
  LoopbackHttpServer server(Always(ResponseText("200 OK", {}, "reached")));
  AnsiText headers;
  for (const AnsiText& url :
       {"user@" + Local(server.Port()) + "/x", AnsiText("/x"), AnsiText("")}) {
    EXPECT_TRUE(HttpFetch(url, HttpMethod::Get, "", nullptr, nullptr, &headers).empty()) << url;
    EXPECT_EQ(headers, "") << url;  // refused before anything was prepared
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

// kHold leaves the request unanswered; the 300 ms total time-out then ends the fetch with an empty
// result after one recorded request.
TEST(HttpFetch, SilentServerEndsAtTheTotalTimeOut) {
  LoopbackHttpServer server(Always(LoopbackHttpServer::kHold));
  FetchOptions options;
  options.totalTimeout = std::chrono::milliseconds(300);
  EXPECT_TRUE(HttpFetch(options, Local(server.Port()) + "/slow").empty());
  EXPECT_EQ(server.Requests().size(), 1u);
}

// The fetch runs on another thread. Waiting for its request first makes the stop arrive
// mid-transfer, and the 5 s bound shows it ends long before the default time-outs.
TEST(HttpFetch, StopTokenCancelsARunningRequestAtOnce) {
  LoopbackHttpServer server(Always(LoopbackHttpServer::kHold));
  std::stop_source stop;
  FetchOptions options;  // the program's long time-outs
  options.stopToken = stop.get_token();
  auto fetch = std::async(std::launch::async,
                          [&] { return HttpFetch(options, Local(server.Port()) + "/hang"); });
  ASSERT_TRUE(server.WaitForRequests(1));
  stop.request_stop();
  ASSERT_EQ(fetch.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(fetch.get().empty());
}

TEST(HttpFetch, HttpThroughAProxy) {
  LoopbackHttpServer proxy(Always(ResponseText("200 OK", {}, "from proxy")));
  const AnsiText target = Local(UnusedPort()) + "/via";
  const ByteBuffer body = HttpFetch(target, HttpMethod::Get, "", nullptr, nullptr, nullptr, nullptr,
                                    Redirects::Follow, nullptr, Local(proxy.Port()));
  EXPECT_EQ(Text(body), "from proxy");
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("GET http://" + target + " HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(proxy.Requests()[0].find("\r\nReferer: " + target + "\r\n"), std::string::npos);
}

// HTTPS through a proxy first sends CONNECT host:port; the proxy's 403 ends the fetch with an
// empty body after that single request.
TEST(HttpFetch, HttpsThroughAProxyTunnels) {
  LoopbackHttpServer proxy(Always("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"));
  const int port = UnusedPort();
  EXPECT_TRUE(HttpFetch("https://" + Local(port) + "/t", HttpMethod::Get, "", nullptr, nullptr,
                        nullptr, nullptr, Redirects::Follow, nullptr, Local(proxy.Port()))
                  .empty());
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].rfind("CONNECT " + Local(port) + " HTTP/1.1\r\n", 0), 0u);
}

// A certificate for 127.0.0.1 made for this run with the openssl command line.
class HttpsFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = std::filesystem::temp_directory_path() / ("kestrova-tls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(s_dir);
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        (s_dir / "key.pem").string() + "' -out '" + (s_dir / "cert.pem").string() + "' 2>/dev/null";
    // std::system returns 0 only when the command succeeded; its error output is discarded.
    ASSERT_EQ(std::system(command.c_str()), 0);
    s_context = SSL_CTX_new(TLS_server_method());
    ASSERT_EQ(
        SSL_CTX_use_certificate_file(s_context, (s_dir / "cert.pem").c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(s_context, (s_dir / "key.pem").c_str(), SSL_FILETYPE_PEM),
              1);
  }
  // Runs after every test of the suite, when no server uses the context any more.
  static void TearDownTestSuite() {
    SSL_CTX_free(s_context);
    std::filesystem::remove_all(s_dir);
  }
  static inline std::filesystem::path s_dir;
  static inline SSL_CTX* s_context = nullptr;
};

// extraCaFile makes the generated certificate trusted, so verification passes and, without a
// proxy, the request line uses the path form.
TEST_F(HttpsFetch, TrustedCertificateGetsTheBody) {
  LoopbackHttpServer server(Always(ResponseText("200 OK", {}, "secret")), s_context);
  FetchOptions options;
  options.extraCaFile = (s_dir / "cert.pem").string();
  const AnsiText url = "https://" + Local(server.Port()) + "/s";
  EXPECT_EQ(Text(HttpFetch(options, url)), "secret");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].rfind("GET /s HTTP/1.1\r\n", 0), 0u);
  EXPECT_NE(server.Requests()[0].find("\r\nReferer: " + url + "\r\n"), std::string::npos);
}

// Without extraCaFile the handshake fails, and the server records nothing because it stores a
// request only after reading a full head.
TEST_F(HttpsFetch, UntrustedCertificateIsRefused) {
  LoopbackHttpServer server(Always(ResponseText("200 OK", {}, "secret")), s_context);
  EXPECT_TRUE(HttpFetch("https://" + Local(server.Port()) + "/s").empty());
  EXPECT_EQ(server.Requests().size(), 0u);
}

}  // namespace
}  // namespace kestrova::config
