// A community through a real Mosquitto broker on loopback: two watchers publish every rocket to
// one topic, two followers list them. One watcher's line is cut for good mid-run (its last will
// says it is gone), one follower's line is cut while rows come and the other follower stops and
// starts again: each follower lists every rocket exactly once, and counts the watchers online.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "hub/hub_texts.h"
#include "hub/mqtt_follower.h"
#include "peers/mqtt_broker.h"
#include "peers/mqtt_tap.h"
#include "peers/push_fixtures.h"
#include "push/mqtt_sink.h"
#include "push/mqtt_subscriber.h"
#include "rockets/rocket_rows.h"
#include "text/program_texts.h"

namespace kestrova::hub {
namespace {

using push::testing::GuiThread;
using push::testing::MosquittoBroker;
using push::testing::MqttTap;
using push::testing::Row;

constexpr int kWaitMs = 20000;
constexpr std::int64_t kNow = 1700000000;
const std::string kTopic = "kestrova/community";

class Recorder final : public rows::RowSink {
 public:
  void OnRow(const rows::RocketRow& row) override {
    ids.push_back(row.id);
    if (row.replayed) replayed.push_back(row.id);
  }
  void OnRowUpdated(const rows::RocketRow&) override {}
  std::vector<std::string> ids;
  std::vector<std::string> replayed;
};

push::BrokerAddress Address(int port) {
  return push::ParseBrokerAddress("mqtt://127.0.0.1:" + std::to_string(port) + "/" + kTopic)
      .value_or(push::BrokerAddress{});
}

push::MqttTuning Quick(std::chrono::milliseconds firstRetry) {
  push::MqttTuning tuning;
  tuning.firstRetry = firstRetry;
  tuning.longestRetry = std::max(firstRetry, std::chrono::milliseconds(200));
  tuning.noteInterval = std::chrono::milliseconds(0);
  return tuning;
}

struct Follower {
  Follower(int port, const std::string& clientId)
      : rows(clock, text::ClockStyle::TwentyFourHour, {&recorder}),
        follower(BrokerFollowSettings{.broker = Address(port),
                                      .clientId = clientId,
                                      .tuning = Quick(std::chrono::milliseconds(50))},
                 window, clock, rows, ports::Trace{}) {
    follower.Ready();
    Click();
  }
  // 按钮1: the follower sets its caption itself once it has started or stopped.
  void Click() {
    if (window.caption.empty()) window.caption = text::Texts().startCaption;
    follower.OnButtonClicked();
  }
  std::set<std::string> Distinct() const { return {recorder.ids.begin(), recorder.ids.end()}; }

  fakes::FakeClock clock{kNow};
  fakes::FakeWindow window;
  Recorder recorder;
  rockets::RocketRows rows;
  MqttFollower follower;
};

struct Watcher {
  Watcher(int port, const std::string& id, std::chrono::milliseconds firstRetry)
      : clock(kNow, 1),
        sink(Address(port), {clock, gui.MakeNotes(), gui.MakeTrace(), gui.MakePost()},
             Quick(firstRetry), id) {}
  push::testing::FastClock clock;
  GuiThread gui;
  push::MqttSink sink;
};

std::vector<std::string> Ids(int first, int last) {
  std::vector<std::string> ids;
  for (int i = first; i <= last; ++i) ids.push_back("r" + std::to_string(i));
  return ids;
}

// Each rocket as every watcher still running saw it.
void Publish(const std::vector<Watcher*>& watchers, int first, int last) {
  for (int i = first; i <= last; ++i) {
    for (Watcher* watcher : watchers) watcher->sink.OnRow(Row("r" + std::to_string(i), kNow + i));
  }
}

bool ListedOnce(const Follower& f, std::size_t count) {
  return f.recorder.ids.size() == count && f.Distinct().size() == count;
}

TEST(BrokerFollow, EveryRocketOnceForEachFollowerThroughOutages) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  MqttTap followerLine(broker.Port());
  MqttTap watcherLine(broker.Port());

