#pragma once

#include <QDBusConnection>
#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "alerts/notification_board.h"
#include "alerts/quiet_hours.h"
#include "ports/ports.h"
#include "rows/row_sink.h"

namespace kestrova::adapters {

// What one notification says and does, worked out without D-Bus so that the texts and the
// expiry can be checked on their own.
struct NotificationContent {
  // The gift and the count ("超级火箭 ×2"). Plain text: servers never read the summary as markup.
  QString summary;
  // Giver → anchor and the room, with &, < and > escaped, because servers that understand
  // markup would otherwise take a nickname such as "<b>" as a tag.
  QString body;
  // The room's page for the "default" action, or nothing when RoomPageUrl gives no address.
  std::optional<AnsiText> url;
  // Milliseconds until the grab window closes, so the notification leaves when the gift box
  // can no longer be grabbed (see alerts::ShownMilliseconds).
  int expireMs = 0;
};

// How long a notification stays up when the grab window is already over or unknown, and the
// least it stays up otherwise, so a box that closes in a second is still seen.
inline constexpr int kDefaultExpireMs = alerts::kUnknownShownMs;
inline constexpr int kMinimumExpireMs = alerts::kLeastShownMs;

NotificationContent ComposeNotification(const rows::RocketRow& row,
                                        std::chrono::system_clock::time_point now);
// What one of the board's notices says at `now`: a row, a row whose box opens soon ("10 秒后开抢
// · 超级火箭 ×2"), or the summary of the rockets that came while the screen was full ("又有 5 个
// 礼包火箭 · 最高 超级火箭 ×2"), whose click opens its best box still open.
NotificationContent ComposeNotice(const alerts::NotificationBoard::Notice& notice,
                                  std::chrono::system_clock::time_point now);

// --notify: freedesktop notifications for the rows that alert live, so a rocket is not missed
// while the window is minimised or covered and the sound is off. Clicking one opens the room's
// page. A burst stays calm (alerts::NotificationBoard): at most three of ours stand, about the
// most valuable boxes still open, the rest gathered in one summary updated in place (the
// server's replaces_id); each is withdrawn (CloseNotification) once its boxes can no longer be
// grabbed, and all of them when the notifier goes with the program. Nothing inside the quiet
// hours, and nothing for a replayed row.
//
// Every call is asynchronous: the bus calls go out and the replies (the notifications' ids)
// arrive later on this thread; an update or a withdrawal asked for before its notification's
// id is known waits for it. Without a bus or a notification service the rows go on as before:
// it is said once on standard error (through `complain`) and as a standing note, and later rows
// keep trying quietly, so a service that starts after the program is used once it is there
// (and the note goes).
//
// The bus, the clock, the opener and the timer must outlive the notifier. GUI thread only.
class DesktopNotifier final : public QObject, public rows::RowSink {
  Q_OBJECT

 public:
  // The desktop id the installed icon and desktop entry are named after.
  static constexpr const char* kDefaultAppIcon = "io.github.kestrova.Kestrova";
  static constexpr const char* kNoteTopic = "notify";

  // Receives the one complaint line, without its line break.
  using Complain = std::function<void(const QString& line)>;

  struct Parts {
    const ports::Clock& clock;
    ports::UrlOpener& opener;
    // The notifier's own timer: it ticks every kTickMs while anything stands or waits, to
    // withdraw what has closed and to send reminders.
    ports::Timer& tick;
    ports::Notes notes = {};
    alerts::QuietHours quiet = {};
  };

  // `bus` is QDBusConnection::sessionBus() in the program. `complain` defaults to writing the
  // line to standard error. Asks the bus at once whether a notification service is there, so
  // that its absence is said at the start rather than at the first rocket.
  DesktopNotifier(QDBusConnection bus, Parts parts,
                  QString appIcon = QString::fromLatin1(kDefaultAppIcon),
                  Complain complain = nullptr, QObject* parent = nullptr);
  ~DesktopNotifier() override;

  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  void OnRow(const rows::RocketRow& row) override;
  // Once a row's box tells when it opens: its notifications stand until the box closes, and a
  // reminder comes kReminderLeadMs before it opens (at once when less is left; none once it has
  // opened), for rows that alert.
  void OnRowUpdated(const rows::RocketRow& row) override;

  // Our notifications standing, or on their way to the server; never more than
  // alerts::NotificationBoard::kMostShown.
  std::size_t ShownNotifications() const { return m_board.Shown(); }

  static constexpr int kTickMs = 1000;
  // How long before its box opens a row is notified again, and how many such reminders wait at
  // once (a newer one takes the place of the one waiting longest).
  static constexpr int kReminderLeadMs = 10'000;
  static constexpr std::size_t kMaxReminders = 16;
  std::size_t PendingReminders() const { return m_reminders.size(); }
  // When the next reminder is due, Unix milliseconds; none while none waits.
  std::optional<std::int64_t> NextReminderMs() const;
  // What stands, as the board has it.
  const alerts::NotificationBoard& Board() const { return m_board; }
  // How long the end waits for the bus to take the withdrawals, at most.
  static constexpr int kWithdrawWaitMs = 1000;
  // How long a call to the server may take before it counts as failed.
  static constexpr int kCallTimeoutMs = 5000;

 private Q_SLOTS:
  void OnActionInvoked(uint id, const QString& actionKey);
  void OnNotificationClosed(uint id, uint reason);

  // The same access as the slots above, for the compiler; moc needs the slots apart.
 private:  // NOLINT(readability-redundant-access-specifiers)
  using Key = alerts::NotificationBoard::Key;

  // Our side of one notice's notification on the server.
  struct Slot {
    uint serverId = 0;  // 0 until the first reply
    bool inFlight = false;
    // The latest call, whose answer brings the id.
    std::optional<QDBusPendingCall> call;
    bool sendAgain = false;     // updated while a call was on its way
    bool closeOnReply = false;  // withdrawn while a call was on its way
  };

  struct Reminder {
    rows::RocketRow row;
    std::int64_t dueMs = 0;  // Unix milliseconds
  };

  void Apply(const std::vector<alerts::NotificationBoard::Post>& posts);
  void Send(Key key);
  void Withdraw(Key key);
  void CloseOnServer(uint id);
  void WithdrawAll();
  void OnReplied(Key key, bool failed, const QString& failure, uint id);
  void OnTick();
  void Remind(const rows::RocketRow& row);
  void DropReminder(const AnsiText& id);
  void UpdateTick();
  void Unavailable(const QString& reason);
  void Available();
  std::optional<Key> KeyOf(uint serverId) const;

  QDBusConnection m_bus;
  Parts m_parts;
  alerts::QuietClock m_quiet;
  QString m_appIcon;
  Complain m_complain;
  bool m_complained = false;
  bool m_noted = false;
  alerts::NotificationBoard m_board;
  std::map<Key, Slot> m_slots;
  // Oldest first.
  std::deque<Reminder> m_reminders;
};

}  // namespace kestrova::adapters
