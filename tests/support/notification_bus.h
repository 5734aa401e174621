#pragma once

// A D-Bus session bus of the test's own with a recording notification server on it, for the
// notifier's tests and for the program run against it: the server answers as a desktop shell
// would, keeps which notifications stand (replaces_id updates one in place, CloseNotification
// and the user's close end one) and the most that ever stood at once.
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QSet>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>
#include <vector>

#include "support/tool_process.h"

namespace kestrova::testing {

inline const QString kNotificationsPath = QStringLiteral("/org/freedesktop/Notifications");
inline const QString kNotificationsName = QStringLiteral("org.freedesktop.Notifications");

// A session bus with no service files, so nothing is ever activated behind the test's back.
// Ended by the process object's own kill when the test is done.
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
  // For DBUS_SESSION_BUS_ADDRESS of a program the test starts.
  const QString& Address() const { return m_address; }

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

// The server side of org.freedesktop.Notifications. A virtual object rather than an exported
// QObject, so that the test needs no meta-object code. Its calls arrive on the test's thread.
class FakeNotificationServer : public QDBusVirtualObject {
 public:
  std::vector<NotifyCall> calls;
  // The ids CloseNotification was called for, in order.
  std::vector<uint> closeCalls;
  // The notifications standing now, and the most that ever stood at once.
  QSet<uint> open;
  qsizetype mostOpen = 0;

  bool Register(QDBusConnection bus) {
    m_bus = bus;
    return bus.registerVirtualObject(kNotificationsPath, this) &&
           bus.registerService(kNotificationsName);
  }

  void InvokeAction(uint id, const QString& actionKey) {
    Signal(QStringLiteral("ActionInvoked"), {id, actionKey});
  }
  // The user closes it (reason 2), or it expired (reason 1), or it was withdrawn (reason 3).
  void CloseNotification(uint id, uint reason = 2) {
    open.remove(id);
    Signal(QStringLiteral("NotificationClosed"), {id, reason});
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.interface() != kNotificationsName) return false;
    const QVariantList args = message.arguments();
    const QString member = message.member();
    if (member == QStringLiteral("Notify") &&
        message.signature() == QStringLiteral("susssasa{sv}i")) {
      // As the notification protocol has it: a notification that still stands is replaced in place
      // under its id; any other replaces_id gets a new one.
      const uint replaces = args[1].toUInt();
      const uint id = open.contains(replaces) ? replaces : m_nextId++;
      open.insert(id);
      mostOpen = std::max(mostOpen, open.size());
      calls.push_back({args[0].toString(), replaces, args[2].toString(), args[3].toString(),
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
      const uint id = args[0].toUInt();
      closeCalls.push_back(id);
      if (open.contains(id)) CloseNotification(id, 3);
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

}  // namespace kestrova::testing
