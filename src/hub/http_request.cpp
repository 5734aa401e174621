#include "hub/http_request.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kestrova::hub {
namespace {

constexpr std::string_view kDigits = "0123456789";

bool IsTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

// A field value's bytes: visible characters, spaces and tabs, and any byte of 0x80 or more.
bool IsValueChar(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
}

// What a target in origin form may hold: the visible ASCII characters.
bool IsTargetChar(char c) {
  return c > 0x20 && c < 0x7F;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return lower;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of(kDigits) == std::string_view::npos;
}

// A host as a Host header names it: a bracketed IPv6 literal, or a name or IPv4 address of the
// characters a URI's host may hold.
bool IsHost(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    const std::string_view inside = host.substr(1, host.size() - 2);
    return inside.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
  }
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
  });
}

// The host of a Host value without its port, lower case; nothing when the value is no host or
// its port no number from 0 to 65535.
std::optional<std::string> HostOf(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  const std::size_t close = value.rfind(']');
  const std::size_t colon = value.rfind(':');
  if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
    if (!AllDigits(port) || port.size() > 5 || std::stoul(std::string(port)) > 65535) {
      return std::nullopt;
    }
  }
  if (!IsHost(host)) return std::nullopt;
  return Lower(host);
}

// One plain decimal number that fits in 64 bits, or nothing.
std::optional<std::uint64_t> Decimal(std::string_view text) {
  if (!AllDigits(text)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RequestRead Refuse(int answer, std::string why) {
  RequestRead read;
  read.status = RequestRead::Status::Bad;
  read.answer = answer;
  read.why = std::move(why);
  return read;
}

// The request line's method, target and version into `read`; false (with `read` set Bad) when
// the line is not one.
bool TakeRequestLine(std::string_view line, RequestRead& read) {
  const std::size_t first = line.find(' ');
  const std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : line.find(' ', first + 1);
  if (second == std::string_view::npos) {
    read = Refuse(400, "the request line is not METHOD TARGET VERSION");
    return false;
  }
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!IsToken(method) || target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), IsTargetChar)) {
    read = Refuse(400, "the request line is not METHOD /TARGET VERSION");
    return false;
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    const bool http = version.size() == 8 && version.starts_with("HTTP/") &&
                      kDigits.find(version[5]) != std::string_view::npos && version[6] == '.' &&
                      kDigits.find(version[7]) != std::string_view::npos;
    read = http ? Refuse(505, "this hub speaks HTTP/1.1")
                : Refuse(400, "the request line has no HTTP version");
    return false;
  }
  HttpRequest& request = read.request;
  request.method = method == "GET"    ? HttpMethod::Get
                   : method == "HEAD" ? HttpMethod::Head
                                      : HttpMethod::Other;
  const std::size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  return true;
}

// The headers' lines into `read`; false (with `read` set Bad) at the first that is not one.
bool TakeHeaderLine(std::string_view line, RequestRead& read) {
  if (line.front() == ' ' || line.front() == '\t') {
    read = Refuse(400, "a header line is folded");
    return false;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) {
    read = Refuse(400, "a header line is not NAME: VALUE");
    return false;
  }
  const std::string_view value = Trim(line.substr(colon + 1));
  if (!std::all_of(value.begin(), value.end(), IsValueChar)) {
    read = Refuse(400, "a header holds a control character");
    return false;
  }
  read.request.headers.emplace_back(Lower(line.substr(0, colon)), std::string(value));
  return true;
}

// One Content-Length value into `length`: a list or a repeat of the same number is one length;
// false for any other.
bool TakeLength(std::string_view value, std::optional<std::uint64_t>& length) {
  while (true) {
    const std::size_t comma = value.find(',');
    const std::optional<std::uint64_t> one = Decimal(Trim(value.substr(0, comma)));
    if (!one || (length && length != one)) return false;
    length = one;
    if (comma == std::string_view::npos) return true;
    value.remove_prefix(comma + 1);
  }
}

// Host, Transfer-Encoding and Content-Length, once every header is in; the body's length, or
// nothing with `read` set Bad.
std::optional<std::uint64_t> CheckHeaders(RequestRead& read) {
  HttpRequest& request = read.request;
  int hosts = 0;
  std::optional<std::string> host;
  std::optional<std::uint64_t> length;
  bool encoded = false;
  for (const auto& [name, value] : request.headers) {
    if (name == "host") {
      ++hosts;
      host = HostOf(value);
    } else if (name == "transfer-encoding") {
      encoded = true;
    } else if (name == "content-length" && !TakeLength(value, length)) {
      read = Refuse(400, "Content-Length is not one decimal number");
      return std::nullopt;
    }
  }
  if (hosts != 1 || !host) {
    read = Refuse(400, hosts == 0  ? "a request needs a Host header"
                       : hosts > 1 ? "a request has one Host header"
                                   : "the Host header is not HOST or HOST:PORT");
    return std::nullopt;
  }
  request.host = std::move(*host);
  if (encoded) {
    read = length ? Refuse(400, "a request has Content-Length or Transfer-Encoding, not both")
                  : Refuse(501, "a request to this hub has no Transfer-Encoding");
    return std::nullopt;
  }
  return length.value_or(0);
}

// The request line and header lines into `read`, up to the blank line that ends them; where
// the head ends, or nothing with `read` Incomplete or Bad.
std::optional<std::size_t> ReadHead(std::string_view bytes, std::size_t maxBytes,
                                    RequestRead& read) {
  // Empty lines before a request are left over from the one before it, in the clients that end
  // a body with an extra line break.
  std::size_t at = 0;
  while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
  bool requestLine = true;
  while (true) {
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string_view::npos) {
      if (bytes.size() >= maxBytes) read = Refuse(431, "the request's head is too large");
      return std::nullopt;
    }
    std::string_view line = bytes.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = end + 1;
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
      read = Refuse(400, "a line holds a CR or a NUL");
      return std::nullopt;
    }
    if (requestLine) {
      if (!TakeRequestLine(line, read)) return std::nullopt;
      requestLine = false;
    } else if (line.empty()) {
      break;
    } else if (!TakeHeaderLine(line, read)) {
      return std::nullopt;
    }
  }
  if (at > maxBytes) {
    read = Refuse(431, "the request's head is too large");
    return std::nullopt;
  }
  return at;
}

}  // namespace

std::string_view HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

RequestRead ReadRequest(std::string_view bytes, std::size_t maxBytes) {
  RequestRead read;
  const std::optional<std::size_t> head = ReadHead(bytes, maxBytes, read);
  if (!head) {
    if (read.status == RequestRead::Status::Incomplete) read.request = {};
    return read;
  }
  const std::optional<std::uint64_t> length = CheckHeaders(read);
  if (!length) return read;
  if (*length > maxBytes - *head) return Refuse(413, "a request to this hub carries no such body");
  read.used = *head + static_cast<std::size_t>(*length);
  if (bytes.size() < read.used) {
    read.request = {};
    return read;
  }
  read.status = RequestRead::Status::Ok;
  return read;
}

}  // namespace kestrova::hub
