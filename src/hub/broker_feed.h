#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/hub_rows.h"
#include "rows/rocket_row.h"

// What a follower of a broker (--hub mqtt://…) makes of the messages on its topic. Pure values.
namespace kestrova::hub {

// Several watchers publish to one topic, each rocket once per watcher, and each keeps its own
// retained status under TOPIC/watchers/. A row is taken once by its id and moment, whichever
// watcher's copy comes first (and what the broker gives again after a reconnect is not taken
// twice); the watchers online are counted from their statuses. Single-threaded.
class BrokerFeed {
 public:
  BrokerFeed(std::string topic, std::size_t rememberedRows);

  // What to subscribe to: the rows and the watchers' statuses.
  std::vector<std::string> Subscriptions() const;

  struct Taken {
    std::optional<rows::RocketRow> row;  // a row not taken before
    bool watchersChanged = false;        // the count of watchers online may differ
  };
  // One message. `now` stands in for a row's missing arrival moment.
  Taken Take(const std::string& topic, std::string_view payload,
             std::chrono::system_clock::time_point now);

  std::size_t WatchersOnline() const;

 private:
  std::string m_topic;
  std::string m_statusPrefix;
  RecentRows m_seen;
  std::map<std::string, bool, std::less<>> m_watchers;
};

}  // namespace kestrova::hub
