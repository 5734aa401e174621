// kestrova-config-server: a configuration server for loopback, so that the program and its
// tests run without the internet. It answers GET /config with a configuration enciphered for
// a room and a version, and on request misbehaves in the ways a real server might. With
// --gateway it also stands in for the platform's gateway that --live asks for a room's servers.
//
//   kestrova-config-server [serve] [--room 9999] [--version 1.1] [--key 3164920]
//                          [--plain TEXT] [--listen 127.0.0.1:8680] [--misbehave MODE]
//                          [--delay SECONDS] [--stop-after SECONDS] [--gateway HOST:PORT,...]
//   kestrova-config-server encipher [--room 9999] [--version 1.1] [--key 3164920] [--plain TEXT]
//
// Serving prints the port it listens on (useful with port 0) as the first line of stdout.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/cipher.h"
#include "text/text.h"

namespace {

using kestrova::AnsiText;

// Set from the signal handler and read by the accept loop, by Serve's header read and by
// WaitConnected, so one SIGINT or SIGTERM ends them all; RunServer also sets it on its way out to
// wake any connection thread still waiting.
std::atomic<bool> g_stop{false};

void OnSignal(int) {
  g_stop = true;
}

// Each value is picked by the --misbehave name in ParseMode. WrongTag, LowerTag, Empty, Nul,
// NulTail, Huge and GarbageBody only change the body ConfigText builds; ServerError, RedirectLoop,
// Silent, Slow and Garbage change how Serve answers.
enum class Mode {
  Normal,
  WrongTag,
  LowerTag,
  Empty,
  Nul,
  NulTail,
  Slow,
  Silent,
  Huge,
  Garbage,
  GarbageBody,
  ServerError,
  RedirectLoop
};

struct Settings {
  std::string room = "9999";
  std::string version = "1.1";
  std::string key = kestrova::config::kDefaultConfigKey;
  std::string plain;  // overrides room#version when set
  // Tells an explicit --plain "" apart from no --plain, so an empty text can be enciphered instead
  // of room#version.
  bool plainGiven = false;
  std::string host = "127.0.0.1";
  int port = 8680;
  Mode mode = Mode::Normal;
  // Read only in Slow mode.
  int delaySeconds = 60;
  // 0 runs until a signal; otherwise the accept loop stops after this many seconds.
  int stopAfterSeconds = 0;
  // The first this many requests for /config get a 500, whatever the mode; the rest are served
  // as the mode says. Counted across all connections.
  int failFirst = 0;
  // --gateway: the servers the gateway answer names, as "HOST:PORT" items; empty: no gateway.
  std::vector<std::pair<std::string, int>> gatewayServers;
};

// Only this prefix is matched; the room that follows it is not checked.
constexpr std::string_view kGatewayPath = "/lapi/live/gateway/web/";

constexpr std::size_t kHugeBodyBytes = 10u * 1000u * 1000u;
// Clients accepted beyond this many live connection threads are closed at once, without an answer.
constexpr std::size_t kMaxConnections = 32;

// Unknown names leave `mode` as it was and return false.
bool ParseMode(std::string_view name, Mode& mode) {
  static constexpr std::pair<std::string_view, Mode> kModes[] = {
      {"none", Mode::Normal},
      {"wrong-tag", Mode::WrongTag},
      {"lower-tag", Mode::LowerTag},
      {"empty", Mode::Empty},
      {"nul", Mode::Nul},
      {"nul-tail", Mode::NulTail},
      {"slow", Mode::Slow},
      {"silent", Mode::Silent},
      {"huge", Mode::Huge},
      {"garbage", Mode::Garbage},
      {"garbage-body", Mode::GarbageBody},
      {"http-500", Mode::ServerError},
      {"redirect-loop", Mode::RedirectLoop}};
  for (const auto& [text, value] : kModes) {
    if (name == text) {
      mode = value;
      return true;
    }
  }
  return false;
}

void Usage() {
  std::fprintf(
      stderr,
      "usage: kestrova-config-server [serve] [--room R] [--version V] [--key K] [--plain TEXT]\n"
      "                              [--listen HOST:PORT] [--misbehave MODE] [--delay S]\n"
      "                              [--stop-after S] [--fail-first N]\n"
      "       kestrova-config-server encipher [--room R] [--version V] [--key K] [--plain TEXT]\n"
      "MODE: none wrong-tag lower-tag empty nul nul-tail slow silent huge garbage garbage-body\n"
      "      http-500 redirect-loop\n"
      "      slow answers after --delay seconds (60); silent never answers; http-500 answers\n"
      "      500 Internal Server Error; redirect-loop sends /config back to itself.\n"
      "--fail-first N answers the first N requests with a 500, then as MODE says.\n"
      "--gateway HOST:PORT[,HOST:PORT...] also answers the platform's gateway, as --live asks\n"
      "      it: POST /lapi/live/gateway/web/ROOM?isH5=1 gets {\"error\":0,\"data\":{\"wss\":\n"
      "      [{\"domain\":HOST,\"port\":PORT},...]}}; silent, slow, garbage and http-500 apply.\n"
      "Texts on the command line are UTF-8 and are served in code page 936.\n"
      "Port 0 listens on a free port; the port is the first line printed.\n");
}

// The whole text must be decimal digits within 0..1,000,000: "8680" gives 8680, while "", "12x"
// and "-1" fail. Callers check the tighter port limit themselves.
bool ParseInt(const char* text, int& value) {
  char* end = nullptr;
  const long parsed = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || parsed < 0 || parsed > 1'000'000) return false;
  value = static_cast<int>(parsed);
  return true;
}

