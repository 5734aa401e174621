#include "adapters/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QTextStream>
#include <QVariantMap>
#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include "adapters/qt_text.h"

namespace kestrova::adapters {
namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
// The key a server invokes when the notification itself is clicked.
const QString kDefaultAction = QStringLiteral("default");

// Only the three characters that start markup are escaped: servers without markup show the body
// as it stands, and every further entity would be one more thing they show literally.
QString EscapeMarkup(const QString& text) {
  QString escaped;
  escaped.reserve(text.size());
  for (const QChar c : text) {
    if (c == QLatin1Char('&')) {
      escaped += QStringLiteral("&amp;");
    } else if (c == QLatin1Char('<')) {
      escaped += QStringLiteral("&lt;");
    } else if (c == QLatin1Char('>')) {
      escaped += QStringLiteral("&gt;");
    } else {
      escaped += c;
    }
  }
  return escaped;
}

int ExpireMs(const std::optional<std::int64_t>& grabEnds,
             std::chrono::system_clock::time_point now) {
  if (!grabEnds) return kDefaultExpireMs;
  // A gift time ahead of our clock would otherwise keep the notification up for as long as the
  // clocks disagree; no box stays open longer than the whole window.
  constexpr std::int64_t kLongest = rockets::kGrabWindowSeconds * 1000;
  // Compared in whole seconds first: the server's ten digits reach past 2262, which the clock's
  // nanoseconds cannot hold.
  const auto sinceEpoch = now.time_since_epoch();
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch);
  const std::int64_t nowSeconds = nowMs.count() / 1000;
  if (*grabEnds > nowSeconds + rockets::kGrabWindowSeconds + 1) return static_cast<int>(kLongest);
  if (*grabEnds < nowSeconds - 1) return kDefaultExpireMs;
  // The whole milliseconds left: a millisecond already begun is not left.
  std::int64_t left = *grabEnds * 1000 - nowMs.count();
  if (sinceEpoch > nowMs) --left;
  if (left <= 0) return kDefaultExpireMs;
  return static_cast<int>(std::clamp<std::int64_t>(left, kMinimumExpireMs, kLongest));
}

void WriteToStandardError(const QString& line) {
  QTextStream(stderr) << line << "\n";
}

}  // namespace

NotificationContent ComposeNotification(const rockets::RocketRow& row,
                                        std::chrono::system_clock::time_point now) {
  using rockets::Column;
  NotificationContent content;
  content.summary = adapters::FromAnsi(row.Cell(Column::Gift));
  const QString count = adapters::FromAnsi(row.Cell(Column::Count));
  if (!count.isEmpty()) content.summary += QStringLiteral(" ×") + count;

  QString body = adapters::FromAnsi(row.Cell(Column::Giver)) + QStringLiteral(" → ") +
                 adapters::FromAnsi(row.Cell(Column::Anchor));
  const QString room = adapters::FromAnsi(row.Cell(Column::Room));
  if (!room.isEmpty()) body += QStringLiteral(" · 房间 ") + room;
  content.body = EscapeMarkup(body);

  content.url = rockets::RoomPageUrl(row.Cell(Column::Room));
  content.expireMs = ExpireMs(rockets::GrabEnds(row), now);
  return content;
}

DesktopNotifier::DesktopNotifier(QDBusConnection bus, const ports::Clock& clock,
                                 ports::UrlOpener& opener, QString appIcon, Complain complain,
                                 QObject* parent)
    : QObject(parent),
      m_bus(std::move(bus)),
      m_clock(clock),
      m_opener(opener),
      m_appIcon(std::move(appIcon)),
      m_complain(complain ? std::move(complain) : Complain(WriteToStandardError)) {
  // Subscribed by the service's name rather than by any sender: Qt follows the name to whichever
  // server owns it, also one that starts later. Without a bus this fails, and Notify will say so.
  m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(OnActionInvoked(uint, QString)));
  m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(OnNotificationClosed(uint, uint)));
}

DesktopNotifier::~DesktopNotifier() {
  m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                   SLOT(OnActionInvoked(uint, QString)));
  m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                   SLOT(OnNotificationClosed(uint, uint)));
}

void DesktopNotifier::OnRow(const rockets::RocketRow& row) {
  ForgetPast();
  if (!m_bus.isConnected()) {
    const QString reason = m_bus.lastError().message();
    ComplainOnce(reason.isEmpty() ? QStringLiteral("not connected to a session bus") : reason);
    return;
  }

  Send(ComposeNotification(row, m_clock.Now()));
}

