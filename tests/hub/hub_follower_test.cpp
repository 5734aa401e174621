// A follower in this process against a real hub on loopback: the rows and their boxes' moments
// reach this program's rows once each, through a stream that goes silent and a hub that restarts,
// and a hub that refuses the token is said in the status bar. Against a hostile hub: one endless
// line costs a bounded buffer.
#include "hub/hub_follower.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QTest>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/fakes.h"
#include "hub/hub_rows.h"
#include "hub/hub_server.h"
#include "hub/hub_texts.h"
#include "live_heap.h"
#include "rockets/rocket_rows.h"
#include "text/code_page.h"
#include "text/program_texts.h"

namespace kestrova::hub {
namespace {

constexpr int kWaitMs = 20000;
const QString kToken = QStringLiteral("follow-token-0123456789");

class Recorder final : public rows::RowSink {
 public:
  void OnRow(const rows::RocketRow& row) override {
    ids.push_back(row.id);
    if (row.replayed) replayed.push_back(row.id);
  }
  void OnRowUpdated(const rows::RocketRow& row) override { updated.push_back(row.id); }
  std::vector<std::string> ids;
  std::vector<std::string> updated;
  std::vector<std::string> replayed;
};

rows::RocketRow Row(const std::string& id, std::int64_t giftSeconds) {
  rows::RocketRow row;
  row.cells[1] = text::Utf8ToGbk("小猫");
  row.id = id;
  row.bid = id;
  row.giftSeconds = giftSeconds;
  return row;
}

struct Following {
  explicit Following(const QString& token, std::chrono::milliseconds silenceLimit)
      : rows(clock, text::ClockStyle::TwentyFourHour, {&recorder}) {
    StartHub(0);
    ports::BackoffSchedule backoff;
    backoff.first = std::chrono::milliseconds(20);
    follower = std::make_unique<HubFollower>(FollowSettings{.hub = QUrl(server->Origin()),
                                                            .token = token,
                                                            .backoff = backoff,
                                                            .silenceLimit = silenceLimit},
                                             window, clock, rows, ports::Trace{});
    follower->Ready();
    window.caption = text::Texts().startCaption;
    follower->OnButtonClicked();
  }

  // A hub, on `port` (0: any free one); a hub started again takes the place of the last.
  void StartHub(quint16 port) {
    server.reset();
    server = std::make_unique<HubServer>(
        HubSettings{.where = {.address = QHostAddress(QHostAddress::LocalHost), .port = port},
                    .token = kToken},
        rows::OutputPorts{.clock = clock, .notes = {}, .trace = {}, .post = {}}, hubTick);
    EXPECT_TRUE(server->Listen().isEmpty());
  }

  fakes::FakeClock clock{1700000000};
  fakes::FakeWindow window;
  fakes::FakeTimer hubTick;
  std::unique_ptr<HubServer> server;
  Recorder recorder;
  rockets::RocketRows rows;
  std::unique_ptr<HubFollower> follower;
};

TEST(HubFollower, TakesEveryRowOnceThroughAStreamThatWentSilent) {
  Following f(kToken, std::chrono::milliseconds(300));
  EXPECT_EQ(f.window.caption, text::Texts().stopCaption);
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.follower->Connected(); }, kWaitMs));
  EXPECT_TRUE(f.window.StatusText(ports::kMessagePane).starts_with(Texts().following));

  f.server->OnRow(Row("r1", 1700000000));
  f.server->OnRow(Row("r2", 1700000001));
  rows::RocketRow learnt = Row("r1", 1700000000);
  learnt.boxOpens = 1700000030;
  learnt.boxCloses = 1700000150;
  f.server->OnRowUpdated(learnt);
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.recorder.updated.size() == 1; }, kWaitMs));

  // Nothing for longer than the follower waits: it lets the stream go, and what the hub lists
  // meanwhile comes with the replay of the next stream, from after the last event it had.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !f.follower->Connected(); }, kWaitMs));
  f.server->OnRow(Row("r3", 1700000002));
  // A row whose box has closed by now: a new client would not be given it, only one that says
  // (Last-Event-ID) where it left off.
  f.server->OnRow(Row("r4", 1699990000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.recorder.ids.size() >= 3; }, kWaitMs));
  QTest::qWait(100);
  EXPECT_EQ(f.recorder.ids, (std::vector<std::string>{"r1", "r2", "r3", "r4"}));
  EXPECT_EQ(f.recorder.updated, std::vector<std::string>{"r1"});

  f.follower->OnButtonClicked();
  EXPECT_EQ(f.window.caption, text::Texts().startCaption);
  // Every stream it let go is closed, not left holding one of the hub's slots.
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.server->Connections() == 0; }, kWaitMs));
}