// Every option takes a value. A repeated option overrides the earlier one, except --gateway, whose
// items are appended.
bool ParseArgs(int argc, char** argv, int first, Settings& s) {
  for (int i = first; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // An option with no value after it makes the whole command line invalid.
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--room") {
      s.room = value;
    } else if (arg == "--version") {
      s.version = value;
    } else if (arg == "--key") {
      s.key = value;
    } else if (arg == "--plain") {
      s.plain = value;
      s.plainGiven = true;
    } else if (arg == "--listen") {
      const std::string_view listen = value;
      const std::size_t colon = listen.rfind(':');
      if (colon == std::string_view::npos) return false;
      s.host = std::string(listen.substr(0, colon));
      if (!ParseInt(std::string(listen.substr(colon + 1)).c_str(), s.port) || s.port > 65535)
        return false;
    } else if (arg == "--misbehave") {
      if (!ParseMode(value, s.mode)) return false;
    } else if (arg == "--delay") {
      if (!ParseInt(value, s.delaySeconds)) return false;
    } else if (arg == "--stop-after") {
      if (!ParseInt(value, s.stopAfterSeconds)) return false;
    } else if (arg == "--fail-first") {
      if (!ParseInt(value, s.failFirst)) return false;
    } else if (arg == "--gateway") {
      std::string_view list = value;
      // "a:1,b:2" yields two entries. A trailing comma ends the loop with an empty rest. A leading
      // comma gives an empty item with no colon and fails, as does an empty host (colon at 0).
      while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = list.substr(0, comma);
        const std::size_t colon = item.rfind(':');
        int port = 0;
        if (colon == std::string_view::npos || colon == 0 ||
            !ParseInt(std::string(item.substr(colon + 1)).c_str(), port) || port > 65535)
          return false;
        s.gatewayServers.emplace_back(std::string(item.substr(0, colon)), port);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      }
      // An empty --gateway value is refused, since an empty list would mean no gateway.
      if (s.gatewayServers.empty()) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Command-line texts are UTF-8; what gets enciphered is their code page 936 form.
AnsiText PlainText(const Settings& s) {
  return kestrova::text::Utf8ToGbk(s.plainGiven ? s.plain : s.room + "#" + s.version);
}

// Built once per server run; Serve sends the same bytes on every successful /config answer.
AnsiText ConfigText(const Settings& s) {
  const AnsiText plain = PlainText(s);
  const AnsiText key = kestrova::text::Utf8ToGbk(s.key);
  using kestrova::config::EncipherConfig;
  AnsiText text = EncipherConfig(plain, key);
  // The tag is the last kConfigTagLength characters of the enciphered text.
  const std::size_t tagAt = text.size() - kestrova::config::kConfigTagLength;
  switch (s.mode) {
    case Mode::WrongTag:
      // Enciphered under a different key, so the tag belongs to another key.
      return EncipherConfig(plain, key + "0");
    case Mode::LowerTag:
      // Only hex letters inside the tag are lowered; the body before it is left as it was.
      for (std::size_t i = tagAt; i < text.size(); ++i) {
        if (text[i] >= 'A' && text[i] <= 'F') text[i] = static_cast<char>(text[i] - 'A' + 'a');
      }
      return text;
    case Mode::Empty:
      return {};
    case Mode::Nul:
      // Inside the hex body, so the text is cut before its tag.
      text.insert(tagAt / 2, 1, '\0');
      return text;
    case Mode::NulTail:
      // The full valid text is kept whole, with a NUL and extra bytes after it.
      return text + AnsiText(1, '\0') + "trailing bytes after the text";
    case Mode::Huge: {
      // Valid, but padded with enciphered zero bytes to 10 MB: only a body limit stops it.
      AnsiText huge = text.substr(0, tagAt);
      // Each "A1" adds two characters, so the padding count is half the room left. For example, a
      // 40-character body and an 8-character tag give (10,000,000 − 48) / 2 = 4,999,976 pairs, and
      // 10,000,000 characters in all.
      const std::size_t padding =
          (kHugeBodyBytes - huge.size() - kestrova::config::kConfigTagLength) / 2;
      huge.reserve(kHugeBodyBytes);
      for (std::size_t i = 0; i < padding; ++i) huge += "A1";
      return huge + text.substr(tagAt);
    }
    case Mode::GarbageBody: {
      AnsiText junk;
      // A fixed-seed xorshift, so the 512 junk bytes are the same on every run.
      std::uint32_t x = 2463534242u;
      for (int i = 0; i < 512; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        junk.push_back(static_cast<char>(x & 0xFF));
      }
      return junk;
    }
    default:
      return text;
  }
}

// send may take only part of the bytes, so it loops until all are gone. MSG_NOSIGNAL turns a peer
// that has gone into an error return rather than SIGPIPE. An error or a zero return gives false.
bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Waits up to `seconds` (forever when negative) while the peer stays connected and the server
// runs; false when either ended first.
bool WaitConnected(int fd, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Polls in 100 ms steps so that g_stop is seen promptly. With a negative `seconds` the deadline
  // is never consulted.
  while (!g_stop && (seconds < 0 || std::chrono::steady_clock::now() < until)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char scratch[256];
      // Whatever the peer sends is read and dropped; a return of 0 means the peer closed.
      if (::recv(fd, scratch, sizeof scratch, 0) <= 0) return false;
    }
  }
  return !g_stop;
}

