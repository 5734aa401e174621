#include "push/receiver.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <utility>

namespace kestrova::push {
namespace {

constexpr std::string_view kHidden = "***";

struct UrlParts {
  std::string scheme;         // lower case
  std::string_view userinfo;  // before the last "@" of the authority, if there is one
  bool hasUserinfo = false;
  std::string_view hostPort;  // the rest of the authority
  std::string_view rest;      // path, query and fragment
};

bool IsAlnum(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0;
}
bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Addresses are typed or pasted; a space or a control character in one is a mistake, and would
// otherwise reach a request line.
bool PlainText(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte != 0x7F;
  });
}

std::optional<UrlParts> Split(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlParts parts;
  for (char c : url.substr(0, colon)) {
    if (!IsAlnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    parts.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::string_view afterScheme = url.substr(colon + 3);
  const std::size_t authorityEnd = afterScheme.find_first_of("/?#");
  const std::string_view authority = afterScheme.substr(0, authorityEnd);
  parts.rest = authorityEnd == std::string_view::npos ? std::string_view()
                                                      : afterScheme.substr(authorityEnd);
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    parts.hasUserinfo = true;
    parts.userinfo = authority.substr(0, at);
    parts.hostPort = authority.substr(at + 1);
  } else {
    parts.hostPort = authority;
  }
  return parts;
}

bool AllOf(std::string_view text, bool (*allowed)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), allowed);
}

bool HostChar(char c) {
  return IsAlnum(c) || c == '.' || c == '-' || c == '_';
}
bool KeyChar(char c) {
  return IsAlnum(c) || c == '-' || c == '_';
}

struct HostAndPort {
  std::string_view host;  // as written, brackets and all
  std::optional<std::string_view> port;
};

// HOST, HOST:PORT, [V6] or [V6]:PORT, split; nothing when the host is none of these.
std::optional<HostAndPort> SplitHostPort(std::string_view hostPort) {
  HostAndPort split;
  std::string_view after;
  if (!hostPort.empty() && hostPort.front() == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos || close < 2) return std::nullopt;
    const std::string_view inside = hostPort.substr(1, close - 1);
    const bool v6 = std::all_of(inside.begin(), inside.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
    });
    if (!v6) return std::nullopt;
    split.host = hostPort.substr(0, close + 1);
    after = hostPort.substr(close + 1);
  } else {
    const std::size_t colon = hostPort.find(':');
    split.host = hostPort.substr(0, colon);
    if (!AllOf(split.host, HostChar)) return std::nullopt;
    if (colon != std::string_view::npos) after = hostPort.substr(colon);
  }
  if (!after.empty()) {
    if (after.front() != ':') return std::nullopt;
    split.port = after.substr(1);
  }
  return split;
}

