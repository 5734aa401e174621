// What a follower of a broker makes of the messages on its topic: each rocket once, whichever
// watcher's copy comes first, and the watchers online counted from their retained statuses.
#include "hub/broker_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrova::hub {
namespace {

const std::string kTopic = "kestrova/rockets";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

std::string RowJson(const std::string& id, long long giftTime) {
  return R"({"giver":"g","room":"1","giftTime":)" + std::to_string(giftTime) +
         R"(,"event":"rocket","id":")" + id + R"(","sentAt":1700000000.5})";
}

struct Message {
  std::string topic;
  std::string payload;
};

TEST(BrokerFeed, ListsEachRocketOnceWhicheverWatcherSentIt) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::vector<std::string> taken;  // the ids taken, in order
  };
  const std::vector<Case> cases = {
      {"each watcher's copy of one rocket",
       {{kTopic, RowJson("a", 100)}, {kTopic, RowJson("a", 100)}, {kTopic, RowJson("b", 101)}},
       {"a", "b"}},
      {"a later rocket that carries an earlier one's id",
       {{kTopic, RowJson("a", 100)}, {kTopic, RowJson("a", 900)}},
       {"a", "a"}},
      {"the broker's copy again after a reconnect, between others",
       {{kTopic, RowJson("a", 100)}, {kTopic, RowJson("b", 101)}, {kTopic, RowJson("a", 100)}},
       {"a", "b"}},
      {"what is no row, or not on the rows' topic",
       {{kTopic, "not json"},
        {kTopic, R"({"giver":"no id"})"},
        {kTopic + "/status", "online"},
        {"kestrova/other", RowJson("c", 102)},
        {kTopic + "/x", RowJson("d", 103)}},
       {}},
  };
  for (const Case& c : cases) {
    BrokerFeed feed(kTopic, 16);
    std::vector<std::string> taken;
    for (const Message& message : c.messages) {
      const BrokerFeed::Taken result = feed.Take(message.topic, message.payload, kNow);
      if (result.row) taken.push_back(result.row->id);
    }
    EXPECT_EQ(taken, c.taken) << c.name;
  }
}

TEST(BrokerFeed, RemembersOnlyTheLastRowsItWasToldTo) {
  BrokerFeed feed(kTopic, 2);
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(feed.Take(kTopic, RowJson(id, 1), kNow).row);
  EXPECT_FALSE(feed.Take(kTopic, RowJson("c", 1), kNow).row);
  EXPECT_TRUE(feed.Take(kTopic, RowJson("a", 1), kNow).row) << "forgotten, so taken again";
}

TEST(BrokerFeed, CountsTheWatchersOnline) {
  BrokerFeed feed(kTopic, 16);
  EXPECT_EQ(feed.Subscriptions(), (std::vector<std::string>{kTopic, kTopic + "/watchers/+"}));
  struct Step {
    std::string topic;
    std::string payload;
    std::size_t online;
    bool changed;
  };
  const std::string w = kTopic + "/watchers/";
  const std::vector<Step> steps = {
      {w + "home", "online", 1, true},   {w + "office", "online", 2, true},
      {w + "home", "online", 2, false},  // the retained status again on a new subscription
      {w + "home", "offline", 1, true},  // its last will
      {w + "gone", "offline", 1, false}, {w + "office", "", 0, true},  // a retained status cleared
      {w + "a/b", "online", 0, false},   {kTopic + "/status", "online", 0, false},
      {w + "home", "online", 1, true},
  };
  for (const Step& step : steps) {
    const BrokerFeed::Taken taken = feed.Take(step.topic, step.payload, kNow);
    EXPECT_FALSE(taken.row);
    EXPECT_EQ(taken.watchersChanged, step.changed) << step.topic << " " << step.payload;
    EXPECT_EQ(feed.WatchersOnline(), step.online) << step.topic << " " << step.payload;
  }
}

}  // namespace
}  // namespace kestrova::hub
