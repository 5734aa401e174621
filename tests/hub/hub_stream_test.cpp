// The hub's stream as values: the event-stream reader over every way the bytes can be cut, the
// ring a client resumes from and its bounds, the rows' JSON both ways and the follower's memory
// of them, the request reader, and what the command line takes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hub/event_ring.h"
#include "hub/http_request.h"
#include "hub/hub_address.h"
#include "hub/hub_rows.h"
#include "hub/sse.h"
#include "text/code_page.h"

namespace kestrova::hub {
namespace {

std::vector<SseEvent> FeedInPieces(SseParser& parser, const std::string& bytes, std::size_t piece) {
  std::vector<SseEvent> events;
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    parser.Feed(std::string_view(bytes).substr(at, piece), events);
  }
  return events;
}

// The same stream, cut at every size down to single bytes, gives the same events: a CR LF split
// between reads ends one line, not two (which would dispatch an event early).
TEST(SseParser, ReadsTheSameEventsHoweverTheBytesAreCut) {
  const std::string stream =
      "\xEF\xBB\xBF: hello\r\n"
      "event: rocket\r\nid: a1\r\ndata: {\"x\":1}\r\n\r\n"
      "event: update\rid: a1\rdata: one\rdata:two\r\r"
      "id: b2\ndata: plain\nretry: 2500\n\n"
      "data: lost with the connection";
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    SseParser parser;
    const std::vector<SseEvent> events = FeedInPieces(parser, stream, piece);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].type, "rocket");
    EXPECT_EQ(events[0].data, "{\"x\":1}");
    EXPECT_EQ(events[0].lastEventId, "a1");
    EXPECT_EQ(events[1].type, "update");
    EXPECT_EQ(events[1].data, "one\ntwo");
    EXPECT_EQ(events[2].type, "message");
    EXPECT_EQ(events[2].lastEventId, "b2");
    EXPECT_EQ(parser.RetryMs(), 2500);
  }
}

TEST(SseParser, ARestartDropsTheUnfinishedEventButKeepsTheLastId) {
  SseParser parser;
  std::vector<SseEvent> events;
  parser.Feed("id: kept\ndata: a\n\nid: half\ndata: b", events);
  parser.Restart();
  parser.Feed("\n\n", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(parser.LastEventId(), "kept");
}

TEST(SseParser, AnOverlongLineDropsItsEventAndTheReaderGoesOn) {
  SseParser parser;
  std::vector<SseEvent> events;
  const std::string huge(SseParser::kMaxLineBytes + 10, 'x');
  parser.Feed("event: rocket\ndata: " + huge + "\n\n", events);
  parser.Feed("data: next\n\n", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "next");
}

TEST(SseEventText, AnIdCannotEndItsLine) {
  EXPECT_EQ(SseEventText("rocket", "a\nb\r", "{}"), "event: rocket\nid: a?b?\ndata: {}\n\n");
  SseParser parser;
  std::vector<SseEvent> events;
  parser.Feed(SseEventText("rocket", "a\nb", "{}"), events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].lastEventId, SseSafeId("a\nb"));
}

