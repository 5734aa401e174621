#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A request to the hub as its bytes come in: a strict reader of an HTTP/1.x request head and
// the body it declares. Strict because the hub faces any peer: what it cannot read exactly is
// refused with the status that says why, never guessed at. A pure value over bytes; no Qt.
namespace kestrova::hub {

enum class HttpMethod {
  Get,
  Head,
  Other,  // a well-formed method the hub does not take: 405
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Other;
  std::string path;   // the target up to '?', as sent (not decoded)
  std::string query;  // after the '?', as sent; empty without one
  // The Host header's host in lower case, without its port: "127.0.0.1", "[::1]", "hub.lan".
  std::string host;
  // Every header line, the name in lower case, the value without the spaces around it.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (lower case), or empty.
  std::string_view Header(std::string_view name) const;
};

struct RequestRead {
  enum class Status {
    // More bytes are needed: `used` of them in all once the head has ended and only its body is
    // awaited, 0 while the head has not.
    Incomplete,
    Ok,   // `request` holds the request; `used` bytes were its head and body
    Bad,  // answer `answer` with `why`; the connection goes
  };
  Status status = Status::Incomplete;
  std::size_t used = 0;
  int answer = 0;
  std::string why;
  HttpRequest request;
};

// Reads the request at the start of `bytes`, which must not grow past `maxBytes` (head and body
// together): past it, Bad with 431 while the head has not ended, 413 when the body it declares
// would not fit. The request line is METHOD SP TARGET SP HTTP/1.0 or HTTP/1.1, the target in
// origin form; lines end in CR LF or LF; empty lines before the request line are skipped. Bad
// (400) for a line the grammar does not allow (a folded header, a control character, a name with
// a space), for a Host that is missing, repeated, empty or with a port that is not a number, and
// for a Content-Length that is not one plain decimal number; 505 for another HTTP version; 501
// for any Transfer-Encoding, since no request to the hub carries a body of unknown length.
RequestRead ReadRequest(std::string_view bytes, std::size_t maxBytes);

}  // namespace kestrova::hub
