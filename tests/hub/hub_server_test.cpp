// The hub on loopback, as raw HTTP clients see it: who gets an answer, what the stream carries
// and where a client that comes back goes on, and the bounds that keep a crowd or a slow client
// from costing the program anything.
#include "hub/hub_server.h"

#include <gtest/gtest.h>

#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "hub/sse.h"
#include "text/code_page.h"

namespace kestrova::hub {
namespace {

constexpr int kWaitMs = 20000;
const QString kToken = QStringLiteral("0123456789abcdefXYZ");

// One connection that sends a request and keeps whatever comes back.
class Client {
 public:
  Client(quint16 port, const QByteArray& request) {
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket,
                     [this] { received += m_socket.readAll(); });
    QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] { closed = true; });
    m_socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    m_socket.waitForConnected(kWaitMs);
    m_socket.write(request);
  }

  static QByteArray Get(const QByteArray& target, const QByteArray& headers = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
  }

  // The status code of the answer's status line; 0 before one has come.
  int Status() const {
    if (!received.startsWith("HTTP/1.1 ")) return 0;
    return received.mid(9, 3).toInt();
  }
  bool WaitForStatus() {
    return QTest::qWaitFor([this] { return Status() != 0 || closed; }, kWaitMs);
  }

  // The events of the body so far.
  std::vector<SseEvent> Events() const {
    const qsizetype body = received.indexOf("\r\n\r\n");
    std::vector<SseEvent> events;
    if (body < 0) return events;
    SseParser parser;
    parser.Feed(received.mid(body + 4).toStdString(), events);
    return events;
  }
  bool WaitForEvents(std::size_t count) {
    return QTest::qWaitFor([&] { return Events().size() >= count; }, kWaitMs);
  }

  QTcpSocket& Socket() { return m_socket; }

  QByteArray received;
  bool closed = false;

 private:
  QTcpSocket m_socket;
};

rows::RocketRow Row(const std::string& id, std::int64_t giftSeconds, bool alert = true) {
  rows::RocketRow row;
  row.cells[1] = text::Utf8ToGbk("<img src=x onerror=alert(1)>小猫");
  row.id = id;
  row.bid = id;
  row.giftSeconds = giftSeconds;
  row.alert = alert;
  return row;
}

struct Hub {
  explicit Hub(QString token = {}, HubLimits limits = {}, ServeAddress where = ServeAddress{})
      : server(HubSettings{.where = where, .token = std::move(token), .limits = limits},
               rows::OutputPorts{.clock = clock, .notes = {}, .trace = {}, .post = {}}) {}

  fakes::FakeClock clock{1700000000};
  HubServer server;
};

TEST(HubServer, AnswersOnlyRequestsThatCarryTheToken) {
  Hub hub(kToken);
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  struct Case {
    QByteArray target;
    QByteArray headers;
    int status;
  };
  const QByteArray bearer = "Authorization: Bearer " + kToken.toUtf8() + "\r\n";
  const Case cases[] = {
      {"/", "", 401},
      {"/rows.json", "", 401},
      {"/events", "", 401},
      {"/rows.json", "Authorization: Bearer 0123456789abcdefXYz\r\n", 401},
      {"/rows.json", "Authorization: Bearer 0123456789abcdefXY\r\n", 401},
      {"/rows.json?token=wrong", "", 401},
      {"/rows.json", "Authorization: Basic " + kToken.toUtf8() + "\r\n", 401},
      {"/", bearer, 200},
      {"/rows.json", bearer, 200},
      {"/rows.json?token=" + kToken.toUtf8(), "", 200},
      {"/rows.json", "authorization: bearer " + kToken.toUtf8() + "\r\n", 200},
      // The page's own files hold no rows; a page cannot add a token to what it loads.
      {"/page.js", "", 200},
      {"/nothing", bearer, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target.toStdString() + " " + c.headers.toStdString());
    Client client(hub.server.Port(), Client::Get(c.target, c.headers));
    ASSERT_TRUE(client.WaitForStatus());
    EXPECT_EQ(client.Status(), c.status);
    if (c.status == 401) {
      EXPECT_FALSE(client.received.contains("rocket"));
    }
  }
}

TEST(HubServer, WithoutATokenOnlyLoopbackServesAndOnlyForThisMachine) {
  Hub open({}, {}, ServeAddress{.address = QHostAddress(QHostAddress::AnyIPv4), .port = 0});
  EXPECT_FALSE(open.server.Listen().isEmpty());

  Hub local;
  ASSERT_TRUE(local.server.Listen().isEmpty());
  Client asked(local.server.Port(), Client::Get("/rows.json"));
  ASSERT_TRUE(asked.WaitForStatus());
  EXPECT_EQ(asked.Status(), 200);
  // A page elsewhere that renamed itself to this address reads nothing through a browser.
  Client rebound(local.server.Port(),
                 "GET /rows.json HTTP/1.1\r\nHost: attacker.example:8686\r\n\r\n");
  ASSERT_TRUE(rebound.WaitForStatus());
  EXPECT_EQ(rebound.Status(), 403);
}

