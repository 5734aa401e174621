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
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "adapters/qt_text.h"
#include "fakes/fakes.h"
#include "support/tool_process.h"

namespace kestrova::adapters {
namespace {

constexpr int kWaitMs = 10000;
constexpr std::int64_t kNow = 1700000000;
const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kNotificationsName = QStringLiteral("org.freedesktop.Notifications");

// A session bus of the test's own, with no service files, so nothing is ever activated behind
// the test's back. Ended by the process object's own kill when the test is done.
class PrivateBus {
 public:
  PrivateBus()
      : m_config(WriteConfig(m_dir)),
        m_daemon(QStringLiteral("/usr/bin/dbus-daemon"),
                 {QStringLiteral("--config-file=") + m_config, QStringLiteral("--print-address"),
                  QStringLiteral("--nofork")}),
        m_address(m_daemon.FirstLine().trimmed()) {}

  ~PrivateBus() {
    for (const QString& name : m_names) QDBusConnection::disconnectFromBus(name);
  }

  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool Started() const { return !m_address.isEmpty(); }
  QString Errors() { return m_daemon.Errors(); }

  // A connection of its own, as another process would have.
  QDBusConnection Connect() {
    static int serial = 0;
    const QString name = QStringLiteral("kestrova-notifier-test-%1").arg(++serial);
    m_names.append(name);
    return QDBusConnection::connectToBus(m_address, name);
  }

 private:
  static QString WriteConfig(const QTemporaryDir& dir) {
    const QString path = dir.filePath(QStringLiteral("bus.conf"));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return path;
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                   .arg(dir.path())
                   .toUtf8());
    return path;
  }

  QTemporaryDir m_dir;
  QString m_config;
  ToolProcess m_daemon;
  QString m_address;
  QStringList m_names;
};

struct NotifyCall {
  QString appName;
  uint replacesId = 0;
  QString appIcon;
  QString summary;
  QString body;
  QStringList actions;
  int expireTimeout = 0;
  uint id = 0;
};

// The server side of org.freedesktop.Notifications, as a desktop shell would answer it. A
// virtual object rather than an exported QObject, so that the test needs no meta-object code.
// Its calls arrive on this thread, like the notifier's replies.
class FakeNotificationServer : public QDBusVirtualObject {
 public:
  std::vector<NotifyCall> calls;

  bool Register(QDBusConnection bus) {
    m_bus = bus;
    return bus.registerVirtualObject(kNotificationsPath, this) &&
           bus.registerService(kNotificationsName);
  }

  void InvokeAction(uint id, const QString& actionKey) {
    Signal(QStringLiteral("ActionInvoked"), {id, actionKey});
  }
  void CloseNotification(uint id) { Signal(QStringLiteral("NotificationClosed"), {id, uint{3}}); }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != kNotificationsName) return false;
    const QVariantList args = message.arguments();
    const QString member = message.member();
    if (member == QStringLiteral("Notify") &&
        message.signature() == QStringLiteral("susssasa{sv}i")) {
      const uint id = m_nextId++;
      calls.push_back({args[0].toString(), args[1].toUInt(), args[2].toString(), args[3].toString(),
                       args[4].toString(), args[5].toStringList(), args[7].toInt(), id});
      return connection.send(message.createReply(QVariant::fromValue(id)));
    }
    if (member == QStringLiteral("GetCapabilities")) {
      return connection.send(message.createReply(QStringList{
          QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-markup")}));
    }
    if (member == QStringLiteral("GetServerInformation")) {
      return connection.send(
          message.createReply(QVariantList{QStringLiteral("fake"), QStringLiteral("Kestrova tests"),
                                           QStringLiteral("1"), QStringLiteral("1.2")}));
    }
    if (member == QStringLiteral("CloseNotification") && args.size() == 1) {
      CloseNotification(args[0].toUInt());
      return connection.send(message.createReply());
    }
    return false;
  }

  QString introspect(const QString& /*path*/) const override {
    return QStringLiteral(R"(<interface name="org.freedesktop.Notifications">
  <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
    <arg type="u" direction="out"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation"><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/><arg type="s" direction="out"/></method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface>
)");
  }

 private:
  void Signal(const QString& name, const QVariantList& arguments) {
    QDBusMessage signal = QDBusMessage::createSignal(kNotificationsPath, kNotificationsName, name);
    signal.setArguments(arguments);
    m_bus.send(signal);
  }

  QDBusConnection m_bus{QString()};
  uint m_nextId = 41;
};

rockets::RocketRow Row(const QString& giver, const QString& room,
                       std::optional<std::int64_t> giftSeconds,
                       const QString& count = QStringLiteral("2")) {
  rockets::RocketRow row;
  const auto set = [&row](rockets::Column column, const QString& text) {
    row.cells[static_cast<std::size_t>(column)] = adapters::ToAnsi(text);
  };
  set(rockets::Column::GiftBox, QStringLiteral("礼包"));
  set(rockets::Column::Giver, giver);
  set(rockets::Column::Anchor, QStringLiteral("主播小美"));
  set(rockets::Column::Gift, QStringLiteral("超级火箭"));
  set(rockets::Column::Count, count);
  set(rockets::Column::Room, room);
  row.giftSeconds = giftSeconds;
  return row;
}

TEST(ComposeNotificationTest, TextsExpiryAndAction) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) +
                   std::chrono::milliseconds(250);
  struct Case {
    const char* name;
    rockets::RocketRow row;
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
    notifier = std::make_unique<DesktopNotifier>(
        bus.Connect(), clock, opener, QStringLiteral("kestrova-test-icon"),
        [this](const QString& line) { complaints.append(line); });
  }

