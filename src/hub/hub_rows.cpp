#include "hub/hub_rows.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "rows/row_log.h"
#include "text/code_page.h"
#include "text/program_texts.h"

namespace kestrova::hub {
namespace {

using Json = nlohmann::ordered_json;

Json Known(const std::optional<std::int64_t>& moment) {
  return moment ? Json(*moment) : Json(nullptr);
}

AnsiText Text(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return {};
  return text::Utf8ToGbk(found->get<std::string>());
}

std::optional<std::int64_t> Whole(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return std::nullopt;
}

std::optional<Json> ParseObject(std::string_view json) {
  Json object = Json::parse(json, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  return object;
}

}  // namespace

std::string HubRowLine(const rows::RocketRow& row) {
  Json object = rows::RowJsonObject(row);
  const auto add = [&object](const char* key, Json value) {
    if (!object.contains(key)) object[key] = std::move(value);
  };
  add("giftSeconds", Known(row.giftSeconds));
  add("giftId", text::GbkToUtf8(row.giftId));
  add("category", text::GbkToUtf8(row.category));
  add("giverId", text::GbkToUtf8(row.giverId));
  add("bid", text::GbkToUtf8(row.bid));
  add("es", text::GbkToUtf8(row.es));
  add("gs", text::GbkToUtf8(row.gs));
  std::string line = rows::JsonLine(object);
  line.pop_back();
  return line;
}

std::optional<rows::RocketRow> RowFromHub(std::string_view json,
                                          std::chrono::system_clock::time_point now) {
  const std::optional<Json> object = ParseObject(json);
  if (!object) return std::nullopt;
  rows::RocketRow row;
  row.id = Text(*object, "id");
  if (row.id.empty()) return std::nullopt;
  using rows::Column;
  const auto cell = [&row](Column column) -> AnsiText& {
    return row.cells[static_cast<std::size_t>(column)];
  };
  cell(Column::GiftBox) = text::Texts().giftBoxMark;
  cell(Column::Giver) = Text(*object, "giver");
  cell(Column::Anchor) = Text(*object, "anchor");
  cell(Column::Gift) = Text(*object, "gift");
  cell(Column::Count) = Text(*object, "count");
  cell(Column::GiftTime) = Text(*object, "giftTimeText");
  cell(Column::GrabEnds) = Text(*object, "grabEndsText");
  cell(Column::Room) = Text(*object, "room");
  // giftTime is the gift's moment only when the broadcast carried it; giftSeconds is the moment
  // the row stood for either way.
  const std::optional<std::int64_t> ownTime = Whole(*object, "giftTime");
  const std::optional<std::int64_t> seconds = Whole(*object, "giftSeconds");
  row.giftSeconds = seconds ? seconds : ownTime;
  row.timeOfItsOwn = ownTime.has_value() || !seconds.has_value();
  row.receivedAt = now;
  const auto received = object->find("receivedAt");
  if (received != object->end() && received->is_number()) {
    const double ms = received->get<double>() * 1000.0;
    // Far from any moment a row could have (or not a number at all): the arrival here instead.
    if (ms > 0 && ms < 1e14) {
      row.receivedAt = std::chrono::system_clock::time_point(
          std::chrono::milliseconds(static_cast<std::int64_t>(ms)));
    }
  }
  row.giftId = Text(*object, "giftId");
  row.category = Text(*object, "category");
  row.giverId = Text(*object, "giverId");
  row.bid = Text(*object, "bid");
  row.es = Text(*object, "es");
  row.gs = Text(*object, "gs");
  row.boxOpens = Whole(*object, "boxOpens");
  row.boxCloses = Whole(*object, "boxCloses");
  return row;
}

std::optional<BoxTimes> BoxTimesFromHub(std::string_view json) {
  const std::optional<Json> object = ParseObject(json);
  if (!object) return std::nullopt;
  BoxTimes times{.id = Text(*object, "id")};
  const std::optional<std::int64_t> opens = Whole(*object, "boxOpens");
  const std::optional<std::int64_t> closes = Whole(*object, "boxCloses");
  if (times.id.empty() || !opens || !closes) return std::nullopt;
  times.opens = *opens;
  times.closes = *closes;
  return times;
}

std::optional<std::chrono::system_clock::time_point> StreamMomentFromHub(std::string_view json) {
  const std::optional<Json> object = ParseObject(json);
  if (!object) return std::nullopt;
  const std::optional<std::int64_t> ms = Whole(*object, "nowMs");
  if (!ms || *ms <= 0) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(*ms));
}

std::string StreamMomentJson(std::chrono::system_clock::time_point now) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return "{\"nowMs\":" + std::to_string(ms) + "}";
}

bool RecentRows::Insert(const rows::RocketRow& row) {
  // FNV-1a over the id and then the moment's eight bytes (an absent one as the least): a digest
  // that two different rows share by chance about once in 2^64 pairs.
  std::uint64_t digest = 0xcbf29ce484222325ULL;
  const auto mix = [&digest](unsigned char byte) {
    digest ^= byte;
    digest *= 0x100000001b3ULL;
  };
  for (const char c : row.id) mix(static_cast<unsigned char>(c));
  const auto moment = static_cast<std::uint64_t>(row.giftSeconds.value_or(INT64_MIN));
  for (int shift = 0; shift < 64; shift += 8) mix(static_cast<unsigned char>(moment >> shift));
  if (!m_known.insert(digest).second) return false;
  m_order.push_back(digest);
  if (m_order.size() > m_capacity) {
    m_known.erase(m_order.front());
    m_order.pop_front();
  }
  return true;
}

}  // namespace kestrova::hub