TEST(HubServer, StreamsAlertingRowsAndResumesAfterTheLastIdItWasGiven) {
  Hub hub;
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  hub.server.OnRow(Row("old", 1700000000 - 600));  // its box long gone
  hub.server.OnRow(Row("r1", 1700000000));

  Client first(hub.server.Port(), Client::Get("/events"));
  ASSERT_TRUE(first.WaitForEvents(1));
  EXPECT_TRUE(first.received.contains("Content-Type: text/event-stream"));
  hub.server.OnRow(Row("muted", 1700000000, false));
  hub.server.OnRow(Row("r2", 1700000001));
  rows::RocketRow learnt = Row("r1", 1700000000);
  learnt.boxOpens = 1700000030;
  learnt.boxCloses = 1700000150;
  hub.server.OnRowUpdated(learnt);
  ASSERT_TRUE(first.WaitForEvents(3));
  const std::vector<SseEvent> events = first.Events();
  ASSERT_EQ(events.size(), 3u);
  // A new client: the rows it can still grab, then what comes.
  EXPECT_EQ(events[0].type, "rocket");
  EXPECT_EQ(events[0].lastEventId, "r1");
  EXPECT_EQ(events[1].lastEventId, "r2");
  EXPECT_EQ(events[2].type, "update");
  EXPECT_NE(events[2].data.find("\"boxCloses\":1700000150"), std::string::npos);
  // Names travel as JSON strings; the page sets them as text.
  EXPECT_NE(events[0].data.find("<img src=x onerror=alert(1)>"), std::string::npos);

  Client back(hub.server.Port(), Client::Get("/events", "Last-Event-ID: r2\r\n"));
  hub.server.OnRow(Row("r3", 1700000002));
  ASSERT_TRUE(back.WaitForEvents(2));
  ASSERT_EQ(back.Events().size(), 2u);
  EXPECT_EQ(back.Events()[0].type, "update");
  EXPECT_EQ(back.Events()[1].lastEventId, "r3");

  Client rows(hub.server.Port(), Client::Get("/rows.json"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return rows.received.endsWith("]"); }, kWaitMs));
  const QByteArray json = rows.received.mid(rows.received.indexOf("\r\n\r\n") + 4);
  EXPECT_TRUE(json.startsWith("[{")) << json.toStdString();
  EXPECT_LT(json.indexOf("\"id\":\"r3\""), json.indexOf("\"id\":\"r2\""));
  EXPECT_FALSE(json.contains("muted"));
}

TEST(HubServer, TurnsAwayTheConnectionPastTheLimitAndAnOversizedRequest) {
  Hub hub({}, HubLimits{.maxConnections = 2, .maxRequestBytes = 4096});
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  Client one(hub.server.Port(), Client::Get("/events"));
  Client two(hub.server.Port(), Client::Get("/events"));
  ASSERT_TRUE(one.WaitForStatus() && two.WaitForStatus());
  Client three(hub.server.Port(), Client::Get("/events"));
  ASSERT_TRUE(three.WaitForStatus());
  EXPECT_EQ(three.Status(), 503);
  ASSERT_TRUE(QTest::qWaitFor([&] { return three.closed; }, kWaitMs));
  EXPECT_EQ(hub.server.Streams(), 2);

  one.Socket().abort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Connections() == 1; }, kWaitMs));
  Client huge(hub.server.Port(),
              Client::Get("/rows.json", "X-Filler: " + QByteArray(64 * 1024, 'a') + "\r\n"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return huge.closed; }, kWaitMs));
  EXPECT_EQ(huge.Status(), 0);
  EXPECT_EQ(hub.server.Streams(), 1);
}

// A client that stops reading is dropped once the kernel's buffers are full; the rows go on to
// the others without waiting for it.
TEST(HubServer, DropsAClientThatStopsReading) {
  Hub hub({}, HubLimits{.ringEvents = 64, .clientBufferBytes = 16 * 1024, .heartbeatMs = 50});
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  Client stuck(hub.server.Port(), Client::Get("/events"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Streams() == 1; }, kWaitMs));
  stuck.Socket().setReadBufferSize(1);
  QObject::disconnect(&stuck.Socket(), &QTcpSocket::readyRead, nullptr, nullptr);

  const std::string big(16 * 1024, 'x');
  for (int i = 0; i < 2000 && hub.server.Streams() == 1; ++i) {
    rows::RocketRow row = Row("r" + std::to_string(i), 1700000000);
    row.cells[2] = big;
    hub.server.OnRow(row);
    if (i % 50 == 0) QTest::qWait(1);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Streams() == 0; }, kWaitMs));

  Client next(hub.server.Port(), Client::Get("/events"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Streams() == 1; }, kWaitMs));
  hub.server.OnRow(Row("after", 1700000000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !next.Events().empty() && next.Events().back().lastEventId == "after"; },
      kWaitMs));
}

}  // namespace
}  // namespace kestrova::hub