// The rows a stream begins with are the hub's to catch up with, not news: a follower with the
// auto-open ticked opened 23 pages within a second of connecting. They are listed as replayed
// (no sound, no page, no notification); a row the hub receives after the stream began is live.
TEST(HubFollower, RowsGivenToCatchUpAreReplayedAndLaterOnesLive) {
  Following f(kToken, std::chrono::milliseconds(45000));
  // In the hub before the follower's request reaches it: each event loop turn comes later.
  for (const char* id : {"open1", "open2"}) {
    rows::RocketRow row = Row(id, 1700000000);
    row.receivedAt = f.clock.Now() - std::chrono::seconds(1);
    f.server->OnRow(row);
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.recorder.ids.size() == 2; }, kWaitMs));
  f.clock.Advance(std::chrono::milliseconds(500));
  rows::RocketRow live = Row("live", 1700000000);
  live.receivedAt = f.clock.Now();
  f.server->OnRow(live);
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.recorder.ids.size() == 3; }, kWaitMs));
  EXPECT_EQ(f.recorder.ids, (std::vector<std::string>{"open1", "open2", "live"}));
  EXPECT_EQ(f.recorder.replayed, (std::vector<std::string>{"open1", "open2"}));
}

TEST(HubFollower, SaysWhenTheHubRefusesItsToken) {
  Following f(QStringLiteral("not-the-token-0123456"), std::chrono::milliseconds(45000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return f.window.StatusText(ports::kMessagePane) == Texts().tokenRefused; }, kWaitMs));
  f.server->OnRow(Row("r1", 1700000000));
  QTest::qWait(100);
  EXPECT_TRUE(f.recorder.ids.empty());
}

// A hub started again lists what the follower has already listed: each row is known by its id
// and moment, so the repeats are not listed again, while a new row that carries an old id is.
TEST(HubFollower, ListsOnceWhatARestartedHubGivesAgain) {
  Following f(kToken, std::chrono::milliseconds(45000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.follower->Connected(); }, kWaitMs));
  f.server->OnRow(Row("r1", 1700000000));
  f.server->OnRow(Row("r2", 1700000001));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.recorder.ids.size() == 2; }, kWaitMs));

  f.StartHub(f.server->Port());
  f.server->OnRow(Row("r1", 1700000000));
  f.server->OnRow(Row("r1", 1700000600));
  f.server->OnRow(Row("r3", 1700000002));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.recorder.ids.size() >= 4; }, kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return f.follower->Connected(); }, kWaitMs));
  EXPECT_EQ(f.recorder.ids, (std::vector<std::string>{"r1", "r2", "r1", "r3"}));
}

// A hub that answers the stream and then sends one endless line as fast as it can, on a thread
// of its own with plain sockets; after `lineBytes` it ends the line and sends one good row.
class EndlessLineHub {
 public:
  explicit EndlessLineHub(std::size_t lineBytes) : m_lineBytes(lineBytes) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 1) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~EndlessLineHub() {
    m_stop.store(true);
    ::shutdown(m_listener, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_listener);
  }
  EndlessLineHub(const EndlessLineHub&) = delete;
  EndlessLineHub& operator=(const EndlessLineHub&) = delete;

  quint16 Port() const { return m_port; }

 private:
  void Run() {
    const int peer = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) return;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !m_stop.load()) {
      const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    const auto send = [&](std::string_view bytes) {
      for (std::size_t at = 0; at < bytes.size() && !m_stop.load();) {
        const ssize_t sent = ::send(peer, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        at += static_cast<std::size_t>(sent);
      }
      return !m_stop.load();
    };
    const std::string piece(std::size_t{1} << 20, 'x');
    bool open = send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n:\n\ndata: ");
    for (std::size_t sent = 0; open && sent < m_lineBytes; sent += piece.size()) open = send(piece);
    if (open)
      send("\n\nevent: rocket\nid: after\ndata: " + HubRowLine(Row("after", 1700000000)) + "\n\n");
    while (!m_stop.load() && ::recv(peer, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(peer);
  }

  std::size_t m_lineBytes;
  int m_listener = -1;
  quint16 m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

// However much a hub sends, and however fast, the follower holds a bounded part of it: the line
// too long for a row is let go as it comes, and the row after it is listed.
TEST(HubFollower, HoldsABoundedPartOfAnEndlessLine) {
  EndlessLineHub hub(std::size_t{128} << 20);
  ASSERT_NE(hub.Port(), 0);
  fakes::FakeClock clock{1700000000};
  fakes::FakeWindow window;
  Recorder recorder;
  rockets::RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&recorder});
  HubFollower follower(
      FollowSettings{.hub = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(hub.Port())),
                     .token = {}},
      window, clock, rows, ports::Trace{});
  const std::size_t before = LiveHeapBytes();
  std::size_t peak = before;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&peak] { peak = std::max(peak, LiveHeapBytes()); });
  sample.start(2);
  follower.Ready();
  window.caption = text::Texts().startCaption;
  follower.OnButtonClicked();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !recorder.ids.empty(); }, 60000));
  EXPECT_EQ(recorder.ids, std::vector<std::string>{"after"});
  EXPECT_LT(peak - before, std::size_t{16} << 20);
  follower.Shutdown();
}

}  // namespace
}  // namespace kestrova::hub
