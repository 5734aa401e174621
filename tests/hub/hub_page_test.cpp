// The hub's page in a real browser: a headless Chromium, started here on loopback and driven over
// its DevTools protocol, loads / with the token in its address; the rows the hub is given after
// the page has opened its stream must appear in the page's document, names as text, each with its
// time of day, its room, and the wait for its box to open once that is known.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QWebSocket>
#include <chrono>
#include <memory>
#include <optional>

#include "fakes/fakes.h"
#include "hub/hub_server.h"
#include "text/code_page.h"

namespace kestrova::hub {
namespace {

constexpr int kWaitMs = 30000;
const QString kToken = QStringLiteral("page-token-0123456789");

// A headless Chromium of its own profile, listening for DevTools on a port it chooses.
class Browser {
 public:
  bool Start(const QString& url) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (program.isEmpty() || !m_profile.isValid()) return false;
    m_process.setProgram(program);
    m_process.setArguments({
        QStringLiteral("--headless"),
        // The tests may run as root, where Chromium's sandbox does not start.
        QStringLiteral("--no-sandbox"),
        QStringLiteral("--disable-gpu"),
        QStringLiteral("--no-first-run"),
        QStringLiteral("--no-default-browser-check"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"),
        QStringLiteral("--user-data-dir=") + m_profile.path(),
        QStringLiteral("--remote-debugging-address=127.0.0.1"),
        QStringLiteral("--remote-debugging-port=0"),
        url,
    });
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.start();
    return m_process.waitForStarted(kWaitMs);
  }

  ~Browser() {
    m_socket.abort();
    if (m_process.state() == QProcess::NotRunning) return;
    m_process.terminate();
    if (!m_process.waitForFinished(10000)) {
      m_process.kill();
      m_process.waitForFinished(10000);
    }
  }

  // Connects to the page showing `url`, once the browser has said where its DevTools listen.
  bool Attach(const QString& url) {
    quint16 port = 0;
    const bool said = QTest::qWaitFor(
        [&] {
          QFile file(m_profile.filePath(QStringLiteral("DevToolsActivePort")));
          if (!file.open(QIODevice::ReadOnly)) return false;
          port = static_cast<quint16>(file.readLine().trimmed().toUInt());
          return port != 0;
        },
        kWaitMs);
    if (!said) return false;
    QString target;
    QNetworkAccessManager network;
    const bool found = QTest::qWaitFor(
        [&] {
          std::unique_ptr<QNetworkReply> reply(network.get(
              QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/json/list").arg(port)))));
          if (!QTest::qWaitFor([&] { return reply->isFinished(); }, kWaitMs)) return false;
          for (const QJsonValue page : QJsonDocument::fromJson(reply->readAll()).array()) {
            const QJsonObject object = page.toObject();
            if (object[QStringLiteral("type")].toString() == QStringLiteral("page") &&
                object[QStringLiteral("url")].toString().startsWith(url)) {
              target = object[QStringLiteral("webSocketDebuggerUrl")].toString();
            }
          }
          return !target.isEmpty();
        },
        kWaitMs);
    if (!found) return false;
    QObject::connect(
        &m_socket, &QWebSocket::textMessageReceived, &m_socket, [this](const QString& message) {
          const QJsonObject answer = QJsonDocument::fromJson(message.toUtf8()).object();
          if (answer[QStringLiteral("id")].toInt() == m_asked) m_answer = answer;
        });
    m_socket.open(QUrl(target));
    return QTest::qWaitFor([&] { return m_socket.state() == QAbstractSocket::ConnectedState; },
                           kWaitMs);
  }

  // The value of a script run in the page, as JSON text of its result.
  std::optional<QJsonValue> Evaluate(const QString& expression) {
    m_answer.reset();
    QJsonObject params{{QStringLiteral("expression"), expression},
                       {QStringLiteral("returnByValue"), true}};
    const QJsonObject call{{QStringLiteral("id"), ++m_asked},
                           {QStringLiteral("method"), QStringLiteral("Runtime.evaluate")},
                           {QStringLiteral("params"), params}};
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(call).toJson(QJsonDocument::Compact)));
    if (!QTest::qWaitFor([&] { return m_answer.has_value(); }, kWaitMs)) return std::nullopt;
    return (*m_answer)[QStringLiteral("result")]
        .toObject()[QStringLiteral("result")]
        .toObject()[QStringLiteral("value")];
  }

