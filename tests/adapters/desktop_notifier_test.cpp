// --notify against a private D-Bus daemon of the test's own: a fake notification server records
// what it is sent and plays the user's clicks, and a bus without it stands for a desktop that has
// no notification service.
#include "adapters/desktop_notifier.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QVariantList>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/qt_text.h"
#include "fakes/fakes.h"
#include "support/notification_bus.h"

namespace kestrova::adapters {
namespace {

constexpr int kWaitMs = 10000;
constexpr std::int64_t kNow = 1700000000;
using kestrova::testing::FakeNotificationServer;
using kestrova::testing::NotifyCall;
using kestrova::testing::PrivateBus;

rows::RocketRow Row(const QString& giver, const QString& room,
                    std::optional<std::int64_t> giftSeconds,
                    const QString& count = QStringLiteral("2")) {
  rows::RocketRow row;
  const auto set = [&row](rows::Column column, const QString& text) {
    row.cells[static_cast<std::size_t>(column)] = adapters::ToAnsi(text);
  };
  set(rows::Column::GiftBox, QStringLiteral("礼包"));
  set(rows::Column::Giver, giver);
  set(rows::Column::Anchor, QStringLiteral("主播小美"));
  set(rows::Column::Gift, QStringLiteral("超级火箭"));
  set(rows::Column::Count, count);
  set(rows::Column::Room, room);
  row.giftSeconds = giftSeconds;
  return row;
}

TEST(ComposeNotificationTest, TextsExpiryAndAction) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) +
                   std::chrono::milliseconds(250);
  struct Case {
    const char* name;
    rows::RocketRow row;
    QString summary;
    QString body;
    std::optional<AnsiText> url;
    int expireMs;
  };
  const Case cases[] = {
      {"twenty seconds in: the rest of the window",
       Row(QStringLiteral("小猫"), QStringLiteral("5189167"), kNow - 20),
       QStringLiteral("超级火箭 ×2"), QStringLiteral("小猫 → 主播小美 · 房间 5189167"),
       "https://www.douyu.com/5189167", 99750},
      {"markup in a nickname is shown, not obeyed",
       Row(QStringLiteral("<b>猫&狗</b>"), QStringLiteral("88"), kNow),
       QStringLiteral("超级火箭 ×2"),
       QStringLiteral("&lt;b&gt;猫&amp;狗&lt;/b&gt; → 主播小美 · 房间 88"),
       "https://www.douyu.com/88", 119750},
      {"a name's bidirectional control stays inside the name",
       Row(QStringLiteral("\u202E猫"), QStringLiteral("88"), kNow), QStringLiteral("超级火箭 ×2"),
       QStringLiteral("\u2068\u202E猫\u2069 → 主播小美 · 房间 88"), "https://www.douyu.com/88",
       119750},
      {"a room that is not digits has no page",
       Row(QStringLiteral("小猫"), QStringLiteral("12a"), kNow - 119),
       QStringLiteral("超级火箭 ×2"), QStringLiteral("小猫 → 主播小美 · 房间 12a"), std::nullopt,
       kMinimumExpireMs},
      {"window closed", Row(QStringLiteral("小猫"), QStringLiteral("7"), kNow - 121),
       QStringLiteral("超级火箭 ×2"), QStringLiteral("小猫 → 主播小美 · 房间 7"),
       "https://www.douyu.com/7", kDefaultExpireMs},
      {"no moment, no count",
       Row(QStringLiteral("小猫"), QStringLiteral("7"), std::nullopt, QString()),
       QStringLiteral("超级火箭"), QStringLiteral("小猫 → 主播小美 · 房间 7"),
       "https://www.douyu.com/7", kDefaultExpireMs},
      {"a gift ahead of our clock stays no longer than a window",
       Row(QStringLiteral("小猫"), QStringLiteral("7"), kNow + 3600), QStringLiteral("超级火箭 ×2"),
       QStringLiteral("小猫 → 主播小美 · 房间 7"), "https://www.douyu.com/7", 120000},
      {"the last moment ten digits can give is far ahead, not past",
       Row(QStringLiteral("小猫"), QStringLiteral("7"), 9'999'999'999),
       QStringLiteral("超级火箭 ×2"), QStringLiteral("小猫 → 主播小美 · 房间 7"),
       "https://www.douyu.com/7", 120000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NotificationContent content = ComposeNotification(c.row, now);
    EXPECT_EQ(content.summary, c.summary);
    EXPECT_EQ(content.body, c.body);
    EXPECT_EQ(content.url, c.url);
    EXPECT_EQ(content.expireMs, c.expireMs);
  }
}

class DesktopNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.Started()) << bus.Errors().toStdString();
    serverBus = bus.Connect();
    ASSERT_TRUE(serverBus.isConnected()) << serverBus.lastError().message().toStdString();
    Make();
  }

  void Make(alerts::QuietHours quiet = {}) {
    notifier.reset();
    notifier = std::make_unique<DesktopNotifier>(
        bus.Connect(),
        DesktopNotifier::Parts{
            .clock = clock,
            .opener = opener,
            .tick = tick,
            .notes = [this](const std::string& topic,
                            const AnsiText& text) { notes[topic] = FromAnsi(text); },
            .quiet = std::move(quiet)},
        QStringLiteral("kestrova-test-icon"),
        [this](const QString& line) { complaints.append(line); });
  }

  // Each row is handed over without waiting for the server: the fake answers on this very
  // thread, so a blocking call would sit out D-Bus's whole timeout here.
  void Notify(const rows::RocketRow& row) {
    QElapsedTimer elapsed;
    elapsed.start();
    notifier->OnRow(row);
    EXPECT_LT(elapsed.elapsed(), 2000);
  }

  PrivateBus bus;
  QDBusConnection serverBus{QString()};
  fakes::FakeClock clock{kNow};
  fakes::FakeUrlOpener opener;
  fakes::FakeTimer tick;
  std::map<std::string, QString> notes;
  QStringList complaints;
  std::unique_ptr<DesktopNotifier> notifier;
};

