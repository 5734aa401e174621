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

// Twenty rockets at once: three of ours stand, about the best boxes: two rows and a summary that
// names its best box and opens it. Each goes when its box can no longer be grabbed. Rows the
// filters keep quiet, replayed rows, and any row in the quiet hours, are not notified at all.
TEST_F(DesktopNotifierTest, ABurstStandsAsTheBestThreeAndEachGoesWithItsBox) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));
  Make();  // as a program started on a desktop that has the service
  for (int i = 1; i <= 20; ++i) {
    rows::RocketRow row = Row(QStringLiteral("小猫"), QString::number(i), kNow - (i == 1 ? 60 : 0));
    row.id = "rocket " + std::to_string(i);
    row.value = i == 7 ? 2000 : i == 12 ? 5000 : i == 15 ? 1000 : 500;
    notifier->OnRow(row);
  }
  rows::RocketRow quiet = Row(QStringLiteral("安静"), QStringLiteral("99"), kNow);
  quiet.alert = false;
  rows::RocketRow replayed = Row(QStringLiteral("重播"), QStringLiteral("98"), kNow);
  replayed.id = "replayed";
  replayed.value = 100000;
  replayed.replayed = true;
  notifier->OnRow(quiet);
  notifier->OnRow(replayed);
  const alerts::NotificationBoard& board = notifier->Board();
  ASSERT_EQ(board.Shown(), 3U);
  EXPECT_EQ(board.Notices()[0].rows.front().row.id, "rocket 12");
  EXPECT_EQ(board.Notices()[1].rows.front().row.id, "rocket 7");
  const alerts::NotificationBoard::Notice& summary = board.Notices()[2];
  EXPECT_EQ(summary.count, 18);
  const NotificationContent shown = ComposeNotice(summary, clock.Now());
  EXPECT_EQ(shown.summary, QStringLiteral("又有 18 个礼包火箭 · 最高 超级火箭 ×2"));
  EXPECT_EQ(shown.body, QStringLiteral("超级火箭 ×2 · 小猫 → 主播小美 · 房间 15"));
  EXPECT_EQ(shown.url, "https://www.douyu.com/15");

  // The server sees the same: the summary's calls come down to the last once the first has its
  // id, and never more than three of ours stand.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !server.calls.empty() && server.calls.back().summary == shown.summary; },
      kWaitMs));
  EXPECT_EQ(server.mostOpen, 3);
  EXPECT_LT(server.calls.size(), 20U);
  const NotifyCall call = server.calls.back();
  EXPECT_EQ(call.body, shown.body);
  for (const NotifyCall& each : server.calls) {
    EXPECT_FALSE(each.body.contains(QStringLiteral("安静")));
    EXPECT_FALSE(each.body.contains(QStringLiteral("重播")));
  }
  server.InvokeAction(call.id, QStringLiteral("default"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opener.opened.empty(); }, kWaitMs));
  EXPECT_EQ(opener.opened, std::vector<AnsiText>{"https://www.douyu.com/15"});

  // The first box closes a minute in: the board lets it go at the tick the clock drives.
  EXPECT_EQ(tick.period, 1000);  // once a second
  clock.Advance(std::chrono::seconds(60));
  tick.Fire();
  EXPECT_EQ(board.Notices()[2].count, 17);
  // At two minutes every box has closed: all three are withdrawn.
  clock.Advance(std::chrono::seconds(60));
  tick.Fire();
  EXPECT_EQ(board.Shown(), 0U);
  EXPECT_EQ(tick.period, 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.open.isEmpty(); }, kWaitMs));

  Make(*alerts::QuietHours::Parse("00:00-24:00"));
  const std::size_t before = server.calls.size();
  Notify(Row(QStringLiteral("小猫"), QStringLiteral("1"), kNow + 120));
  EXPECT_EQ(notifier->Board().Shown(), 0U);
  QTest::qWait(50);
  EXPECT_EQ(server.calls.size(), before);
}

// What stands when the notifier goes (the program ends) is withdrawn: nothing is left on the
// screen whose click could no longer open anything.
TEST_F(DesktopNotifierTest, WhatStandsIsWithdrawnWhenTheNotifierGoes) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));
  Make();
  Notify(Row(QStringLiteral("小猫"), QStringLiteral("1"), kNow));
  Notify(Row(QStringLiteral("小狗"), QStringLiteral("2"), kNow));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.open.size() == 2; }, kWaitMs));
  notifier.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.open.isEmpty(); }, kWaitMs));
  EXPECT_EQ(server.closeCalls.size(), 2U);
}

// Once a box's opening is known, the row is notified again 10 s before it: at once when less is
// left, never for a box already open, a row the filters keep quiet or a replayed row, and only a
// few such reminders wait at a time.
TEST_F(DesktopNotifierTest, RemindsTenSecondsBeforeTheBoxOpensAndKeepsFewReminders) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));
  Make();  // as a program started on a desktop that has the service
  rows::RocketRow row = Row(QStringLiteral("小猫"), QStringLiteral("5189167"), kNow - 170);
  row.id = "soon";
  row.boxOpens = kNow + 60;
  row.boxCloses = kNow + 180;
  notifier->OnRowUpdated(row);
  ASSERT_EQ(notifier->PendingReminders(), 1U);
  EXPECT_EQ(notifier->NextReminderMs(), (kNow + 50) * 1000);
  EXPECT_EQ(tick.period, 1000);  // once a second
  clock.Advance(std::chrono::seconds(49));
  tick.Fire();
  EXPECT_EQ(notifier->Board().Shown(), 0U);
  clock.Advance(std::chrono::seconds(1));
  tick.Fire();
  ASSERT_EQ(notifier->Board().Shown(), 1U);
  EXPECT_EQ(notifier->Board().Notices()[0].kind, alerts::NotificationBoard::Kind::Reminder);
  EXPECT_EQ(notifier->PendingReminders(), 0U);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 1; }, kWaitMs));
  EXPECT_EQ(server.calls[0].summary, QStringLiteral("10 秒后开抢 · 超级火箭 ×2"));
  EXPECT_EQ(server.calls[0].body, QStringLiteral("小猫 → 主播小美 · 房间 5189167"));

  // Now kNow + 50.
  rows::RocketRow close = row;
  close.id = "close";
  close.boxOpens = kNow + 53;  // 3 s left: reminded at once
  rows::RocketRow open = row;
  open.id = "open";
  open.boxOpens = kNow + 50;
  rows::RocketRow quiet = row;
  quiet.id = "quiet";
  quiet.alert = false;
  rows::RocketRow replayed = row;
  replayed.id = "replayed";
  replayed.replayed = true;
  notifier->OnRowUpdated(open);
  notifier->OnRowUpdated(quiet);
  notifier->OnRowUpdated(replayed);
  EXPECT_EQ(notifier->PendingReminders(), 0U);
  EXPECT_EQ(notifier->Board().Shown(), 1U);
  notifier->OnRowUpdated(close);
  EXPECT_EQ(notifier->Board().Shown(), 2U);
  for (std::size_t i = 0; i < 20; ++i) {
    rows::RocketRow later = row;
    later.id = "later " + std::to_string(i);
    later.boxOpens = kNow + 3600;
    notifier->OnRowUpdated(later);
    notifier->OnRowUpdated(later);  // told again: still one reminder
  }
  EXPECT_EQ(notifier->PendingReminders(), 16U);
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