  // Each row is handed over without waiting for the server: the fake answers on this very
  // thread, so a blocking call would sit out D-Bus's whole timeout here.
  void Notify(const rockets::RocketRow& row) {
    QElapsedTimer elapsed;
    elapsed.start();
    notifier->OnRow(row);
    EXPECT_LT(elapsed.elapsed(), 2000);
  }

  PrivateBus bus;
  QDBusConnection serverBus{QString()};
  fakes::FakeClock clock{kNow};
  fakes::FakeUrlOpener opener;
  QStringList complaints;
  std::unique_ptr<DesktopNotifier> notifier;
};

TEST_F(DesktopNotifierTest, SendsTheRowAndOpensTheRoomOnlyForItsOwnNotification) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));

  Notify(Row(QStringLiteral("小猫"), QStringLiteral("5189167"), kNow - 20));
  ASSERT_TRUE(QTest::qWaitFor([&] { return notifier->RememberedNotifications() == 1; }, kWaitMs));
  ASSERT_EQ(server.calls.size(), 1U);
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

  // A room the page cannot be opened for gets no action, and nothing to remember.
  Notify(Row(QStringLiteral("小猫"), QStringLiteral("abc"), kNow));
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 2; }, kWaitMs));
  EXPECT_TRUE(server.calls[1].actions.isEmpty());

  server.CloseNotification(call.id);
  ASSERT_TRUE(QTest::qWaitFor([&] { return notifier->RememberedNotifications() == 0; }, kWaitMs));
  EXPECT_TRUE(complaints.isEmpty()) << complaints.join(QLatin1Char('\n')).toStdString();
}

TEST_F(DesktopNotifierTest, RemembersABoundedNumberAndNothingPastTheGrabWindow) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));
  constexpr std::size_t kRows = DesktopNotifier::kMaxRemembered + 6;
  for (std::size_t i = 0; i < kRows; ++i) {
    notifier->OnRow(Row(QStringLiteral("小猫"), QString::number(i + 1), kNow));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == kRows; }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return notifier->RememberedNotifications() == DesktopNotifier::kMaxRemembered; },
      kWaitMs));

  // The oldest were let go; the newest still opens its room.
  server.InvokeAction(server.calls.front().id, QStringLiteral("default"));
  server.InvokeAction(server.calls.back().id, QStringLiteral("default"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opener.opened.empty(); }, kWaitMs));
  EXPECT_EQ(opener.opened, std::vector<AnsiText>{"https://www.douyu.com/" + std::to_string(kRows)});

  // Once the window has closed, a late click opens nothing.
  clock.Advance(std::chrono::seconds(rockets::kGrabWindowSeconds + 1));
  server.InvokeAction(server.calls.back().id, QStringLiteral("default"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return notifier->RememberedNotifications() == 0; }, kWaitMs));
  EXPECT_EQ(opener.opened.size(), 1U);
}

// Once a box's opening is known, the row is notified again shortly before it: at once when the
// time left is less than the lead, never for a box already open or a row the filters keep quiet,
// and only a few such reminders wait at a time.
TEST_F(DesktopNotifierTest, RemindsShortlyBeforeTheBoxOpensAndKeepsFewReminders) {
  FakeNotificationServer server;
  ASSERT_TRUE(server.Register(serverBus));
  rockets::RocketRow row = Row(QStringLiteral("小猫"), QStringLiteral("5189167"), kNow - 170);
  row.id = "soon";
  row.boxOpens = kNow + DesktopNotifier::kReminderLeadMs / 1000;
  row.boxCloses = *row.boxOpens + 120;
  notifier->OnRowUpdated(row);
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.calls.size() == 1; }, kWaitMs));
  EXPECT_EQ(server.calls[0].summary, QStringLiteral("10 秒后开抢 · 超级火箭 ×2"));
  EXPECT_EQ(server.calls[0].body, QStringLiteral("小猫 → 主播小美 · 房间 5189167"));
  EXPECT_EQ(notifier->PendingReminders(), 0U);

  rockets::RocketRow open = row;
  open.id = "open";
  open.boxOpens = kNow;
  rockets::RocketRow quiet = row;
  quiet.id = "quiet";
  quiet.alert = false;
  notifier->OnRowUpdated(open);
  notifier->OnRowUpdated(quiet);
  EXPECT_EQ(notifier->PendingReminders(), 0U);
  for (std::size_t i = 0; i < DesktopNotifier::kMaxReminders + 4; ++i) {
    rockets::RocketRow later = row;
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
  Notify(Row(QStringLiteral("小猫"), QStringLiteral("3"), kNow));
  ASSERT_TRUE(QTest::qWaitFor([&] { return notifier->RememberedNotifications() == 1; }, kWaitMs));
  ASSERT_EQ(server.calls.size(), 1U);
  server.InvokeAction(server.calls[0].id, QStringLiteral("default"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opener.opened.empty(); }, kWaitMs));
  EXPECT_EQ(opener.opened, std::vector<AnsiText>{"https://www.douyu.com/3"});
  EXPECT_EQ(complaints.size(), 1);
}

TEST(DesktopNotifierNoBusTest, ABusThatIsNotThereIsOneComplaint) {
  fakes::FakeClock clock{kNow};
  fakes::FakeUrlOpener opener;
  QStringList complaints;
  const QString name = QStringLiteral("kestrova-notifier-test-nowhere");
  {
    QTemporaryDir dir;
    DesktopNotifier notifier(
        QDBusConnection::connectToBus(
            QStringLiteral("unix:path=") + dir.filePath(QStringLiteral("no-bus")), name),
        clock, opener, QString::fromLatin1(DesktopNotifier::kDefaultAppIcon),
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