void DesktopNotifier::Send(NotificationContent content) {
  const auto now = m_clock.Now();
  QStringList actions;
  if (content.url) actions << kDefaultAction << QStringLiteral("打开直播间");

  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  call << QStringLiteral("Kestrova") << uint{0} << m_appIcon << content.summary << content.body
       << actions << QVariantMap() << content.expireMs;

  // The table keeps the id as long as the notification is meant to be up.
  const auto forgetAt = now + std::chrono::milliseconds(content.expireMs);
  auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, url = std::move(content.url), forgetAt](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusPendingReply<uint> reply = *finished;
            if (reply.isError()) {
              const QDBusError error = reply.error();
              ComplainOnce(error.message().isEmpty() ? error.name() : error.message());
              return;
            }
            if (url) OnNotifyReplied(reply.value(), *url, forgetAt);
          });
}

void DesktopNotifier::OnRowUpdated(const rockets::RocketRow& row) {
  if (!row.alert || !row.boxOpens || row.id.empty()) return;
  DropReminder(row.id);
  // In milliseconds from whole seconds: ten digits reach past what the clock's nanoseconds hold.
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.Now().time_since_epoch())
          .count();
  const std::int64_t opensMs =
      std::min<std::int64_t>(*row.boxOpens, std::numeric_limits<std::int64_t>::max() / 1000) * 1000;
  if (opensMs <= nowMs) return;
  const std::int64_t wait = std::clamp<std::int64_t>(opensMs - kReminderLeadMs - nowMs, 0,
                                                     std::numeric_limits<int>::max());
  while (m_reminders.size() >= kMaxReminders) DropReminder(m_reminders.front().id);
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  m_reminders.push_back(Reminder{row.id, timer});
  connect(timer, &QTimer::timeout, this, [this, row] { Remind(row); });
  timer->start(static_cast<int>(wait));
}

void DesktopNotifier::Remind(const rockets::RocketRow& row) {
  DropReminder(row.id);
  ForgetPast();
  if (!m_bus.isConnected()) return;
  NotificationContent content = ComposeNotification(row, m_clock.Now());
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(m_clock.Now().time_since_epoch()).count();
  const std::int64_t left = std::max<std::int64_t>(row.boxOpens.value_or(now) - now, 0);
  content.summary = QStringLiteral("%1 秒后开抢 · ").arg(left) + content.summary;
  Send(std::move(content));
}

void DesktopNotifier::DropReminder(const AnsiText& id) {
  const auto found = std::find_if(m_reminders.begin(), m_reminders.end(),
                                  [&id](const Reminder& reminder) { return reminder.id == id; });
  if (found == m_reminders.end()) return;
  // Not deleted at once: this may run inside the timer's own signal.
  found->timer->stop();
  found->timer->deleteLater();
  m_reminders.erase(found);
}

void DesktopNotifier::OnNotifyReplied(uint id, const AnsiText& url,
                                      std::chrono::system_clock::time_point forgetAt) {
  // A server that restarted may hand out an id again; the newer notification is the one shown.
  Forget(id);
  m_remembered.push_back(Remembered{id, url, forgetAt});
  while (m_remembered.size() > kMaxRemembered) m_remembered.pop_front();
}

void DesktopNotifier::OnActionInvoked(uint id, const QString& actionKey) {
  ForgetPast();
  if (actionKey != kDefaultAction) return;
  const auto found = std::find_if(m_remembered.begin(), m_remembered.end(),
                                  [id](const Remembered& entry) { return entry.id == id; });
  // Ids of other programs' notifications arrive here too: the signal goes to every listener.
  if (found == m_remembered.end()) return;
  m_opener.Open(found->url);
}

void DesktopNotifier::OnNotificationClosed(uint id, uint /*reason*/) {
  Forget(id);
}

void DesktopNotifier::ComplainOnce(const QString& reason) {
  if (m_complained) return;
  m_complained = true;
  m_complain(QStringLiteral("kestrova: no desktop notification service: ") + reason);
}

void DesktopNotifier::ForgetPast() {
  const auto now = m_clock.Now();
  std::erase_if(m_remembered, [now](const Remembered& entry) { return entry.forgetAt <= now; });
}

void DesktopNotifier::Forget(uint id) {
  std::erase_if(m_remembered, [id](const Remembered& entry) { return entry.id == id; });
}

}  // namespace kestrova::adapters
