#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include "ports/ports.h"
#include "rockets/rocket_rows.h"

namespace kestrova::adapters {

// What one row's notification says and does, worked out without D-Bus so that the texts and
// the expiry can be checked on their own.
struct NotificationContent {
  // The gift and the count ("超级火箭 ×2"). Plain text: servers never read the summary as markup.
  QString summary;
  // Giver → anchor and the room, with &, < and > escaped, because servers that understand
  // markup would otherwise take a nickname such as "<b>" as a tag.
  QString body;
  // The room's page for the "default" action, or nothing when RoomPageUrl gives no address.
  std::optional<AnsiText> url;
  // Milliseconds until the grab window closes, so the notification leaves when the gift box
  // can no longer be grabbed; a short default when it has closed or the row has no moment.
  int expireMs = 0;
};

// How long a notification stays up when the grab window is already over or unknown, and the
// least it stays up otherwise, so a box that closes in a second is still seen.
inline constexpr int kDefaultExpireMs = 10'000;
inline constexpr int kMinimumExpireMs = 5'000;

NotificationContent ComposeNotification(const rockets::RocketRow& row,
                                        std::chrono::system_clock::time_point now);

// --notify: a freedesktop notification for every gift-box row, so a rocket is not missed while
// the window is minimised or covered and the sound is off. Clicking it opens the room's page.
//
// Every call is asynchronous: OnRow hands the Notify call to the bus and returns, and the reply
// (the notification's id) arrives later on this thread. Without a bus or a notification service
// the rows go on as before: one line is complained about the first failure, and later rows keep
// trying quietly, so a service that starts after the program is used once it is there.
//
// The bus, the clock and the opener must outlive the notifier. GUI thread only.
class DesktopNotifier final : public QObject, public rockets::RowSink {
  Q_OBJECT

 public:
  // The desktop id the installed icon and desktop entry are named after.
  static constexpr const char* kDefaultAppIcon = "io.github.kestrova.Kestrova";

  // Receives the one complaint line, without its line break.
  using Complain = std::function<void(const QString& line)>;

  // `bus` is QDBusConnection::sessionBus() in the program. `complain` defaults to writing the
  // line to standard error.
  DesktopNotifier(QDBusConnection bus, const ports::Clock& clock, ports::UrlOpener& opener,
                  QString appIcon = QString::fromLatin1(kDefaultAppIcon),
                  Complain complain = nullptr, QObject* parent = nullptr);
  ~DesktopNotifier() override;

  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void OnRow(const rockets::RocketRow& row) override;
  // Once a row's box tells when it opens: a second notification kReminderLeadMs before that (at
  // once when less is left; none once it has opened), for rows that alert.
  void OnRowUpdated(const rockets::RocketRow& row) override;

  // Notifications whose action would still open a page; for tests and for the bound below.
  std::size_t RememberedNotifications() const { return m_remembered.size(); }

  // A burst of rockets must not grow the table without end, even on a server that never says
  // that a notification was closed.
  static constexpr std::size_t kMaxRemembered = 64;

  // How long before its box opens a row is notified again, and how many such reminders wait at
  // once (a newer one takes the place of the one waiting longest).
  static constexpr int kReminderLeadMs = 10'000;
  static constexpr std::size_t kMaxReminders = 16;
  std::size_t PendingReminders() const { return m_reminders.size(); }

 private Q_SLOTS:
  void OnActionInvoked(uint id, const QString& actionKey);
  void OnNotificationClosed(uint id, uint reason);

 private:
  struct Remembered {
    uint id = 0;
    AnsiText url;
    std::chrono::system_clock::time_point forgetAt;
  };

  struct Reminder {
    AnsiText id;
    QTimer* timer = nullptr;  // a child of the notifier, one shot
  };

  void Send(NotificationContent content);
  void Remind(const rockets::RocketRow& row);
  void DropReminder(const AnsiText& id);
  void OnNotifyReplied(uint id, const AnsiText& url,
                       std::chrono::system_clock::time_point forgetAt);
  void ComplainOnce(const QString& reason);
  void ForgetPast();
  void Forget(uint id);

  QDBusConnection m_bus;
  const ports::Clock& m_clock;
  ports::UrlOpener& m_opener;
  QString m_appIcon;
  Complain m_complain;
  bool m_complained = false;
  // In the order the replies came, oldest first.
  std::deque<Remembered> m_remembered;
  // Oldest first.
  std::deque<Reminder> m_reminders;
};

}  // namespace kestrova::adapters
