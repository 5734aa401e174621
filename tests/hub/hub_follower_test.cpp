// A follower in this process against a real hub on loopback: the rows and their boxes' moments
// reach this program's rows once each, a stream that goes silent is opened again after the last
// event it had, and a hub that refuses the token is said in the status bar.
#include "hub/hub_follower.h"

#include <gtest/gtest.h>

#include <QTest>
#include <chrono>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "hub/hub_server.h"
#include "hub/hub_texts.h"
#include "rockets/rocket_rows.h"
#include "text/code_page.h"
#include "text/program_texts.h"

namespace kestrova::hub {
namespace {

constexpr int kWaitMs = 20000;
const QString kToken = QStringLiteral("follow-token-0123456789");

class Recorder final : public rows::RowSink {
 public:
  void OnRow(const rows::RocketRow& row) override { ids.push_back(row.id); }
  void OnRowUpdated(const rows::RocketRow& row) override { updated.push_back(row.id); }
  std::vector<std::string> ids;
  std::vector<std::string> updated;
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

TEST(HubFollower, SaysWhenTheHubRefusesItsToken) {
  Following f(QStringLiteral("not-the-token-0123456"), std::chrono::milliseconds(45000));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return f.window.StatusText(ports::kMessagePane) == Texts().tokenRefused; }, kWaitMs));
  f.server->OnRow(Row("r1", 1700000000));
  QTest::qWait(100);
  EXPECT_TRUE(f.recorder.ids.empty());
}

}  // namespace
}  // namespace kestrova::hub
