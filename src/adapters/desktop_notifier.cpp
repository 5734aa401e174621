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

#include "adapters/adapters_texts.h"
#include "adapters/qt_text.h"

namespace kestrova::adapters {
namespace {

using alerts::NotificationBoard;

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

void WriteToStandardError(const QString& line) {
  QTextStream(stderr) << line << "\n";
}

std::int64_t UnixMs(std::chrono::system_clock::time_point moment) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

// "超级火箭 ×2"
QString GiftAndCount(const rows::RocketRow& row) {
  QString text = IsolatedName(row.Cell(rows::Column::Gift));
  const QString count = FromAnsi(row.Cell(rows::Column::Count));
  if (!count.isEmpty()) text += QStringLiteral(" ×") + count;
  return text;
}

// "小猫 → 主播小美 · 房间 5189167", not yet escaped.
QString WhoAndWhere(const rows::RocketRow& row) {
  QString text = IsolatedName(row.Cell(rows::Column::Giver)) + QStringLiteral(" → ") +
                 IsolatedName(row.Cell(rows::Column::Anchor));
  const QString room = FromAnsi(row.Cell(rows::Column::Room));
  if (!room.isEmpty()) text += Texts().notification.room + room;
  return text;
}

// "10 秒后开抢 · "
QString OpensIn(const rows::RocketRow& row, std::chrono::system_clock::time_point now) {
  const std::int64_t nowSeconds = UnixMs(now) / 1000;
  const std::int64_t left =
      std::max<std::int64_t>(row.boxOpens.value_or(nowSeconds) - nowSeconds, 0);
  return Texts().notification.opensIn.arg(left);
}

// Whether the row's box told an opening that is still ahead.
bool OpensSoon(const rows::RocketRow& row, std::chrono::system_clock::time_point now) {
  return row.boxOpens && *row.boxOpens > UnixMs(now) / 1000;
}

}  // namespace

NotificationContent ComposeNotification(const rows::RocketRow& row,
                                        std::chrono::system_clock::time_point now) {
  NotificationContent content;
  content.summary = GiftAndCount(row);
  content.body = EscapeMarkup(WhoAndWhere(row));
  content.url = rows::RoomPageUrl(row.Cell(rows::Column::Room));
  content.expireMs = alerts::ShownMilliseconds(row, now);
  return content;
}

NotificationContent ComposeNotice(const NotificationBoard::Notice& notice,
                                  std::chrono::system_clock::time_point now) {
  NotificationContent content;
  if (notice.rows.empty()) return content;
  const rows::RocketRow& first = notice.rows.front().row;
  switch (notice.kind) {
    case NotificationBoard::Kind::Row:
      content = ComposeNotification(first, now);
      break;
    case NotificationBoard::Kind::Reminder:
      content = ComposeNotification(first, now);
      content.summary = OpensIn(first, now) + content.summary;
      break;
    case NotificationBoard::Kind::Summary: {
      const AdaptersTexts::NotificationTexts& texts = Texts().notification;
      content.summary = texts.moreBoxes.arg(notice.count);
      // The summary is about its best box still open: named in its head and body, and opened
      // by its click.
      const NotificationBoard::Held* best = notice.Best(now);
      const rows::RocketRow& named = best != nullptr ? best->row : first;
      if (best != nullptr && best->row.value) content.summary += texts.best + GiftAndCount(named);
      const QString lead = OpensSoon(named, now) ? OpensIn(named, now) : QString();
      content.body =
          EscapeMarkup(lead + GiftAndCount(named) + QStringLiteral(" · ") + WhoAndWhere(named));
      if (best != nullptr) content.url = rows::RoomPageUrl(named.Cell(rows::Column::Room));
      break;
    }
  }
  // However long ago it was first shown, it stands until its last box closes.
  const std::int64_t left = UnixMs(notice.Until()) - UnixMs(now);
  content.expireMs =
      static_cast<int>(std::clamp<std::int64_t>(left, 1000, std::numeric_limits<int>::max()));
  return content;
}

DesktopNotifier::DesktopNotifier(QDBusConnection bus, Parts parts, QString appIcon,
                                 Complain complain, QObject* parent)
    : QObject(parent),
      m_bus(std::move(bus)),
      m_parts(std::move(parts)),
      m_quiet(m_parts.clock, m_parts.quiet),
      m_appIcon(std::move(appIcon)),
      m_complain(complain ? std::move(complain) : Complain(WriteToStandardError)) {
  m_parts.tick.SetTick([this] { OnTick(); });
  // Subscribed by the service's name rather than by any sender: Qt follows the name to whichever
  // server owns it, also one that starts later.
  m_bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                SLOT(OnActionInvoked(uint, QString)));
  m_bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                SLOT(OnNotificationClosed(uint, uint)));
  if (!m_bus.isConnected()) {
    const QString reason = m_bus.lastError().message();
    Unavailable(reason.isEmpty() ? QStringLiteral("not connected to a session bus") : reason);
    return;
  }
  // A service the bus can start on demand (most desktops' daemons) is started by this call.
  auto* watcher = new QDBusPendingCallWatcher(
      m_bus.asyncCall(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("GetServerInformation"))),
      this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusPendingReply<QString, QString, QString, QString> reply = *finished;
            if (reply.isError()) {
              const QDBusError error = reply.error();
              Unavailable(error.message().isEmpty() ? error.name() : error.message());
            }
          });
}