TEST(EventRing, AResumeGivesWhatFollowsTheLastIdOrAllItHoldsForAnIdItLost) {
  EventRing ring({.count = 3, .bytes = std::size_t{1} << 20});
  ring.Append(HubEventKind::Rocket, "r1", R"({"id":"r1"})", 100);
  ring.Append(HubEventKind::Rocket, "r2", R"({"id":"r2"})", 100);
  ring.Append(HubEventKind::Update, "r1", R"({"id":"r1","boxCloses":300})", 300);
  EXPECT_EQ(ring.ResumeAfter("r2"), 2u);
  // r1 names the rocket and its update: going on after the first gives the update again,
  // never skips it.
  EXPECT_EQ(ring.ResumeAfter("r1"), 1u);
  ring.Append(HubEventKind::Rocket, "r3", R"({"id":"r3"})", 50);
  EXPECT_EQ(ring.Begin(), 1u);
  EXPECT_EQ(ring.ResumeAfter("r0"), 1u);
  EXPECT_EQ(ring.ResumeAfter(""), 1u);

  // A new client gets the rows it can still grab: r1 lives on through its update's later close.
  EXPECT_EQ(ring.OpenRows(200), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(ring.OpenRows(60), (std::vector<std::uint64_t>{1, 2}));
  // Newest first, each as its last event says; the update's row left the ring with its rocket.
  EXPECT_EQ(ring.LatestRows(), (std::vector<std::uint64_t>{3, 1}));
  EXPECT_EQ(ring.At(3)->Json(), R"({"id":"r3"})");
  EXPECT_EQ(ring.At(3)->text, "event: rocket\nid: r3\ndata: {\"id\":\"r3\"}\n\n");
}

// The bytes bound lets the oldest events go before the count is reached, and the newest stays
// even when it alone is larger than the bound.
TEST(EventRing, IsBoundedByBytesAsWellAsCount) {
  const std::string fat(1000, 'x');
  HubEvent probe;
  probe.id = "r0";
  probe.text = SseEventText("rocket", "r0", fat);
  const std::size_t one = EventBytes(probe);
  EventRing ring({.count = 100, .bytes = 3 * one});
  for (int i = 0; i < 5; ++i) ring.Append(HubEventKind::Rocket, "r" + std::to_string(i), fat, {});
  EXPECT_EQ(ring.Begin(), 2u);
  EXPECT_EQ(ring.Load().count, 3u);
  EXPECT_EQ(ring.Load().bytes, 3 * one);
  ring.Append(HubEventKind::Rocket, "huge", std::string(10 * one, 'y'), {});
  EXPECT_EQ(ring.Begin(), 5u);
  EXPECT_EQ(ring.Load().count, 1u);
}

TEST(HubRows, ARowCrossesTheStreamWithItsCellsMomentsAndItems) {
  rows::RocketRow row;
  row.cells = {text::Utf8ToGbk("[有礼包]"),
               text::Utf8ToGbk("<b>小猫</b>"),
               text::Utf8ToGbk("主播"),
               text::Utf8ToGbk("超级火箭"),
               "2",
               "2023-11-15 06:13:20",
               "2023-11-15 06:15:20",
               "5189167"};
  row.giftSeconds = 1700000000;
  row.timeOfItsOwn = false;
  row.receivedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250));
  row.giftId = "177";
  row.category = "0";
  row.bid = "b_1";
  row.giverId = "42";
  row.id = "b_1";
  row.boxOpens = 1700000030;
  row.boxCloses = 1700000150;

  const std::string line = HubRowLine(row);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  const std::optional<rows::RocketRow> back = RowFromHub(line, {});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->cells, row.cells);
  EXPECT_EQ(back->giftSeconds, row.giftSeconds);
  EXPECT_FALSE(back->timeOfItsOwn);
  EXPECT_EQ(back->receivedAt, row.receivedAt);
  EXPECT_EQ(back->giftId, "177");
  EXPECT_EQ(back->giverId, "42");
  EXPECT_EQ(back->id, "b_1");
  EXPECT_EQ(back->boxCloses, 1700000150);
  const std::optional<BoxTimes> times = BoxTimesFromHub(line);
  ASSERT_TRUE(times);
  EXPECT_EQ(times->opens, 1700000030);

  for (const char* notARow : {"", "[]", "{}", R"({"id":""})", "{\"id\":\"x\""}) {
    EXPECT_FALSE(RowFromHub(notARow, {})) << notARow;
  }
}

// A row is known by its id and its moment: a row given again is known, a later one that carries
// an earlier one's id is not.
TEST(RecentRows, KnowsARowByItsIdAndMomentAndForgetsTheOldestPastItsCapacity) {
  const auto row = [](const char* id, std::optional<std::int64_t> seconds) {
    rows::RocketRow made;
    made.id = id;
    made.giftSeconds = seconds;
    return made;
  };
  RecentRows seen(3);
  EXPECT_TRUE(seen.Insert(row("a", 100)));
  EXPECT_FALSE(seen.Insert(row("a", 100)));
  EXPECT_TRUE(seen.Insert(row("a", 160)));
  EXPECT_TRUE(seen.Insert(row("a", std::nullopt)));
  EXPECT_FALSE(seen.Insert(row("a", std::nullopt)));
  EXPECT_TRUE(seen.Insert(row("b", 100)));
  EXPECT_TRUE(seen.Insert(row("a", 100)));
  EXPECT_FALSE(seen.Insert(row("b", 100)));
}

// A request cut anywhere is read once it is whole, its declared body with it; what follows it
// is not its own.
TEST(ReadRequest, ReadsAWholeRequestHoweverItsBytesAreCut) {
  const std::string request =
      "\r\nGET /events?token=a%20b HTTP/1.1\r\nHost: [::1]:8686\r\n"
      "Last-Event-ID:  r7 \r\nContent-Length: 3, 3\nX-Empty:\r\n\r\nabcGET / HTTP/1.1";
  const std::size_t whole = request.find("GET / ");
  for (std::size_t cut = 0; cut < request.size(); ++cut) {
    SCOPED_TRACE(cut);
    const RequestRead read = ReadRequest(std::string_view(request).substr(0, cut), 4096);
    ASSERT_EQ(read.status, cut < whole ? RequestRead::Status::Incomplete : RequestRead::Status::Ok);
    if (read.status != RequestRead::Status::Ok) continue;
    EXPECT_EQ(read.used, whole);
    EXPECT_EQ(read.request.method, HttpMethod::Get);
    EXPECT_EQ(read.request.path, "/events");
    EXPECT_EQ(read.request.query, "token=a%20b");
    EXPECT_EQ(read.request.host, "[::1]");
    EXPECT_EQ(read.request.Header("last-event-id"), "r7");
  }
}

