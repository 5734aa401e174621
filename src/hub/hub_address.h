#pragma once

#include <QHostAddress>
#include <QString>
#include <QUrl>
#include <optional>

// Where the hub listens and where a follower finds one, as the command line gives them.
namespace kestrova::hub {

struct ServeAddress {
  QHostAddress address = QHostAddress(QHostAddress::LocalHost);
  quint16 port = 0;  // 0: any free port, said once listening
};

// "[ADDRESS:]PORT": loopback unless an address is given. ADDRESS is an IPv4 or bracketed IPv6
// literal, or localhost; PORT 0 to 65535. Nothing, with the reason in `why`, otherwise.
std::optional<ServeAddress> ParseServeAddress(const QString& text, QString* why);

// Whether only this machine can reach the address; any other needs a token.
bool IsLoopback(const ServeAddress& where);

// The smallest token a hub takes: guessing one must be hopeless, and it must travel unchanged
// in a header and a query (visible ASCII).
inline constexpr int kMinTokenLength = 16;
// Nothing when the token is fit, else why not.
std::optional<QString> TokenComplaint(const QString& token);

// "http://HOST[:PORT][/PATH]" (or https://) of a Kestrova started with --serve: the scheme, host,
// port and path, without user, query or fragment (a token goes in --hub-token). Nothing, with the
// reason in `why`, otherwise.
std::optional<QUrl> ParseHubUrl(const QString& text, QString* why);
// The hub's event stream under its address.
QUrl EventsUrl(const QUrl& hub);

}  // namespace kestrova::hub
