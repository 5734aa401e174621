#pragma once

#include <cstdint>
#include <optional>

// The automation date: a wall-clock moment without a zone, counted in days from 1899-12-30
// 00:00:00, and the calendar fields it stands for. Its range is that of the calendar
// conversion it models, 0100-01-01 00:00:00 up to the end of 9999-12-31.
namespace kestrova::text {

// Days since 1899-12-30 00:00:00; the fraction is the time of day.
using DateTime = double;

inline constexpr std::int64_t kSecondsPerDay = 86400;

// 0100-01-01 00:00:00, the first moment of the range, 657434 days before the origin; an
// unreadable date text stands for it.
inline constexpr DateTime kEarliestDateTime = -657434.0;

struct CivilTime {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
  unsigned weekday = 0;  // 0 = Sunday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// Whether the fields of a DateTime keep its milliseconds or round it to the nearest second, as
// the calendar conversion of an automation date does.
enum class Precision { WholeSeconds, Milliseconds };

// Wall-clock seconds are counted from 1970-01-01 00:00:00 of the same wall clock; they carry no
// zone of their own.
DateTime DateTimeFromWallSeconds(std::int64_t wallSeconds);

// The fields of a wall-clock moment; nullopt outside the range.
std::optional<CivilTime> CivilFromWallSeconds(std::int64_t wallSeconds);

// nullopt for a NaN or infinite DateTime and outside the range.
std::optional<CivilTime> CivilFromDateTime(DateTime time, Precision precision);

// Reads year, month, day, hour, minute and second (weekday and millisecond are ignored);
// nullopt when they name no moment of the range.
std::optional<DateTime> DateTimeFromCivil(const CivilTime& civil);

// The whole seconds from `earlier` to `later`, truncated toward zero once the whole second that
// floating point may have left just short is rescued. Not finite when either input is not.
double WholeSecondsBetween(DateTime later, DateTime earlier);

}  // namespace kestrova::text
