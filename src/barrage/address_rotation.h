#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ports/types.h"

// Which server address each connection attempt of one link takes, when the link has several to
// choose from: the ports of the platform's proxy, or a list the user gave. The list is fixed for
// the link's life, so that no answer from outside can ever leave a link without the addresses
// it was built with. Pure: no clock, no input or output.
namespace kestrova::barrage {

struct ServerAddress {
  AnsiText host;  // a host name or IPv4 address, or an IPv6 address without brackets
  std::uint16_t port = 0;

  bool operator==(const ServerAddress&) const = default;
};

// "host:port", with brackets around an IPv6 address: for --verbose.
std::string Describe(const ServerAddress& address);

// With several links over one list, each link has a share of its own, so that one bad address
// never holds two links: link i of n takes the addresses i, i + n, i + 2n, ... (when the list is
// shorter than the number of links, link i starts at address i modulo its length). A link tries
// its own share first, then the others' in list order, so that with every address of its own
// failing it still finds one that works.
//
// A fresh attempt (the first, or one after a connection that was up) starts from the link's own
// share: in list order (the user's list: the first address is the one meant), or at random
// within it (a server's equivalent ports and servers: many clients then spread over them). An
// attempt after a failure moves on to the next address. GUI thread only, like the link.
class AddressRotation {
 public:
  enum class Start { InOrder, AtRandom };
  // An index below `count` (at least 1). Empty: a random device.
  using Pick = std::function<std::size_t(std::size_t count)>;

  AddressRotation(std::vector<ServerAddress> addresses, std::size_t link, std::size_t links,
                  Start start, Pick pick = {});

  // The address for the next attempt. An empty list gives an address with an empty host, which
  // no client can connect to.
  const ServerAddress& Next();
  // The attempt on the current address failed before its connection was logged in.
  void MarkFailed() { m_lastFailed = true; }

  const ServerAddress& Current() const;
  // The addresses in this link's order: its own share first.
  const std::vector<ServerAddress>& Order() const { return m_order; }
  std::size_t OwnShare() const { return m_ownCount; }

 private:
  void Arrange(std::vector<ServerAddress> addresses);

  std::size_t m_link;
  std::size_t m_links;
  Start m_start;
  Pick m_pick;
  std::vector<ServerAddress> m_order;
  std::size_t m_ownCount = 0;
  std::size_t m_current = 0;
  bool m_started = false;
  bool m_lastFailed = false;
};

}  // namespace kestrova::barrage
