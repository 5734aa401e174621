#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alerts/gift_values.h"
#include "rows/rocket_row.h"

// Which rows alert: the viewer's filters by value, gift, category and room, over the typed row.
// A row that fails them is still listed and kept; it only makes no sound, page, notification or
// push. Pure values; any thread.
namespace kestrova::alerts {

// Every list empty and no least value: every row alerts. Texts are UTF-8; rooms, categories
// and gift ids are decimal digits.
struct AlertFilterSettings {
  // --min-value: rows whose gift is known to be worth less (in 鱼翅) do not alert. A gift of
  // unknown value passes: one alert too many costs less than a box missed.
  std::optional<std::int64_t> minValue = {};
  // --gifts: a kind's name from the gift table stands for every gift of that kind (custom-named
  // ones included, by their ids); any other name for the gifts of exactly that name.
  std::vector<std::string> gifts = {};
  // --categories: the broadcast's cl2. A broadcast that names no category passes.
  std::vector<std::string> categories = {};
  // --rooms: only these rooms alert.
  std::vector<std::string> rooms = {};
  // --ignore-rooms: these rooms never alert, also when --rooms names them.
  std::vector<std::string> ignoredRooms = {};

  bool operator==(const AlertFilterSettings&) const = default;
};

// The RowJudge of the rows: sets each row's value from the gift table and its alert from the
// filters.
class AlertFilter {
 public:
  AlertFilter(AlertFilterSettings settings, GiftValues values);

  void Judge(rows::RocketRow& row) const;

 private:
  bool Alerts(const rows::RocketRow& row, const GiftKind* kind, const std::string& giftName) const;

  AlertFilterSettings m_settings;
  GiftValues m_values;
};

}  // namespace kestrova::alerts
