#include "barrage/address_rotation.h"

#include <memory>
#include <random>
#include <utility>

namespace kestrova::barrage {

std::string Describe(const ServerAddress& address) {
  const bool ipv6 = address.host.find(':') != AnsiText::npos;
  return (ipv6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(address.port);
}

AddressRotation::AddressRotation(std::vector<ServerAddress> addresses, std::size_t link,
                                 std::size_t links, Start start, Pick pick)
    : m_link(link), m_links(links == 0 ? 1 : links), m_start(start), m_pick(std::move(pick)) {
  if (!m_pick) {
    auto engine = std::make_shared<std::minstd_rand>(std::random_device{}());
    m_pick = [engine](std::size_t count) {
      return std::uniform_int_distribution<std::size_t>(0, count - 1)(*engine);
    };
  }
  Arrange(std::move(addresses));
}

void AddressRotation::Arrange(std::vector<ServerAddress> addresses) {
  m_order.clear();
  m_ownCount = 0;
  m_current = 0;
  m_started = false;
  m_lastFailed = false;
  const std::size_t count = addresses.size();
  if (count == 0) return;
  std::vector<bool> taken(count, false);
  const auto take = [&](std::size_t index) {
    taken[index] = true;
    m_order.push_back(addresses[index]);
  };
  if (count >= m_links) {
    for (std::size_t i = m_link % m_links; i < count; i += m_links) take(i);
  } else {
    take(m_link % count);
  }
  m_ownCount = m_order.size();
  // The others' shares after the link's own, in list order from just after its first address.
  const std::size_t first = m_link % count;
  for (std::size_t step = 1; step <= count; ++step) {
    const std::size_t index = (first + step) % count;
    if (!taken[index]) take(index);
  }
}

const ServerAddress& AddressRotation::Next() {
  if (m_order.empty()) {
    static const ServerAddress kNone;
    return kNone;
  }
  if (m_started && m_lastFailed) {
    m_current = (m_current + 1) % m_order.size();
  } else if (m_start == Start::AtRandom) {
    m_current = m_pick(m_ownCount) % m_ownCount;
  } else if (!m_started) {
    m_current = 0;
  }
  // A fresh attempt in order stays on the address that last worked.
  m_started = true;
  m_lastFailed = false;
  return m_order[m_current];
}

const ServerAddress& AddressRotation::Current() const {
  static const ServerAddress kNone;
  return m_order.empty() ? kNone : m_order[m_current];
}

}  // namespace kestrova::barrage
