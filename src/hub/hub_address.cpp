#include "hub/hub_address.h"

#include <algorithm>

namespace kestrova::hub {

std::optional<ServeAddress> ParseServeAddress(const QString& text, QString* why) {
  const auto fail = [why](const QString& reason) -> std::optional<ServeAddress> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  ServeAddress where;
  QString portText = text;
  const qsizetype colon = text.lastIndexOf(QLatin1Char(':'));
  if (colon >= 0) {
    QString host = text.left(colon);
    portText = text.mid(colon + 1);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) {
      host = host.mid(1, host.size() - 2);
    } else if (host.contains(QLatin1Char(':'))) {
      return fail(QStringLiteral("write an IPv6 address in brackets, [::1]:PORT: ") + text);
    }
    if (host == QStringLiteral("localhost")) {
      where.address = QHostAddress(QHostAddress::LocalHost);
    } else if (!where.address.setAddress(host)) {
      return fail(QStringLiteral("not an IP address: ") + host);
    }
  }
  bool ok = false;
  const uint port = portText.toUInt(&ok);
  if (!ok || port > 65535 || portText.startsWith(QLatin1Char('+'))) {
    return fail(QStringLiteral("not a port from 0 to 65535: ") + portText);
  }
  where.port = static_cast<quint16>(port);
  return where;
}

bool IsLoopback(const ServeAddress& where) {
  return where.address.isLoopback();
}

std::optional<QString> TokenComplaint(const QString& token) {
  const bool visible = std::all_of(
      token.begin(), token.end(), [](QChar c) { return c.unicode() > 0x20 && c.unicode() < 0x7F; });
  if (!visible) return QStringLiteral("only visible ASCII characters, no spaces");
  if (token.size() < kMinTokenLength) {
    return QStringLiteral("at least %1 characters, not %2").arg(kMinTokenLength).arg(token.size());
  }
  return std::nullopt;
}

std::optional<QUrl> ParseHubUrl(const QString& text, QString* why) {
  const auto fail = [why](const QString& reason) -> std::optional<QUrl> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  QUrl url(text, QUrl::StrictMode);
  if (!url.isValid() ||
      (url.scheme() != QStringLiteral("http") && url.scheme() != QStringLiteral("https"))) {
    // Shown without what could be a password or a token.
    return fail(QStringLiteral("not an http:// or https:// address: ") +
                url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery));
  }
  if (url.host().isEmpty()) return fail(QStringLiteral("no host"));
  if (!url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment()) {
    return fail(QStringLiteral("only http://HOST[:PORT][/PATH]; a token goes in --hub-token"));
  }
  return url;
}

QUrl EventsUrl(const QUrl& hub) {
  QUrl events = hub;
  QString path = hub.path();
  if (!path.endsWith(QLatin1Char('/'))) path += QLatin1Char('/');
  events.setPath(path + QStringLiteral("events"));
  return events;
}

}  // namespace kestrova::hub
