// The hub on loopback, as raw HTTP clients see it: who gets an answer, what the stream carries
// and where a client that comes back goes on, and the bounds that keep a crowd, a slow or
// trickling client, a malformed request or fat rows from costing the program anything. The
// hub's deadlines and heartbeats run on a fake clock and a timer the tests fire.
#include "hub/hub_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <QTcpSocket>
#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "hub/sse.h"
#include "live_heap.h"
#include "text/code_page.h"

namespace kestrova::hub {
namespace {

constexpr int kWaitMs = 20000;
const QString kToken = QStringLiteral("0123456789abcdefXYZ");

// One connection, from `from` (any loopback address), that sends a request and keeps whatever
// comes back.
class Client {
 public:
  Client(quint16 port, const QByteArray& request,
         const QHostAddress& from = QHostAddress(QHostAddress::LocalHost)) {
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket,
                     [this] { received += m_socket.readAll(); });
    QObject::connect(&m_socket, &QTcpSocket::disconnected, &m_socket, [this] { closed = true; });
    m_socket.bind(from, 0);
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
  bool WaitForClose() {
    return QTest::qWaitFor([this] { return closed; }, kWaitMs);
  }
  QByteArray Head() const { return received.left(received.indexOf("\r\n\r\n") + 4); }
  QByteArray Body() const { return received.mid(received.indexOf("\r\n\r\n") + 4); }

  // The events of the body so far.
  // Every event of the stream, the opening "hub" event with the stream's moment too.
  std::vector<SseEvent> AllEvents() const {
    const qsizetype body = received.indexOf("\r\n\r\n");
    std::vector<SseEvent> events;
    if (body < 0) return events;
    SseParser parser;
    parser.Feed(received.mid(body + 4).toStdString(), events);
    return events;
  }
  // The rows' events (rocket, update), after the stream's opening moment.
  std::vector<SseEvent> Events() const {
    std::vector<SseEvent> events = AllEvents();
    std::erase_if(events, [](const SseEvent& event) { return event.type == "hub"; });
    return events;
  }
  bool WaitForEvents(std::size_t count) {
    return QTest::qWaitFor([&] { return Events().size() >= count; }, kWaitMs);
  }

  QTcpSocket& Socket() { return m_socket; }
  // Reads nothing more until Resume: the kernel's buffers fill, then the hub's.
  void Pause() {
    m_socket.setReadBufferSize(1);
    QObject::disconnect(&m_socket, &QTcpSocket::readyRead, nullptr, nullptr);
  }
  void Resume() {
    m_socket.setReadBufferSize(0);
    QObject::connect(&m_socket, &QTcpSocket::readyRead, &m_socket,
                     [this] { received += m_socket.readAll(); });
    received += m_socket.readAll();
  }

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
               rows::OutputPorts{.clock = clock, .notes = {}, .trace = {}, .post = {}}, tick) {}

  // Time passes for the hub: the clock moves on and its timer fires.
  void Pass(std::chrono::milliseconds time) {
    clock.Advance(time);
    tick.Fire();
  }

  fakes::FakeClock clock{1700000000};
  fakes::FakeTimer tick;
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
  // The stream opens with the hub's moment, by which a follower tells the rows it is given to
  // catch up from those that come later.
  const std::vector<SseEvent> all = first.AllEvents();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().type, "hub");
  EXPECT_EQ(all.front().data, "{\"nowMs\":1700000000000}");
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
  ASSERT_TRUE(rows.WaitForClose());
  const QByteArray json = rows.Body();
  EXPECT_TRUE(json.startsWith("[{")) << json.toStdString();
  EXPECT_TRUE(json.endsWith("}]")) << json.toStdString();
  EXPECT_LT(json.indexOf("\"id\":\"r3\""), json.indexOf("\"id\":\"r2\""));
  EXPECT_FALSE(json.contains("muted"));
}

// A burst of rows is written to the streams after the turn that gave them, a share of the
// clients a turn, and reaches every stream whole and in order.
TEST(HubServer, ABurstReachesEveryStreamAfterTheTurnThatGaveIt) {
  Hub hub;
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>(hub.server.Port(), Client::Get("/events")));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Streams() == 8; }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        return std::all_of(clients.begin(), clients.end(),
                           [](const auto& client) { return !client->AllEvents().empty(); });
      },
      kWaitMs));

  constexpr int kBurst = 500;
  for (int i = 0; i < kBurst; ++i) hub.server.OnRow(Row("b" + std::to_string(i), 1700000000));
  // Nothing has reached a client's kernel buffer while the road's turn went on.
  char peek = 0;
  for (const auto& client : clients) {
    EXPECT_EQ(::recv(static_cast<int>(client->Socket().socketDescriptor()), &peek, 1,
                     MSG_PEEK | MSG_DONTWAIT),
              -1);
  }
  for (const auto& client : clients) {
    ASSERT_TRUE(client->WaitForEvents(kBurst));
    const std::vector<SseEvent> events = client->Events();
    ASSERT_EQ(events.size(), static_cast<std::size_t>(kBurst));
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_EQ(events[static_cast<std::size_t>(i)].lastEventId, "b" + std::to_string(i));
    }
  }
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
  ASSERT_TRUE(three.WaitForClose());
  EXPECT_EQ(hub.server.Streams(), 2);

  one.Socket().abort();
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Connections() == 1; }, kWaitMs));
  Client huge(hub.server.Port(),
              Client::Get("/rows.json", "X-Filler: " + QByteArray(64 * 1024, 'a') + "\r\n"));
  ASSERT_TRUE(huge.WaitForClose());
  EXPECT_EQ(huge.Status(), 0);
  EXPECT_EQ(hub.server.Streams(), 1);
}

