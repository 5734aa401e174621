#include "alerts/quiet_hours.h"

#include <algorithm>
#include <ctime>

namespace kestrova::alerts {
namespace {

constexpr int kMinutesPerDay = 24 * 60;

// "HH:MM" to minutes after midnight; "24:00" only where an end may stand.
std::optional<int> Minute(std::string_view text, bool end) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  for (const std::size_t i : {0U, 1U, 3U, 4U}) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (minutes > 59) return std::nullopt;
  if (hours == 24 && minutes == 0 && end) return kMinutesPerDay;
  if (hours > 23) return std::nullopt;
  return hours * 60 + minutes;
}

}  // namespace

std::optional<QuietHours> QuietHours::Parse(std::string_view text, std::string* why) {
  const auto fail = [why](const std::string& reason) -> std::optional<QuietHours> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  QuietHours hours;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    const std::size_t dash = piece.find('-');
    const std::optional<int> from =
        dash == std::string_view::npos ? std::nullopt : Minute(piece.substr(0, dash), false);
    const std::optional<int> to =
        dash == std::string_view::npos ? std::nullopt : Minute(piece.substr(dash + 1), true);
    if (!from || !to) return fail("not HH:MM-HH:MM: " + std::string(piece));
    if (*from == *to) return fail("starts where it ends: " + std::string(piece));
    hours.m_spans.push_back({*from, *to});
  }
  return hours;
}

bool QuietHours::ContainsMinute(int minute) const {
  return std::ranges::any_of(m_spans, [minute](const Span& span) {
    return span.from < span.to ? minute >= span.from && minute < span.to
                               : minute >= span.from || minute < span.to;
  });
}

bool QuietHours::Contains(std::chrono::system_clock::time_point moment) const {
  if (m_spans.empty()) return false;
  const std::time_t seconds = std::chrono::system_clock::to_time_t(moment);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return false;
  return ContainsMinute(local.tm_hour * 60 + local.tm_min);
}

}  // namespace kestrova::alerts