TEST_F(DesktopNotifierTest, SendsTheRowAndOpensTheRoomOnlyForItsOwnNotification) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));
  Make();  // as a program started on a desktop that has the service

  Notify(Row(QStringLiteral("小猫"), QStringLiteral("5189167"), kNow - 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 1; }, kWaitMs));
  const NotifyCall call = server.calls[0];  // a copy: later calls grow the list
  EXPECT_EQ(call.appName, QStringLiteral("Kestrova"));
  EXPECT_EQ(call.replacesId, 0U);
  EXPECT_EQ(call.appIcon, QStringLiteral("kestrova-test-icon"));
  EXPECT_EQ(call.summary, QStringLiteral("超级火箭 ×2"));
  EXPECT_EQ(call.body, QStringLiteral("小猫 → 主播小美 · 房间 5189167"));
  EXPECT_EQ(call.actions, (QStringList{QStringLiteral("default"), QStringLiteral("打开直播间")}));
  EXPECT_EQ(call.expireTimeout, 100000);

  // Another program's notification, then ours: the signals reach every listener, in order.
  server.InvokeAction(call.id + 100, QStringLiteral("default"));
  server.InvokeAction(call.id, QStringLiteral("default"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opener.opened.empty(); }, kWaitMs));
  EXPECT_EQ(opener.opened, std::vector<AnsiText>{"https://www.douyu.com/5189167"});

  // A room the page cannot be opened for gets no action.
  Notify(Row(QStringLiteral("小猫"), QStringLiteral("abc"), kNow));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 2; }, kWaitMs));
  EXPECT_TRUE(server.calls[1].actions.isEmpty());

  // Closed by the user: its place is free.
  server.CloseNotification(call.id);
  ASSERT_TRUE(QTest::qWaitFor([&] { return notifier->ShownNotifications() == 1; }, kWaitMs));
  EXPECT_TRUE(complaints.isEmpty()) << complaints.join(QLatin1Char('\n')).toStdString();
}

// Twenty rockets at once: three of ours stand, the third updated in place as the summary, and
// each goes when its box can no longer be grabbed. Rows the filters keep quiet, and any row in
// the quiet hours, are not notified at all.
TEST_F(DesktopNotifierTest, ABurstStandsAsThreeAndEachGoesWithItsBox) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));
  Make();  // as a program started on a desktop that has the service
  for (int i = 1; i <= 20; ++i) {
    rows::RocketRow row = Row(QStringLiteral("小猫"), QString::number(i), kNow - (i == 1 ? 60 : 0));
    row.id = "rocket " + std::to_string(i);
    row.value = i == 7 ? 2000 : 500;
    notifier->OnRow(row);
  }
  rows::RocketRow quiet = Row(QStringLiteral("安静"), QStringLiteral("99"), kNow);
  quiet.alert = false;
  notifier->OnRow(quiet);
  EXPECT_EQ(notifier->ShownNotifications(), 3U);
  // The summary's calls come down to the last once the first has its id.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return !server.calls.empty() && server.calls.back().summary ==
                                            QStringLiteral("又有 18 个礼包火箭 · 最高 超级火箭 ×2");
      },
      kWaitMs));
  EXPECT_EQ(server.mostOpen, 3);
  EXPECT_LT(server.calls.size(), 20U);
  const NotifyCall summary = server.calls.back();
  EXPECT_EQ(summary.body, QStringLiteral("最新 超级火箭 ×2 · 小猫 → 主播小美 · 房间 20"));
  EXPECT_EQ(summary.replacesId, server.calls[2].id);
  for (const NotifyCall& call : server.calls) EXPECT_NE(call.body, QStringLiteral("安静"));
  // Its click opens the best box still open.
  server.InvokeAction(summary.id, QStringLiteral("default"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opener.opened.empty(); }, kWaitMs));
  EXPECT_EQ(opener.opened, std::vector<AnsiText>{"https://www.douyu.com/7"});

  // The first box closes a minute in; the rest at two minutes.
  EXPECT_EQ(tick.period, DesktopNotifier::kTickMs);
  clock.Advance(std::chrono::seconds(60));
  tick.Fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.open.size() == 2; }, kWaitMs));
  EXPECT_EQ(server.closeCalls, std::vector<uint>{server.calls[0].id});
  clock.Advance(std::chrono::seconds(60));
  tick.Fire();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.open.isEmpty(); }, kWaitMs));
  EXPECT_EQ(notifier->ShownNotifications(), 0U);
  EXPECT_EQ(tick.period, 0);

  Make(*alerts::QuietHours::Parse("00:00-24:00"));
  const std::size_t before = server.calls.size();
  Notify(Row(QStringLiteral("小猫"), QStringLiteral("1"), kNow + 120));
  QTest::qWait(50);
  EXPECT_EQ(server.calls.size(), before);
  EXPECT_EQ(notifier->ShownNotifications(), 0U);
}