// Clients that trickle a request a byte at a time and never finish it hold their slots for the
// request's deadline only, and only their address's share of them meanwhile: before the token is
// looked at, so also on a hub that asks for one.
TEST(HubServer, TricklingClientsHoldNoSlotPastTheDeadlineNorMoreThanTheirShare) {
  Hub hub(kToken, HubLimits{.maxConnections = 8, .maxPerAddress = 4, .requestDeadlineMs = 5000});
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  const QHostAddress hostile(QStringLiteral("127.0.0.1"));
  const QHostAddress other(QStringLiteral("127.0.0.2"));
  std::vector<std::unique_ptr<Client>> trickling;
  for (int i = 0; i < 4; ++i) {
    trickling.push_back(std::make_unique<Client>(hub.server.Port(), "G", hostile));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.AwaitingRequests() == 4; }, kWaitMs));
  // The timer looks at them about once a second while they wait.
  EXPECT_EQ(hub.tick.period, 1000);

  // The address has its share: one more from it is turned away at once, another address is not.
  Client fifth(hub.server.Port(), "G", hostile);
  ASSERT_TRUE(fifth.WaitForStatus());
  EXPECT_EQ(fifth.Status(), 429);
  const QByteArray bearer = "Authorization: Bearer " + kToken.toUtf8() + "\r\n";
  Client good(hub.server.Port(), Client::Get("/rows.json", bearer), other);
  ASSERT_TRUE(good.WaitForClose());
  EXPECT_EQ(good.Status(), 200);
  // Every answer says the connection ends with it, and it does.
  EXPECT_TRUE(good.Head().contains("\r\nConnection: close\r\n"));

  // A byte now and then does not buy more time: the deadline runs from the connection's start.
  hub.Pass(std::chrono::milliseconds(4000));
  EXPECT_EQ(hub.server.AwaitingRequests(), 4);
  for (const auto& client : trickling) client->Socket().write("E");
  for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
  hub.Pass(std::chrono::milliseconds(1000));
  for (const auto& client : trickling) {
    ASSERT_TRUE(client->WaitForClose());
    EXPECT_EQ(client->Status(), 408);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Connections() == 0; }, kWaitMs));
  EXPECT_EQ(hub.tick.period, 0);

  Client after(hub.server.Port(), Client::Get("/rows.json", bearer), hostile);
  ASSERT_TRUE(after.WaitForStatus());
  EXPECT_EQ(after.Status(), 200);
}