 private:
  QTemporaryDir m_profile;
  QProcess m_process;
  QWebSocket m_socket;
  int m_asked = 0;
  std::optional<QJsonObject> m_answer;
};

rows::RocketRow Row(const char* id, const char* giver, const char* room, std::int64_t now) {
  rows::RocketRow row;
  row.cells = {text::Utf8ToGbk("[有礼包]"),
               text::Utf8ToGbk(giver),
               text::Utf8ToGbk("主播小美"),
               text::Utf8ToGbk("超级火箭"),
               "1",
               "",
               "",
               room};
  row.id = id;
  row.giftSeconds = now;
  row.receivedAt = std::chrono::system_clock::now();
  return row;
}

TEST(HubPage, ShowsRowsThatArriveAfterItLoadedNamesAsText) {
  fakes::FakeClock clock;
  clock.now = std::chrono::system_clock::now();
  fakes::FakeTimer tick;
  HubServer server(HubSettings{.where = {}, .token = kToken},
                   rows::OutputPorts{.clock = clock, .notes = {}, .trace = {}, .post = {}}, tick);
  ASSERT_TRUE(server.Listen().isEmpty());
  const QString page = server.Origin() + QStringLiteral("/?token=") + kToken;

  Browser browser;
  ASSERT_TRUE(browser.Start(page)) << "chromium (scripts/install-deps) did not start";
  ASSERT_TRUE(browser.Attach(server.Origin())) << "no DevTools page for " << page.toStdString();
  // The page has loaded and opened its stream, with the token it was given.
  ASSERT_TRUE(QTest::qWaitFor([&] { return server.Streams() == 1; }, kWaitMs));
  ASSERT_EQ(browser.Evaluate(QStringLiteral("document.querySelectorAll('#rows li').length")),
            QJsonValue(0));

  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const char* const hostile = "<img src=x onerror=\"document.title='owned'\">小猫";
  server.OnRow(Row("first", hostile, "5189167", now));
  // U+202E (right-to-left override) left open: outside an isolate it would turn " → 主播小美"
  // around and show the anchor before the giver.
  server.OnRow(Row("second", "\xE2\x80\xAELucky_7", "288016", now));

  const QString rowsNow = QStringLiteral(
      "JSON.stringify([...document.querySelectorAll('#rows li')].map(li => ["
      "li.dataset.id, li.querySelector('.giver').textContent, "
      "li.querySelector('.countdown').textContent, li.querySelector('a').href]))");
  QJsonArray rows;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const std::optional<QJsonValue> value = browser.Evaluate(rowsNow);
        if (!value) return false;
        rows = QJsonDocument::fromJson(value->toString().toUtf8()).array();
        return rows.size() == 2;
      },
      kWaitMs))
      << QJsonDocument(rows).toJson().toStdString();
  // Newest on top; each opens its room; the window to grab is counting down.
  const auto cell = [&rows](int row, int at) {
    return rows[row].toArray()[at].toString().toStdString();
  };
  EXPECT_EQ(cell(0, 0), "second");
  EXPECT_EQ(cell(1, 0), "first");
  EXPECT_EQ(cell(1, 1), hostile);
  EXPECT_TRUE(cell(1, 2).starts_with("剩 ")) << cell(1, 2);
  EXPECT_EQ(cell(1, 3), "https://www.douyu.com/5189167");
  EXPECT_EQ(browser.Evaluate(QStringLiteral("document.querySelectorAll('#rows img').length")),
            QJsonValue(0));
  // Each name is isolated: the override reverses its own name and nothing after it.
  EXPECT_EQ(browser.Evaluate(QStringLiteral(
                "(() => { const li = document.querySelector('#rows li');"
                " const giver = li.querySelector('.giver').getBoundingClientRect();"
                " const anchor = li.querySelector('.anchor').getBoundingClientRect();"
                " return anchor.left >= giver.right; })()")),
            QJsonValue(true));
  EXPECT_EQ(browser.Evaluate(QStringLiteral("document.title")),
            QJsonValue(QStringLiteral("Kestrova")));

  // A phone needs the time of day, not the date, and the room said as a room.
  const QString metaNow = QStringLiteral(
      "JSON.stringify([...document.querySelectorAll('#rows li')].map(li => ["
      "li.querySelector('.time').textContent, li.querySelector('.room').textContent, "
      "li.querySelector('.countdown').textContent]))");
  const auto meta = [&](int row, int at) {
    const std::optional<QJsonValue> value = browser.Evaluate(metaNow);
    if (!value) return std::string();
    const QJsonArray all = QJsonDocument::fromJson(value->toString().toUtf8()).array();
    return all[row].toArray()[at].toString().toStdString();
  };
  EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"))
                  .match(QString::fromStdString(meta(1, 0)))
                  .hasMatch())
      << meta(1, 0);
  EXPECT_EQ(meta(0, 1), "房间 288016");
  EXPECT_EQ(meta(1, 1), "房间 5189167");

  // Once the room has told when the box opens, the page counts down to the opening first.
  rows::RocketRow learnt = Row("second", "Lucky_7", "288016", now);
  learnt.boxOpens = now + 90;
  learnt.boxCloses = now + 210;
  server.OnRowUpdated(learnt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return meta(0, 2).ends_with(" 后开抢"); }, kWaitMs))
      << meta(0, 2);
  EXPECT_TRUE(meta(0, 2).starts_with("1:")) << meta(0, 2);
  EXPECT_TRUE(meta(1, 2).starts_with("剩 ")) << meta(1, 2);
}

}  // namespace
}  // namespace kestrova::hub