  Follower cut(followerLine.Port(), "follower-cut");
  Follower away(broker.Port(), "follower-away");
  ASSERT_TRUE(QTest::qWaitFor([&] { return cut.follower.Connected() && away.follower.Connected(); },
                              kWaitMs))
      << broker.Log();

  // The watcher that goes for good waits a minute before trying again: long past the test.
  auto killed = std::make_unique<Watcher>(watcherLine.Port(), "killed", std::chrono::minutes(1));
  Watcher staying(broker.Port(), "staying", std::chrono::milliseconds(50));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return cut.follower.WatchersOnline() == 2 && away.follower.WatchersOnline() == 2; },
      kWaitMs));
  const AnsiText status = cut.window.StatusText(ports::kMessagePane);
  EXPECT_TRUE(status.starts_with(Texts().following)) << status;
  EXPECT_NE(status.find(Texts().watchersOnline + "2"), std::string::npos) << status;

  Publish({killed.get(), &staying}, 1, 5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return ListedOnce(cut, 5) && ListedOnce(away, 5); }, kWaitMs))
      << cut.recorder.ids.size() << " " << away.recorder.ids.size();

  // One follower stops (its session stays on the broker); the other's line is cut while the
  // rows come, and it reconnects by itself.
  away.Click();
  EXPECT_FALSE(away.follower.Connected());
  Publish({killed.get(), &staying}, 6, 8);
  followerLine.Cut();
  Publish({killed.get(), &staying}, 9, 10);

  // A watcher gone without a goodbye: the broker gives its will.
  watcherLine.Cut();
  ASSERT_TRUE(QTest::qWaitFor([&] { return cut.follower.WatchersOnline() == 1; }, kWaitMs));
  killed.reset();
  Publish({&staying}, 11, 15);

  // The last row comes after every other on each follower's session (the gone watcher's rows
  // came before its will, which came before r11), so once it is listed nothing else is due, and
  // fifteen rows that are fifteen different ones are each listed once.
  away.Click();
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return cut.Distinct().contains("r15") && away.Distinct().contains("r15"); }, kWaitMs))
      << broker.Log();
  const std::vector<std::string> all = Ids(1, 15);
  for (const Follower* f : {&cut, &away}) {
    EXPECT_TRUE(ListedOnce(*f, 15)) << f->recorder.ids.size();
    EXPECT_EQ(f->Distinct(), std::set<std::string>(all.begin(), all.end()));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return away.follower.WatchersOnline() == 1; }, kWaitMs));
}

// The rows stay with the broker while no follower runs at all: a follower started later with
// the same client id gets what came in between.
TEST(BrokerFollow, AFollowerStartedAgainGetsWhatCameMeanwhile) {
  MosquittoBroker broker;
  ASSERT_TRUE(broker.Start()) << broker.Error();
  auto first = std::make_unique<Follower>(broker.Port(), "same-follower");
  ASSERT_TRUE(QTest::qWaitFor([&] { return first->follower.Connected(); }, kWaitMs));
  first.reset();

  Watcher watcher(broker.Port(), "only", std::chrono::milliseconds(50));
  Publish({&watcher}, 1, 3);
  // One the watcher saw an hour ago: listed, but as kept for the follower, not as news.
  watcher.sink.OnRow(Row("old", kNow - 3600));
  ASSERT_TRUE(
      push::testing::WaitUntil(watcher.gui, [&] { return watcher.sink.Tally().published == 4; }));
  Follower again(broker.Port(), "same-follower");
  ASSERT_TRUE(QTest::qWaitFor([&] { return ListedOnce(again, 4); }, kWaitMs));
  EXPECT_EQ(again.recorder.replayed, std::vector<std::string>{"old"});
}

}  // namespace
}  // namespace kestrova::hub