// For HEAD, Content-Length still gives the body's size but the body is left out. Connection: close
// matches the one request served per connection.
std::string Response(const char* status, std::string_view body, bool headOnly,
                     const char* type = "text/plain") {
  std::string out = std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n";
  if (!headOnly) out.append(body);
  return out;
}

// The gateway's answer as the platform's web client reads it.
std::string GatewayAnswer(const Settings& s) {
  std::string servers;
  for (const auto& [host, port] : s.gatewayServers) {
    if (!servers.empty()) servers += ",";
    servers += "{\"domain\":\"" + host + "\",\"port\":" + std::to_string(port) + "}";
  }
  return "{\"error\":0,\"msg\":\"ok\",\"data\":{\"wss\":[" + servers + "]}}";
}

// Reads until the blank line ending the headers, 64 KiB, or a stop. A read that waits 10 s with
// nothing arriving, an error, or a closed peer returns without answering. A POST body is never
// read.
void Serve(int fd, const Settings& s, const AnsiText& configText) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 && !g_stop) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 10'000);
    if (ready <= 0) return;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return;
    request.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string line = request.substr(0, request.find("\r\n"));
  std::fprintf(stderr, "config-server: %s\n", line.c_str());
  const bool head = line.rfind("HEAD ", 0) == 0;
  const bool get = line.rfind("GET ", 0) == 0;
  const bool post = line.rfind("POST ", 0) == 0;
  // The path lies between the first two spaces; with no second space, substr takes the rest of the
  // line.
  const std::size_t pathStart = line.find(' ');
  const std::size_t pathEnd = line.find(' ', pathStart + 1);
  const std::string path = pathStart == std::string::npos
                               ? std::string()
                               : line.substr(pathStart + 1, pathEnd - pathStart - 1);
  // A gateway request needs --gateway, a POST, the path prefix, and "?isH5=1" anywhere in the
  // path.
  const bool gateway = post && !s.gatewayServers.empty() && path.rfind(kGatewayPath, 0) == 0 &&
                       path.find("?isH5=1") != std::string::npos;
  // Apart from gateway requests, only GET or HEAD of exactly /config is served; everything else
  // gets a 404.
  if (!gateway && ((!get && !head) || path != "/config")) {
    SendAll(fd, Response("404 Not Found", "not found\n", head));
    return;
  }
  // One counter for all connection threads. fetch_add is atomic, so with --fail-first 2 exactly
  // the first two /config requests get the 500. Gateway requests are not counted.
  static std::atomic<int> requestsSeen{0};
  if (!gateway && requestsSeen.fetch_add(1) < s.failFirst) {
    SendAll(fd, Response("500 Internal Server Error", "try again later\n", head));
    return;
  }
  // These response modes apply to gateway requests too, including the redirect to /config. The
  // body modes only change configText, which a gateway answer never uses.
  switch (s.mode) {
    case Mode::ServerError:
      SendAll(fd, Response("500 Internal Server Error", "server error\n", head));
      return;
    case Mode::RedirectLoop:
      SendAll(fd,
              "HTTP/1.1 302 Found\r\nLocation: /config\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n");
      return;
    case Mode::Silent:
      WaitConnected(fd, -1);
      return;
    case Mode::Slow:
      // Returns without an answer if the peer left or the server is stopping during the delay.
      if (!WaitConnected(fd, s.delaySeconds)) return;
      break;
    case Mode::Garbage:
      // The length is given explicitly because the bytes contain NULs, which would cut a
      // string_view built from the literal alone.
      SendAll(fd, std::string_view("\x16\x03\x01\x00\xA5garbage, not HTTP\r\n\x00\xFF\xFE", 27));
      return;
    default:
      break;
  }
  if (gateway) {
    SendAll(fd, Response("200 OK", GatewayAnswer(s), false, "application/json"));
    return;
  }
  SendAll(fd, Response("200 OK", configText, head));
}