DesktopNotifier::~DesktopNotifier() {
  m_parts.tick.SetTick({});
  m_parts.tick.SetPeriod(0);
  WithdrawAll();
  m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                   SLOT(OnActionInvoked(uint, QString)));
  m_bus.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                   SLOT(OnNotificationClosed(uint, uint)));
}

void DesktopNotifier::OnRow(const rows::RocketRow& row) {
  if (!rows::AlertsLive(row) || m_quiet.QuietNow()) return;
  if (!m_bus.isConnected()) {
    const QString reason = m_bus.lastError().message();
    Unavailable(reason.isEmpty() ? QStringLiteral("not connected to a session bus") : reason);
    return;
  }
  Apply(m_board.OnRow(row, m_parts.clock.Now()));
  UpdateTick();
}

void DesktopNotifier::OnRowUpdated(const rows::RocketRow& row) {
  if (!rows::AlertsLive(row) || row.id.empty()) return;
  const auto now = m_parts.clock.Now();
  m_board.OnRowUpdated(row, now);
  DropReminder(row.id);
  if (row.boxOpens) {
    // In milliseconds from whole seconds: ten digits reach past what the clock's nanoseconds
    // hold.
    const std::int64_t nowMs = UnixMs(now);
    const std::int64_t opensMs =
        std::min<std::int64_t>(*row.boxOpens, std::numeric_limits<std::int64_t>::max() / 1000) *
        1000;
    if (opensMs > nowMs) {
      const std::int64_t dueMs = opensMs - kReminderLeadMs;
      if (dueMs <= nowMs) {
        Remind(row);
      } else {
        while (m_reminders.size() >= kMaxReminders) m_reminders.pop_front();
        m_reminders.push_back(Reminder{row, dueMs});
      }
    }
  }
  UpdateTick();
}

void DesktopNotifier::Remind(const rows::RocketRow& row) {
  if (m_quiet.QuietNow() || !m_bus.isConnected()) return;
  Apply(m_board.OnReminder(row, m_parts.clock.Now()));
}

void DesktopNotifier::DropReminder(const AnsiText& id) {
  std::erase_if(m_reminders, [&id](const Reminder& reminder) { return reminder.row.id == id; });
}

void DesktopNotifier::OnTick() {
  const auto now = m_parts.clock.Now();
  Apply(m_board.Sweep(now));
  const std::int64_t nowMs = UnixMs(now);
  std::vector<rows::RocketRow> due;
  std::erase_if(m_reminders, [&due, nowMs](const Reminder& reminder) {
    if (reminder.dueMs > nowMs) return false;
    due.push_back(reminder.row);
    return true;
  });
  for (const rows::RocketRow& row : due) Remind(row);
  UpdateTick();
}

std::optional<std::int64_t> DesktopNotifier::NextReminderMs() const {
  std::optional<std::int64_t> next;
  for (const Reminder& reminder : m_reminders) {
    if (!next || reminder.dueMs < *next) next = reminder.dueMs;
  }
  return next;
}

void DesktopNotifier::UpdateTick() {
  const bool waiting = m_board.Shown() > 0 || !m_reminders.empty();
  m_parts.tick.SetPeriod(waiting ? kTickMs : 0);
}

void DesktopNotifier::Apply(const std::vector<NotificationBoard::Post>& posts) {
  for (const NotificationBoard::Post& post : posts) {
    switch (post.what) {
      case NotificationBoard::Post::Do::Show:
      case NotificationBoard::Post::Do::Replace:
        Send(post.key);
        break;
      case NotificationBoard::Post::Do::Close:
        Withdraw(post.key);
        break;
    }
  }
}

void DesktopNotifier::Send(Key key) {
  const NotificationBoard::Notice* notice = m_board.Find(key);
  if (notice == nullptr) return;
  Slot& slot = m_slots[key];
  // One call per notification at a time: the next needs the id this one brings back, and a
  // burst's updates of the summary come down to the last.
  if (slot.inFlight) {
    slot.sendAgain = true;
    return;
  }
  const NotificationContent content = ComposeNotice(*notice, m_parts.clock.Now());
  QStringList actions;
  if (content.url) actions << kDefaultAction << Texts().notification.openRoom;
  QDBusMessage call =
      QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
  call << QStringLiteral("Kestrova") << slot.serverId << m_appIcon << content.summary
       << content.body << actions << QVariantMap() << content.expireMs;
  slot.inFlight = true;
  slot.call = m_bus.asyncCall(call, kCallTimeoutMs);
  auto* watcher = new QDBusPendingCallWatcher(*slot.call, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this,
          [this, key](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusPendingReply<uint> reply = *finished;
            if (reply.isError()) {
              const QDBusError error = reply.error();
              OnReplied(key, true, error.message().isEmpty() ? error.name() : error.message(), 0);
            } else {
              OnReplied(key, false, QString(), reply.value());
            }
          });
}