TEST(ReadRequest, RefusesWhatItCannotReadExactly) {
  struct Case {
    const char* head;  // before the blank line
    int answer;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: -1", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 18446744073709551616", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0x10", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000", 413},
      {"GET / HTTP/1.1", 400},
      {"GET / HTTP/1.1\r\nHost:", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nHost: h", 400},
      {"GET / HTTP/1.1\r\nHost: h:http", 400},
      {"GET / HTTP/1.1\r\nHost: h:", 400},
      {"GET / HTTP/1.1\r\nHost: h:65536", 400},
      {"GET / HTTP/1.1\r\nHost: ::1", 400},
      {"GET / HTTP/1.1\r\nHost: a b", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked", 501},
      {"GET / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nContent-Length: 1", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: 1\r\n folded", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX A: 1", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\x01", 400},
      {"GET / HTTP/1.1\r\nHost: h\r\nX-A: a\rb", 400},
      {"GET / HTTP/2.0\r\nHost: h", 505},
      {"GET / HTTQ/1.1\r\nHost: h", 400},
      {"GET http://h/ HTTP/1.1\r\nHost: h", 400},
      {"GET  / HTTP/1.1\r\nHost: h", 400},
      {"GET / HTTP/1.1 x\r\nHost: h", 400},
      {"G(T / HTTP/1.1\r\nHost: h", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    const RequestRead read = ReadRequest(std::string(c.head) + "\r\n\r\n", 4096);
    EXPECT_EQ(read.status, RequestRead::Status::Bad);
    EXPECT_EQ(read.answer, c.answer);
  }
  EXPECT_EQ(ReadRequest("POST / HTTP/1.0\nHost: h\n\n", 4096).request.method, HttpMethod::Other);
  EXPECT_EQ(ReadRequest("HEAD / HTTP/1.1\nHost: h\n\n", 4096).request.method, HttpMethod::Head);
  // A head that has not ended by the bound is too large, not incomplete.
  EXPECT_EQ(ReadRequest("GET / HTTP/1.1\r\nX: " + std::string(100, 'x'), 64).answer, 431);
}

TEST(HubAddress, ServeAddressesAndTokens) {
  struct Case {
    const char* text;
    const char* address;  // nullptr: refused
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {"8686", "127.0.0.1", 8686, true},
      {"0", "127.0.0.1", 0, true},
      {"localhost:80", "127.0.0.1", 80, true},
      {"0.0.0.0:8686", "0.0.0.0", 8686, false},
      {"192.168.1.2:1", "192.168.1.2", 1, false},
      {"[::1]:8686", "::1", 8686, true},
      {"[::]:8686", "::", 8686, false},
      {"::1:8686", nullptr, 0, false},
      {"65536", nullptr, 0, false},
      {"+80", nullptr, 0, false},
      {"host.lan:80", nullptr, 0, false},
      {"", nullptr, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    QString why;
    const std::optional<ServeAddress> where = ParseServeAddress(QString::fromLatin1(c.text), &why);
    ASSERT_EQ(where.has_value(), c.address != nullptr) << why.toStdString();
    if (!where) continue;
    EXPECT_EQ(where->address.toString().toStdString(), c.address);
    EXPECT_EQ(where->port, c.port);
    EXPECT_EQ(IsLoopback(*where), c.loopback);
  }
  EXPECT_FALSE(TokenComplaint(QStringLiteral("0123456789abcdef")));
  EXPECT_TRUE(TokenComplaint(QStringLiteral("0123456789abcde")));
  EXPECT_TRUE(TokenComplaint(QStringLiteral("0123456789 abcdef")));
  EXPECT_TRUE(TokenComplaint(QStringLiteral("0123456789abcdef\u00e9")));

  QString why;
  EXPECT_TRUE(ParseHubUrl(QStringLiteral("http://192.168.1.2:8686"), &why));
  for (const char* refused :
       {"ftp://h/", "http://", "http://u:p@h/", "http://h/?token=x", "h:80"}) {
    EXPECT_FALSE(ParseHubUrl(QString::fromLatin1(refused), &why)) << refused;
  }
  EXPECT_EQ(EventsUrl(QUrl(QStringLiteral("http://h:1/k"))).toString(),
            QStringLiteral("http://h:1/k/events"));
}

}  // namespace
}  // namespace kestrova::hub