// Once a box's opening is known, the row is notified again shortly before it: at once when the
// time left is less than the lead, never for a box already open or a row the filters keep quiet,
// and only a few such reminders wait at a time.
TEST_F(DesktopNotifierTest, RemindsShortlyBeforeTheBoxOpensAndKeepsFewReminders) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));
  Make();  // as a program started on a desktop that has the service
  rows::RocketRow row = Row(QStringLiteral("小猫"), QStringLiteral("5189167"), kNow - 170);
  row.id = "soon";
  row.boxOpens = kNow + DesktopNotifier::kReminderLeadMs / 1000;
  row.boxCloses = *row.boxOpens + 120;
  notifier->OnRowUpdated(row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 1; }, kWaitMs));
  EXPECT_EQ(server.calls[0].summary, QStringLiteral("10 秒后开抢 · 超级火箭 ×2"));
  EXPECT_EQ(server.calls[0].body, QStringLiteral("小猫 → 主播小美 · 房间 5189167"));
  EXPECT_EQ(notifier->PendingReminders(), 0U);

  rows::RocketRow open = row;
  open.id = "open";
  open.boxOpens = kNow;
  rows::RocketRow quiet = row;
  quiet.id = "quiet";
  quiet.alert = false;
  notifier->OnRowUpdated(open);
  notifier->OnRowUpdated(quiet);
  EXPECT_EQ(notifier->PendingReminders(), 0U);
  for (std::size_t i = 0; i < DesktopNotifier::kMaxReminders + 4; ++i) {
    rows::RocketRow later = row;
    later.id = "later " + std::to_string(i);
    later.boxOpens = kNow + 3600;
    notifier->OnRowUpdated(later);
    notifier->OnRowUpdated(later);  // told again: still one reminder
  }
  EXPECT_EQ(notifier->PendingReminders(), DesktopNotifier::kMaxReminders);
}

TEST_F(DesktopNotifierTest, WithoutAServiceComplainsOnceAndUsesOneThatStartsLater) {
  Notify(Row(QStringLiteral("小猫"), QStringLiteral("1"), kNow));
  Notify(Row(QStringLiteral("小猫"), QStringLiteral("2"), kNow));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !complaints.isEmpty(); }, kWaitMs));
  EXPECT_TRUE(
      complaints[0].startsWith(QStringLiteral("kestrova: no desktop notification service: ")))
      << complaints[0].toStdString();
  EXPECT_GT(complaints[0].size(), 45);  // a reason follows

  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));
  EXPECT_EQ(notes[DesktopNotifier::kNoteTopic], QStringLiteral("桌面通知不可用（没有通知服务）"));
  Notify(Row(QStringLiteral("小猫"), QStringLiteral("3"), kNow));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 1; }, kWaitMs));
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return notes[DesktopNotifier::kNoteTopic].isEmpty(); }, kWaitMs));
  server.InvokeAction(server.calls[0].id, QStringLiteral("default"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opener.opened.empty(); }, kWaitMs));
  EXPECT_EQ(opener.opened, std::vector<AnsiText>{"https://www.douyu.com/3"});
  EXPECT_EQ(complaints.size(), 1);
}

TEST(DesktopNotifierNoBusTest, ABusThatIsNotThereIsOneComplaint) {
  fakes::FakeClock clock{kNow};
  fakes::FakeUrlOpener opener;
  fakes::FakeTimer tick;
  QStringList complaints;
  const QString name = QStringLiteral("kestrova-notifier-test-nowhere");
  {
    QTemporaryDir dir;
    DesktopNotifier notifier(
        QDBusConnection::connectToBus(
            QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")), name),
        DesktopNotifier::Parts{.clock = clock, .opener = opener, .tick = tick},
        QString::fromLatin1(DesktopNotifier::kDefaultAppIcon),
        [&](const QString& line) { complaints.append(line); });
    notifier.OnRow(Row(QStringLiteral("小猫"), QStringLiteral("1"), kNow));
    notifier.OnRow(Row(QStringLiteral("小猫"), QStringLiteral("2"), kNow));
    QTest::qWait(0);
  }
  QDBusConnection::disconnectFromBus(name);
  ASSERT_EQ(complaints.size(), 1);
  EXPECT_TRUE(
      complaints[0].startsWith(QStringLiteral("kestrova: no desktop notification service: ")));
  EXPECT_TRUE(opener.opened.empty());
}

}  // namespace
}  // namespace kestrova::adapters
