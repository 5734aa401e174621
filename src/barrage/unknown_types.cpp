#include "barrage/unknown_types.h"

#include <algorithm>
#include <array>

namespace kestrova::barrage {
namespace {

// The types the program reads, and those every room sends by the hundred that we know and pass
// over on purpose (chat, gifts, entries, ranks, nobles): a sample of those would tell us nothing.
constexpr std::array<std::string_view, 30> kKnownTypes = {
    "loginres",
    "pingreq",
    "keeplive",
    "mrkl",
    "error",
    "killuser",
    "sysalert",
    "spbc",
    "anbc",
    "rnewbc",
    "tsboxb",
    "tsgs",
    "tslist",
    "chatmsg",
    "dgb",
    "uenter",
    "upgrade",
    "blab",
    "rss",
    "ssd",
    "frank",
    "noble_num_info",
    "online_noble_list",
    "ranklist",
    "synexp",
    "qausrespond",
    "rri",
    "fswrank",
    "bc_buy_deserve",
    "newblackres",
};

}  // namespace

std::string_view MessageType(std::string_view body) {
  constexpr std::string_view kKey = "type@=";
  if (body.substr(0, kKey.size()) != kKey) return {};
  const std::string_view rest = body.substr(kKey.size());
  return rest.substr(0, rest.find('/'));
}

bool IsKnownType(std::string_view type) {
  return std::find(kKnownTypes.begin(), kKnownTypes.end(), type) != kKnownTypes.end();
}

bool UnknownTypes::Take(std::string_view type) {
  if (type.empty() || IsKnownType(type)) return false;
  const auto found = m_said.find(type);
  if (found == m_said.end()) {
    if (m_said.size() >= kMaxSampledTypes) return false;
    m_said.emplace(std::string(type), 1);
    return true;
  }
  if (found->second >= kSamplesPerType) return false;
  ++found->second;
  return true;
}

}  // namespace kestrova::barrage