// A port from 1 to 65535.
std::optional<std::uint16_t> Port(std::string_view text) {
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// HOST, HOST:PORT, [V6] or [V6]:PORT; the port, when given, from 1 to 65535. The host comes out
// without brackets (the MQTT library wants the bare IPv6 address), the port when there is one.
bool ValidHostPort(std::string_view hostPort, std::string* host = nullptr,
                   std::optional<std::uint16_t>* port = nullptr) {
  const std::optional<HostAndPort> split = SplitHostPort(hostPort);
  if (!split) return false;
  std::optional<std::uint16_t> number;
  if (split->port && !(number = Port(*split->port))) return false;
  if (port != nullptr) *port = number;
  if (host != nullptr) {
    const std::string_view bare =
        split->host.front() == '[' ? split->host.substr(1, split->host.size() - 2) : split->host;
    *host = std::string(bare);
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

bool EmptyPath(std::string_view rest) {
  return rest.empty() || rest == "/";
}

// The telegram chat: a number (negative for groups) or @channelname.
bool ValidChat(std::string_view chat) {
  if (chat.empty()) return false;
  if (chat.front() == '@') return chat.size() >= 2 && AllOf(chat.substr(1), KeyChar);
  const std::string_view digits = chat.front() == '-' ? chat.substr(1) : chat;
  return AllOf(digits, [](char c) { return IsDigit(c); });
}

// A bot token is the bot's number, a colon and its key.
bool ValidBotToken(std::string_view token) {
  const std::size_t colon = token.find(':');
  return colon != std::string_view::npos &&
         AllOf(token.substr(0, colon), [](char c) { return IsDigit(c); }) &&
         AllOf(token.substr(colon + 1), KeyChar);
}

// Server酱's newer keys ("sctp<number>t…") have a host of their own per user.
std::string ServerChanOrigin(std::string_view key) {
  if (key.size() > 5 && key.substr(0, 4) == "sctp") {
    const std::size_t t = key.find('t', 4);
    if (t != std::string_view::npos && t > 4 &&
        std::all_of(key.begin() + 4, key.begin() + static_cast<std::ptrdiff_t>(t), IsDigit)) {
      return "https://" + std::string(key.substr(4, t - 4)) + ".push.ft07.com";
    }
  }
  return "https://sctapi.ftqq.com";
}

// ntfy://[TOKEN@]HOST[:PORT]/TOPIC; topics are letters, digits, "-" and "_", at most 64.
std::optional<Receiver> ParseNtfy(const UrlParts& parts, Receiver receiver) {
  const std::string_view topic = parts.rest.empty() ? parts.rest : parts.rest.substr(1);
  if (parts.rest.empty() || parts.rest.front() != '/' || topic.size() > 64 ||
      !AllOf(topic, KeyChar) || !ValidHostPort(parts.hostPort) ||
      (parts.hasUserinfo && !AllOf(parts.userinfo, KeyChar))) {
    return std::nullopt;
  }
  receiver.kind = ReceiverKind::Ntfy;
  receiver.origin = "https://" + std::string(parts.hostPort);
  receiver.secret = std::string(parts.userinfo);
  receiver.target = std::string(topic);
  // The topic of a public server is as good as a password: whoever knows it can read along.
  receiver.shown = "ntfy://" + std::string(parts.hasUserinfo ? "***@" : "") +
                   std::string(parts.hostPort) + "/" + std::string(kHidden);
  return receiver;
}

// bark://KEY@HOST[:PORT], or bark://KEY for Bark's own server.
std::optional<Receiver> ParseBark(const UrlParts& parts, Receiver receiver) {
  const std::string_view key = parts.hasUserinfo ? parts.userinfo : parts.hostPort;
  const std::string host = parts.hasUserinfo ? std::string(parts.hostPort) : "api.day.app";
  if (!AllOf(key, KeyChar) || !ValidHostPort(host) || !EmptyPath(parts.rest)) {
    return std::nullopt;
  }
  receiver.kind = ReceiverKind::Bark;
  receiver.origin = "https://" + host;
  receiver.secret = std::string(key);
  receiver.shown = "bark://***@" + host;
  return receiver;
}

// serverchan://SENDKEY
std::optional<Receiver> ParseServerChan(const UrlParts& parts, Receiver receiver) {
  if (parts.hasUserinfo || !AllOf(parts.hostPort, KeyChar) || !EmptyPath(parts.rest)) {
    return std::nullopt;
  }
  receiver.kind = ReceiverKind::ServerChan;
  receiver.origin = ServerChanOrigin(parts.hostPort);
  receiver.secret = std::string(parts.hostPort);
  receiver.shown = "serverchan://***";
  return receiver;
}

// telegram://BOTTOKEN@CHATID. The chat may itself begin with "@", so the token ends at the first
// "@", not the last.
std::optional<Receiver> ParseTelegram(std::string_view url, Receiver receiver) {
  const std::string_view afterScheme = url.substr(url.find("://") + 3);
  if (afterScheme.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  const std::size_t at = afterScheme.find('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view token = afterScheme.substr(0, at);
  const std::string_view chat = afterScheme.substr(at + 1);
  if (!ValidBotToken(token) || !ValidChat(chat)) return std::nullopt;
  receiver.kind = ReceiverKind::Telegram;
  receiver.origin = "https://api.telegram.org";
  receiver.secret = std::string(token);
  receiver.target = std::string(chat);
  receiver.shown = "telegram://***@" + std::string(chat);
  return receiver;
}

// An address's path and its query ("?NAME=VALUE"), split at the "?". A fragment is no part of
// any address these forms take.
struct PathAndQuery {
  std::string_view path;
  std::string_view query;  // from the "?" on; empty when there is none
};
std::optional<PathAndQuery> SplitQuery(std::string_view rest) {
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  const std::size_t question = rest.find('?');
  if (question == std::string_view::npos) return PathAndQuery{rest, {}};
  return PathAndQuery{rest.substr(0, question), rest.substr(question)};
}

// The one field a bot's query may hold, percent-decoded; empty when there is no query. Nothing
// when the query holds anything else: a misspelt field would otherwise send unsigned or
// unauthorised requests, and the user would learn it only from the group's silence.
std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
  if (query.empty()) return std::string();
  const std::string prefix = "?" + std::string(name) + "=";
  if (query.substr(0, prefix.size()) != prefix) return std::nullopt;
  const std::string_view raw = query.substr(prefix.size());
  if (raw.find('&') != std::string_view::npos) return std::nullopt;
  std::optional<std::string> value = PercentDecoded(raw);
  // It goes into a header or a signature: no spaces or control characters.
  if (!value || value->empty() || !PlainText(*value)) return std::nullopt;
  return value;
}

// A QQ group number: digits, not zero, small enough for the number the request carries.
bool ValidGroup(std::string_view group) {
  return AllOf(group, IsDigit) && group.size() <= 18 && group.front() != '0';
}

// onebot://HOST[:PORT]/GROUP[?access_token=TOKEN]; onebots:// speaks HTTPS. The group is no
// secret (everyone in it knows it), and shows which of several bots a note is about.
std::optional<Receiver> ParseOneBot(const UrlParts& parts, Receiver receiver) {
  const std::optional<PathAndQuery> split = SplitQuery(parts.rest);
  if (!split || parts.hasUserinfo || !ValidHostPort(parts.hostPort) || split->path.empty()) {
    return std::nullopt;
  }
  const std::string_view group = split->path.substr(1);
  std::optional<std::string> token = QueryValue(split->query, "access_token");
  if (!ValidGroup(group) || !token) return std::nullopt;
  const bool tls = parts.scheme == "onebots";
  receiver.kind = ReceiverKind::OneBot;
  receiver.origin = (tls ? "https://" : "http://") + std::string(parts.hostPort);
  receiver.secret = std::move(*token);
  receiver.target = std::string(group);
  receiver.shown = parts.scheme + "://" + std::string(parts.hostPort) + "/" + receiver.target;
  return receiver;
}

// wecom://KEY, dingtalk://TOKEN[?secret=SECRET] and feishu://HOOK[?secret=SECRET]: a robot's key
// where a host would be, and for the two that sign, the signing secret.
std::optional<Receiver> ParseRobot(const UrlParts& parts, Receiver receiver) {
  const std::optional<PathAndQuery> split = SplitQuery(parts.rest);
  if (!split || parts.hasUserinfo || !AllOf(parts.hostPort, KeyChar) || !EmptyPath(split->path)) {
    return std::nullopt;
  }
  // The WeCom robot is not signed: its key is all there is.
  std::optional<std::string> secret = std::string();
  if (parts.scheme != "wecom") {
    secret = QueryValue(split->query, "secret");
  } else if (!split->query.empty()) {
    return std::nullopt;
  }
  if (!secret) return std::nullopt;
  if (parts.scheme == "wecom") {
    receiver.kind = ReceiverKind::WeCom;
    receiver.origin = "https://qyapi.weixin.qq.com";
  } else if (parts.scheme == "dingtalk") {
    receiver.kind = ReceiverKind::DingTalk;
    receiver.origin = "https://oapi.dingtalk.com";
  } else {
    receiver.kind = ReceiverKind::Feishu;
    receiver.origin = "https://open.feishu.cn";
  }
  receiver.secret = std::string(parts.hostPort);
  receiver.signingSecret = std::move(*secret);
  receiver.shown = parts.scheme + "://" + std::string(kHidden);
  return receiver;
}

bool RobotScheme(std::string_view scheme) {
  return scheme == "wecom" || scheme == "dingtalk" || scheme == "feishu";
}

std::optional<Receiver> ParseService(const UrlParts& parts, std::string_view url) {
  Receiver receiver;
  receiver.url = std::string(url);
  if (parts.scheme == "ntfy") return ParseNtfy(parts, std::move(receiver));
  if (parts.scheme == "bark") return ParseBark(parts, std::move(receiver));
  if (parts.scheme == "serverchan") return ParseServerChan(parts, std::move(receiver));
  if (parts.scheme == "telegram") return ParseTelegram(url, std::move(receiver));
  if (parts.scheme == "onebot" || parts.scheme == "onebots") {
    return ParseOneBot(parts, std::move(receiver));
  }
  if (RobotScheme(parts.scheme)) return ParseRobot(parts, std::move(receiver));
  return std::nullopt;
}

// SCHEME://HOST[:PORT], then "/***" when anything follows: a webhook's path and query are where
// its secret usually sits.
std::string ShownPlain(const UrlParts& parts) {
  return parts.scheme + "://" + std::string(parts.hostPort) +
         (EmptyPath(parts.rest) ? std::string(parts.rest) : "/" + std::string(kHidden));
}

}  // namespace

std::optional<Receiver> ParseReceiver(std::string_view url) {
  if (!PlainText(url)) return std::nullopt;
  const std::optional<UrlParts> parts = Split(url);
  if (!parts) return std::nullopt;
  if (parts->scheme == "http" || parts->scheme == "https") {
    if (!ValidHostPort(parts->hostPort)) return std::nullopt;
    Receiver receiver;
    receiver.kind = ReceiverKind::Json;
    receiver.url = std::string(url);
    receiver.shown = ShownPlain(*parts);
    return receiver;
  }
  return ParseService(*parts, url);
}

std::optional<BrokerAddress> ParseBrokerAddress(std::string_view url) {
  if (!PlainText(url)) return std::nullopt;
  const std::optional<UrlParts> parts = Split(url);
  if (!parts || (parts->scheme != "mqtt" && parts->scheme != "mqtts")) return std::nullopt;
  BrokerAddress broker;
  broker.tls = parts->scheme == "mqtts";
  std::optional<std::uint16_t> port;
  if (!ValidHostPort(parts->hostPort, &broker.host, &port)) return std::nullopt;
  broker.port = port.value_or(broker.tls ? 8883 : 1883);
  // The topic is the whole path after its first "/", levels and all; one to publish on, so no
  // wildcards, and none of the broker's own "$" topics.
  if (parts->rest.size() < 2 || parts->rest.front() != '/') return std::nullopt;
  broker.topic = std::string(parts->rest.substr(1));
  if (broker.topic.find_first_of("+#?") != std::string::npos || broker.topic.front() == '$') {
    return std::nullopt;
  }
  std::string shownUser;
  if (parts->hasUserinfo) {
    const std::size_t colon = parts->userinfo.find(':');
    const std::optional<std::string> user = PercentDecoded(parts->userinfo.substr(0, colon));
    if (!user || user->empty()) return std::nullopt;
    broker.user = *user;
    shownUser = std::string(parts->userinfo.substr(0, colon));
    if (colon != std::string_view::npos) {
      const std::optional<std::string> password = PercentDecoded(parts->userinfo.substr(colon + 1));
      if (!password) return std::nullopt;
      broker.password = *password;
      shownUser += ":" + std::string(kHidden);
    }
    shownUser += "@";
  }
  broker.shown =
      parts->scheme + "://" + shownUser + std::string(parts->hostPort) + "/" + broker.topic;
  return broker;
}

std::string ShownAddress(std::string_view url) {
  if (const std::optional<Receiver> receiver = ParseReceiver(url)) return receiver->shown;
  if (const std::optional<BrokerAddress> broker = ParseBrokerAddress(url)) return broker->shown;
  const std::optional<UrlParts> parts = PlainText(url) ? Split(url) : std::nullopt;
  if (!parts) return std::string(kHidden);
  // A known scheme that did not parse may have its secret where a host would be, and so may
  // anything whose host is no host.
  if (parts->scheme == "serverchan" || parts->scheme == "bark" || parts->scheme == "telegram" ||
      RobotScheme(parts->scheme) || !ValidHostPort(parts->hostPort)) {
    return parts->scheme + "://" + std::string(kHidden);
  }
  return ShownPlain(*parts);
}

}  // namespace kestrova::push
