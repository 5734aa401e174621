#include "hub/broker_feed.h"

#include <algorithm>
#include <utility>

#include "push/mqtt_subscriber.h"

namespace kestrova::hub {

BrokerFeed::BrokerFeed(std::string topic, std::size_t rememberedRows)
    : m_topic(std::move(topic)), m_seen(rememberedRows) {}

std::vector<std::string> BrokerFeed::Subscriptions() const {
  return {m_topic, push::WatcherStatusTopic(m_topic, "+")};
}

BrokerFeed::Taken BrokerFeed::Take(const std::string& topic, std::string_view payload,
                                   std::chrono::system_clock::time_point now) {
  Taken taken;
  if (topic == m_topic) {
    std::optional<rows::RocketRow> row = RowFromHub(payload, now);
    if (row && m_seen.Insert(*row)) taken.row = std::move(row);
    return taken;
  }
  const std::string watcher = push::WatcherOf(m_topic, topic);
  if (watcher.empty()) return taken;
  // An empty payload clears a retained status: the watcher is gone for good.
  const bool online = payload == "online";
  const auto found = m_watchers.find(watcher);
  const bool was = found != m_watchers.end() && found->second;
  if (payload.empty()) {
    if (found != m_watchers.end()) m_watchers.erase(found);
  } else {
    m_watchers[watcher] = online;
  }
  taken.watchersChanged = was != online;
  return taken;
}

std::size_t BrokerFeed::WatchersOnline() const {
  return static_cast<std::size_t>(
      std::count_if(m_watchers.begin(), m_watchers.end(), [](const auto& w) { return w.second; }));
}

}  // namespace kestrova::hub