void DesktopNotifier::OnReplied(Key key, bool failed, const QString& failure, uint id) {
  const auto found = m_slots.find(key);
  if (failed) {
    Unavailable(failure);
    // Not shown: its place is free again.
    m_board.OnClosed(key);
    if (found != m_slots.end()) m_slots.erase(found);
    UpdateTick();
    return;
  }
  Available();
  // A server that restarted may hand out an id again: the notification that had it is gone.
  for (auto other = m_slots.begin(); other != m_slots.end();) {
    if (other->first != key && !other->second.inFlight && other->second.serverId == id) {
      m_board.OnClosed(other->first);
      other = m_slots.erase(other);
    } else {
      ++other;
    }
  }
  if (found == m_slots.end() || found->second.closeOnReply || m_board.Find(key) == nullptr) {
    // Withdrawn, or closed on the screen, while the call was on its way; a server that had
    // already let the old one go may just have shown it anew.
    CloseOnServer(id);
    if (found != m_slots.end()) m_slots.erase(found);
    UpdateTick();
    return;
  }
  Slot& slot = found->second;
  slot.serverId = id;
  slot.inFlight = false;
  if (slot.sendAgain) {
    slot.sendAgain = false;
    Send(key);
  }
}

void DesktopNotifier::Withdraw(Key key) {
  const auto found = m_slots.find(key);
  if (found == m_slots.end()) return;
  if (found->second.inFlight) {
    found->second.closeOnReply = true;
    return;
  }
  CloseOnServer(found->second.serverId);
  m_slots.erase(found);
}

void DesktopNotifier::WithdrawAll() {
  // Once Kestrova has ended nothing could answer a click: what stands goes with it.
  bool any = false;
  for (auto& [key, slot] : m_slots) {
    uint id = slot.serverId;
    // A call on its way has its answer within moments; the notification it shows must go too.
    if (slot.inFlight && slot.call) {
      slot.call->waitForFinished();
      const QDBusPendingReply<uint> reply = *slot.call;
      if (!reply.isError()) id = reply.value();
    }
    if (id == 0) continue;
    CloseOnServer(id);
    any = true;
  }
  m_slots.clear();
  if (!any || !m_bus.isConnected()) return;
  // Messages go out in order on the connection: once the bus itself has answered, our
  // withdrawals have left this process, even if it ends at once.
  m_bus.call(QDBusMessage::createMethodCall(
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")),
             QDBus::Block, kWithdrawWaitMs);
}

void DesktopNotifier::CloseOnServer(uint id) {
  QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                     QStringLiteral("CloseNotification"));
  call << id;
  // Nothing waits for the answer: a notification the server has already let go is gone too.
  m_bus.send(call);
}

std::optional<DesktopNotifier::Key> DesktopNotifier::KeyOf(uint serverId) const {
  for (const auto& [key, slot] : m_slots) {
    if (slot.serverId == serverId && serverId != 0) return key;
  }
  return std::nullopt;
}

void DesktopNotifier::OnActionInvoked(uint id, const QString& actionKey) {
  const auto now = m_parts.clock.Now();
  Apply(m_board.Sweep(now));
  UpdateTick();
  if (actionKey != kDefaultAction) return;
  // Ids of other programs' notifications arrive here too: the signal goes to every listener.
  const std::optional<Key> key = KeyOf(id);
  if (!key) return;
  const NotificationBoard::Notice* notice = m_board.Find(*key);
  if (notice == nullptr) return;
  const NotificationBoard::Held* best = notice->Best(now);
  if (best == nullptr) return;
  if (const std::optional<AnsiText> url = rows::RoomPageUrl(best->row.Cell(rows::Column::Room))) {
    m_parts.opener.Open(*url);
  }
}

void DesktopNotifier::OnNotificationClosed(uint id, uint /*reason*/) {
  // Our own withdrawals come back here too, for slots already let go.
  const std::optional<Key> key = KeyOf(id);
  if (!key) return;
  m_board.OnClosed(*key);
  Slot& slot = m_slots[*key];
  if (slot.inFlight) {
    // An update on its way may show it anew; that one goes as soon as its id is known.
    slot.closeOnReply = true;
  } else {
    m_slots.erase(*key);
  }
  UpdateTick();
}

void DesktopNotifier::Unavailable(const QString& reason) {
  if (!m_complained) {
    m_complained = true;
    m_complain(QStringLiteral("kestrova: no desktop notification service: ") + reason);
  }
  if (!m_noted && m_parts.notes) {
    m_noted = true;
    m_parts.notes(kNoteTopic, ToAnsi(Texts().notification.noService));
  }
}

void DesktopNotifier::Available() {
  if (!m_noted) return;
  m_noted = false;
  if (m_parts.notes) m_parts.notes(kNoteTopic, AnsiText());
}

}  // namespace kestrova::adapters