// The thread sets `done` as its last step, so the accept loop can join it without blocking; the
// flag is shared so it outlives whichever side finishes first.
struct Connection {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

int RunServer(const Settings& s) {
  const AnsiText configText = ConfigText(s);
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) {
    std::perror("socket");
    return 1;
  }
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(s.port));
  if (::inet_pton(AF_INET, s.host.c_str(), &address.sin_addr) != 1) {
    std::fprintf(stderr, "config-server: not an IPv4 address: %s\n", s.host.c_str());
    return 2;
  }
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  // With port 0 the kernel picks the port. It is read back here and printed as the first line,
  // flushed so that a parent reading a pipe sees it at once.
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::printf("%d\n", ntohs(address.sin_port));
  std::fflush(stdout);

  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  // Used only when stopAfterSeconds is above 0.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(s.stopAfterSeconds);
  std::list<Connection> connections;
  while (!g_stop) {
    if (s.stopAfterSeconds > 0 && std::chrono::steady_clock::now() >= deadline) break;
    // Joins and drops finished connection threads on each pass, before the next accept.
    for (auto it = connections.begin(); it != connections.end();) {
      if (*it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (connections.size() >= kMaxConnections) {
      ::close(client);
      continue;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    // s and configText are captured by reference; this holds because RunServer joins every thread
    // before they go out of scope.
    connections.push_back(Connection{std::thread([client, &s, &configText, done] {
                                       Serve(client, s, configText);
                                       ::shutdown(client, SHUT_RDWR);
                                       ::close(client);
                                       *done = true;
                                     }),
                                     done});
  }
  // Wakes threads still in a Silent or Slow wait or a header read, so the joins below can finish.
  g_stop = true;
  ::close(listener);
  for (Connection& c : connections) c.thread.join();
  return 0;
}

}  // namespace

// "encipher" or "serve" as the first argument picks the command, and options then start at
// argv[2]; otherwise they start at argv[1]. --help is recognised only as the first argument.
int main(int argc, char** argv) {
  Settings settings;
  int first = 1;
  bool encipher = false;
  if (argc > 1 && std::string_view(argv[1]) == "encipher") {
    encipher = true;
    first = 2;
  } else if (argc > 1 && std::string_view(argv[1]) == "serve") {
    first = 2;
  } else if (argc > 1 &&
             (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    Usage();
    return 0;
  }
  if (!ParseArgs(argc, argv, first, settings)) {
    Usage();
    return 2;
  }
  if (encipher) {
    const AnsiText text = kestrova::config::EncipherConfig(PlainText(settings),
                                                           kestrova::text::Utf8ToGbk(settings.key));
    std::printf("%s\n", text.c_str());
    // An empty enciphered text counts as failure.
    return text.empty() ? 1 : 0;
  }
  return RunServer(settings);
}
