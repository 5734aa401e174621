#include "text/automation_date.h"

#include <chrono>
#include <cmath>

namespace kestrova::text {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Day numbers counted from 1970-01-01: the DateTime origin and the first and last day of the
// range.
constexpr std::int64_t kOriginDay =
    sys_days{std::chrono::year{1899} / 12 / 30}.time_since_epoch().count();
constexpr std::int64_t kFirstDay =
    sys_days{std::chrono::year{100} / 1 / 1}.time_since_epoch().count();
constexpr std::int64_t kLastDay =
    sys_days{std::chrono::year{9999} / 12 / 31}.time_since_epoch().count();
static_assert(kEarliestDateTime == static_cast<double>(kFirstDay - kOriginDay));

// A DateTime of whole seconds is rarely exact in binary, so a difference that ought to be 120
// seconds can come out as 119.99999999, and truncating it would lose the second. This addend,
// applied away from zero before truncating, rescues that second. Its value is half a second
// counted in days (1 / 172800), but it is added to a count of seconds, where it is under six
// microseconds: above the rounding error of present-day DateTimes (under a microsecond), and far
// too small to carry any real fraction of a second over to the next one.
constexpr double kWholeSecondRescue = 5.787037037037037e-6;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Milliseconds since the DateTime origin, rounded to the nearest millisecond; nullopt outside
// the range.
std::optional<std::int64_t> OriginMilliseconds(DateTime time) {
  if (!std::isfinite(time)) return std::nullopt;
  const double ms = std::round(time * static_cast<double>(kSecondsPerDay) * 1000.0);
  const auto lowest = static_cast<double>((kFirstDay - kOriginDay) * kSecondsPerDay * 1000);
  const auto highest = static_cast<double>((kLastDay - kOriginDay + 1) * kSecondsPerDay * 1000);
  if (ms < lowest || ms >= highest) return std::nullopt;
  return static_cast<std::int64_t>(ms);
}

}  // namespace

DateTime DateTimeFromWallSeconds(std::int64_t wallSeconds) {
  return static_cast<double>(wallSeconds - kOriginDay * kSecondsPerDay) /
         static_cast<double>(kSecondsPerDay);
}

std::optional<CivilTime> CivilFromWallSeconds(std::int64_t wallSeconds) {
  const std::int64_t dayNumber = FloorDiv(wallSeconds, kSecondsPerDay);
  if (dayNumber < kFirstDay || dayNumber > kLastDay) return std::nullopt;
  const std::int64_t secondOfDay = wallSeconds - dayNumber * kSecondsPerDay;
  const sys_days day{days{dayNumber}};
  const year_month_day ymd{day};
  CivilTime civil;
  civil.year = static_cast<int>(ymd.year());
  civil.month = static_cast<unsigned>(ymd.month());
  civil.day = static_cast<unsigned>(ymd.day());
  civil.weekday = std::chrono::weekday{day}.c_encoding();
  civil.hour = static_cast<int>(secondOfDay / 3600);
  civil.minute = static_cast<int>(secondOfDay / 60 % 60);
  civil.second = static_cast<int>(secondOfDay % 60);
  return civil;
}

std::optional<CivilTime> CivilFromDateTime(DateTime time, Precision precision) {
  const auto ms = OriginMilliseconds(time);
  if (!ms) return std::nullopt;
  std::int64_t total = *ms;
  // Rounding can carry the last second of 9999-12-31 over into a year the range does not hold;
  // CivilFromWallSeconds turns that away.
  if (precision == Precision::WholeSeconds) total = FloorDiv(total + 500, 1000) * 1000;
  const std::int64_t seconds = FloorDiv(total, 1000);
  auto civil = CivilFromWallSeconds(seconds + kOriginDay * kSecondsPerDay);
  if (!civil) return std::nullopt;
  civil->millisecond = static_cast<int>(total - seconds * 1000);
  return civil;
}

std::optional<DateTime> DateTimeFromCivil(const CivilTime& civil) {
  if (civil.year < 100 || civil.year > 9999) return std::nullopt;
  if (civil.hour < 0 || civil.hour > 23 || civil.minute < 0 || civil.minute > 59 ||
      civil.second < 0 || civil.second > 59) {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year{civil.year}, std::chrono::month{civil.month},
                           std::chrono::day{civil.day}};
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t dayNumber = sys_days{ymd}.time_since_epoch().count();
  return DateTimeFromWallSeconds(dayNumber * kSecondsPerDay + std::int64_t{civil.hour} * 3600 +
                                 std::int64_t{civil.minute} * 60 + civil.second);
}

double WholeSecondsBetween(DateTime later, DateTime earlier) {
  const double seconds = (later - earlier) * static_cast<double>(kSecondsPerDay);
  return std::trunc(seconds + std::copysign(kWholeSecondRescue, seconds));
}

}  // namespace kestrova::text
