#include "alerts/alert_filter.h"

#include <algorithm>
#include <utility>

#include "text/code_page.h"

namespace kestrova::alerts {
namespace {

bool Lists(const std::vector<std::string>& list, const AnsiText& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

}  // namespace

AlertFilter::AlertFilter(AlertFilterSettings settings, GiftValues values)
    : m_settings(std::move(settings)), m_values(std::move(values)) {}

void AlertFilter::Judge(rows::RocketRow& row) const {
  const std::string giftName = text::GbkToUtf8(row.Cell(rows::Column::Gift));
  const GiftKind* kind = m_values.KindOf(row.giftId, giftName);
  // A row from another Kestrova keeps the value its table gave when ours knows the gift not.
  if (kind != nullptr) row.value = kind->value;
  row.alert = Alerts(row, kind, giftName);
}

bool AlertFilter::Alerts(const rows::RocketRow& row, const GiftKind* kind,
                         const std::string& giftName) const {
  const AnsiText& room = row.Cell(rows::Column::Room);
  if (Lists(m_settings.ignoredRooms, room)) return false;
  if (!m_settings.rooms.empty() && !Lists(m_settings.rooms, room)) return false;
  if (!m_settings.categories.empty() && !row.category.empty() &&
      !Lists(m_settings.categories, row.category)) {
    return false;
  }
  if (m_settings.minValue && row.value && *row.value < *m_settings.minValue) return false;
  if (!m_settings.gifts.empty()) {
    const bool named =
        std::any_of(m_settings.gifts.begin(), m_settings.gifts.end(), [&](const std::string& name) {
          const GiftKind* listed = m_values.Named(name);
          return listed != nullptr ? listed == kind : name == giftName;
        });
    if (!named) return false;
  }
  return true;
}

}  // namespace kestrova::alerts