// What the hub cannot read exactly is refused with the status that says why, and the
// connection closes; HEAD is answered as GET without the body.
TEST(HubServer, RefusesRequestsItCannotReadAndAnswersHeadWithoutABody) {
  Hub hub;
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  hub.server.OnRow(Row("r1", 1700000000));
  struct Case {
    QByteArray request;
    int status;
  };
  const Case cases[] = {
      {"GET /rows.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET /rows.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 18446744073709551616\r\n\r\n",
       400},
      {"GET /rows.json HTTP/1.1\r\n\r\n", 400},
      {"GET /rows.json HTTP/1.1\r\nHost: 127.0.0.1:http\r\n\r\n", 400},
      {"GET /rows.json HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"POST /rows.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", 405},
      // A small body is read and let be.
      {"GET /rows.json HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nabcde", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.toStdString());
    Client client(hub.server.Port(), c.request);
    ASSERT_TRUE(client.WaitForClose());
    EXPECT_EQ(client.Status(), c.status);
  }

  for (const char* path : {"/", "/page.js", "/rows.json", "/events"}) {
    SCOPED_TRACE(path);
    Client get(hub.server.Port(), Client::Get(path));
    Client head(hub.server.Port(),
                "HEAD " + QByteArray(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(head.WaitForClose());
    ASSERT_TRUE(QTest::qWaitFor([&] { return get.received.contains("\r\n\r\n"); }, kWaitMs));
    EXPECT_EQ(head.Status(), 200);
    EXPECT_TRUE(head.Body().isEmpty());
    EXPECT_EQ(head.Head(), get.Head());
  }
}

// A stream's connection carries the stream and nothing else: a second request on it ends it,
// rather than having its answer written into the events.
TEST(HubServer, ASecondRequestOnAStreamEndsIt) {
  Hub hub;
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  Client later(hub.server.Port(), Client::Get("/events"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !later.AllEvents().empty(); }, kWaitMs));
  later.Socket().write(Client::Get("/rows.json"));
  Client pipelined(hub.server.Port(), Client::Get("/events") + Client::Get("/"));
  for (Client* client : {&later, &pipelined}) {
    ASSERT_TRUE(client->WaitForClose());
    EXPECT_LE(client->received.count("HTTP/1.1 "), 1);
  }
  EXPECT_TRUE(later.received.startsWith("HTTP/1.1 200 "));
  hub.server.OnRow(Row("r1", 1700000000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Connections() == 0; }, kWaitMs));
}

// A client that stops reading is dropped once it has read nothing for a heartbeat; the rows go
// on to the others without waiting for it.
TEST(HubServer, DropsAClientThatStopsReading) {
  Hub hub({}, HubLimits{.ring = {.count = 64, .bytes = std::size_t{8} << 20},
                        .clientBufferBytes = 16 * 1024});
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  Client stuck(hub.server.Port(), Client::Get("/events"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Streams() == 1; }, kWaitMs));
  stuck.Pause();

  const std::string big(16 * 1024, 'x');
  for (int i = 0; i < 2000 && hub.server.Streams() == 1; ++i) {
    rows::RocketRow row = Row("r" + std::to_string(i), 1700000000);
    row.cells[2] = big;
    hub.server.OnRow(row);
    QCoreApplication::processEvents();
    if (i % 20 == 19) hub.Pass(std::chrono::milliseconds(15000));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Streams() == 0; }, kWaitMs));

  Client next(hub.server.Port(), Client::Get("/events"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return hub.server.Streams() == 1; }, kWaitMs));
  hub.server.OnRow(Row("after", 1700000000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !next.Events().empty() && next.Events().back().lastEventId == "after"; },
      kWaitMs));
}

// Rows whose senders made their names fat: the ring keeps them within its bytes, each event
// once.
TEST(HubServer, FatRowsStayWithinTheRingsBytes) {
  constexpr std::size_t kRingBytes = std::size_t{4} << 20;
  constexpr std::size_t kName = 120 * 1024;
  Hub hub({}, HubLimits{.ring = {.count = 2048, .bytes = kRingBytes}});
  const std::size_t before = LiveHeapBytes();
  for (int i = 0; i < 300; ++i) {
    rows::RocketRow row = Row("fat" + std::to_string(i), 1700000000);
    row.cells[1] = std::string(kName, 'g');
    hub.server.OnRow(row);
  }
  const std::size_t held = LiveHeapBytes() - std::min(LiveHeapBytes(), before);
  EXPECT_LE(hub.server.RingLoad().bytes, kRingBytes);
  EXPECT_GE(hub.server.RingLoad().count, kRingBytes / (kName + 4096));
  EXPECT_LT(held, kRingBytes + (std::size_t{1} << 20));
}

// /rows.json is written as its client reads it, never made whole first: the rows it lists may
// be tens of megabytes, more than the kernel's buffers take.
TEST(HubServer, TheRowsListIsWrittenAsItsClientReadsIt) {
  constexpr int kRows = 200;
  Hub hub({}, HubLimits{.ring = {.count = 2048, .bytes = std::size_t{64} << 20},
                        .clientBufferBytes = 64 * 1024});
  ASSERT_TRUE(hub.server.Listen().isEmpty());
  for (int i = 0; i < kRows; ++i) {
    rows::RocketRow row = Row("fat" + std::to_string(i), 1700000000);
    row.cells[1] = std::string(120 * 1024, 'g');
    hub.server.OnRow(row);
  }
  const std::size_t held = LiveHeapBytes();

  // A client that has asked and reads nothing for now.
  Client reader(hub.server.Port(), Client::Get("/rows.json"));
  reader.Pause();
  ASSERT_TRUE(QTest::qWaitFor([&] { return reader.Socket().bytesAvailable() > 0; }, kWaitMs));
  for (int turn = 0; turn < 200; ++turn) QCoreApplication::processEvents();
  EXPECT_LT(LiveHeapBytes() - std::min(LiveHeapBytes(), held), std::size_t{2} << 20);

  reader.Resume();
  ASSERT_TRUE(reader.WaitForClose());
  const QByteArray body = reader.Body();
  EXPECT_TRUE(body.startsWith("[{") && body.endsWith("}]"));
  EXPECT_EQ(body.count("},{"), kRows - 1);
  EXPECT_EQ(body.count("\"id\":\"fat"), kRows);
  // Newest first.
  EXPECT_EQ(body.mid(body.indexOf("\"id\":\"fat") + 6, 6), "fat199");
}

}  // namespace
}  // namespace kestrova::hub
