#include "text/time_convert.h"

#include <langinfo.h>

#include <array>
#include <chrono>
#include <clocale>
#include <cmath>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>

#include "text/date_picture.h"
#include "text/script_date.h"

namespace kestrova::text {
namespace {

// The list shows every Unix time as the wall clock of UTC+8.
constexpr std::int64_t kWallClockOffset = std::int64_t{8} * 3600;

// Reads an unsigned run of 1..maxDigits digits that no further digit follows.
bool ReadNumber(std::string_view text, std::size_t& i, std::size_t maxDigits, int& value) {
  const std::size_t begin = i;
  value = 0;
  while (i < text.size() && i - begin < maxDigits && text[i] >= '0' && text[i] <= '9') {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  return i > begin && (i >= text.size() || text[i] < '0' || text[i] > '9');
}

bool ReadUnsigned(std::string_view text, std::size_t& i, std::size_t maxDigits, unsigned& value) {
  int read = 0;
  if (!ReadNumber(text, i, maxDigits, read)) return false;
  value = static_cast<unsigned>(read);
  return true;
}

// "y-M-d h:m:s" or "y.M.d h:m:s" with one to two digits in every field but the year, and the
// time optional. The fields are read, not checked.
std::optional<CivilTime> ReadDateTimeText(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  std::size_t i = 0;
  CivilTime civil;
  if (!ReadNumber(s, i, 4, civil.year)) return std::nullopt;
  if (i >= s.size() || (s[i] != '-' && s[i] != '.')) return std::nullopt;
  const char dateSeparator = s[i++];
  if (!ReadUnsigned(s, i, 2, civil.month)) return std::nullopt;
  if (i >= s.size() || s[i++] != dateSeparator) return std::nullopt;
  if (!ReadUnsigned(s, i, 2, civil.day)) return std::nullopt;
  if (i == s.size()) return civil;
  if (s[i++] != ' ') return std::nullopt;
  while (i < s.size() && s[i] == ' ') ++i;
  if (!ReadNumber(s, i, 2, civil.hour)) return std::nullopt;
  if (i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!ReadNumber(s, i, 2, civil.minute)) return std::nullopt;
  if (i >= s.size() || s[i++] != ':') return std::nullopt;
  if (!ReadNumber(s, i, 2, civil.second)) return std::nullopt;
  if (i != s.size()) return std::nullopt;
  return civil;
}

// Written as year-month-day hour:minute:second with the year, month and day as the script
// engine writes them (the era marker of a year before Christ is not shown).
AnsiText FormatScriptTimestamp(const AnsiText& timestamp) {
  const auto milliseconds = ScriptNumber(timestamp);
  if (!milliseconds) return {};
  const auto date = ScriptDateOf(*milliseconds);
  if (!date) return {};
  AnsiText out;
  AppendNumber(out, date->eraYear, 1);
  out.push_back('-');
  AppendNumber(out, date->month, 1);
  out.push_back('-');
  AppendNumber(out, date->day, 1);
  out.push_back(' ');
  AppendNumber(out, date->hour, 2);
  out.push_back(':');
  AppendNumber(out, date->minute, 2);
  out.push_back(':');
  AppendNumber(out, date->second, 2);
  return out;
}

bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A ten-character timestamp as a number: leading sign and digits after white space, 0 without
// digits. Ten digits can exceed 32 bits, so it is read as 64 bits.
std::int64_t LeadingInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  std::int64_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' &&
         value < std::numeric_limits<std::int64_t>::max() / 10 - 10) {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  return negative ? -value : value;
}

// The wall-clock seconds of the clock's moment in the machine's zone.
std::int64_t LocalWallSeconds(std::int64_t unixSeconds) {
  const auto seconds = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return unixSeconds;
  return unixSeconds + local.tm_gmtoff;
}

// Writes a number of the list's times (0 to 9999) with '0' in front up to `width` digits, as
// AppendNumber does.
char* PutNumber(char* out, int value, int width) {
  const int digits = value >= 1000 ? 4 : value >= 100 ? 3 : value >= 10 ? 2 : 1;
  for (int pad = digits; pad < width; ++pad) *out++ = '0';
  switch (digits) {
    case 4:
      *out++ = static_cast<char>('0' + value / 1000);
      [[fallthrough]];
    case 3:
      *out++ = static_cast<char>('0' + value / 100 % 10);
      [[fallthrough]];
    case 2:
      *out++ = static_cast<char>('0' + value / 10 % 10);
      [[fallthrough]];
    default:
      *out++ = static_cast<char>('0' + value % 10);
  }
  return out;
}

// The list's pictures, "yyyy-M-dd " and "HH:mm:ss" or "hh:mm:ss", written straight: they format
// two times of every row, and FormatPictures, which reads any picture, builds each field as a
// text of its own. The calendar's range keeps every field within four digits.
AnsiText ListTimeText(const CivilTime& civil, ClockStyle style) {
  std::array<char, 32> buffer{};
  char* out = buffer.data();
  out = PutNumber(out, civil.year, 4);
  *out++ = '-';
  out = PutNumber(out, static_cast<int>(civil.month), 1);
  *out++ = '-';
  out = PutNumber(out, static_cast<int>(civil.day), 2);
  *out++ = ' ';
  const int twelveHour = civil.hour % 12 == 0 ? 12 : civil.hour % 12;
  out = PutNumber(out, style == ClockStyle::TwelveHour ? twelveHour : civil.hour, 2);
  *out++ = ':';
  out = PutNumber(out, civil.minute, 2);
  *out++ = ':';
  out = PutNumber(out, civil.second, 2);
  return {buffer.data(), out};
}

AnsiText UnixText(std::int64_t seconds, int millisecond, UnixDigits digits) {
  AnsiText text;
  AppendNumber(text, seconds, 1);
  AppendNumber(text, millisecond, 3);
  if (digits == UnixDigits::Ten && text.size() > 10) text.resize(10);
  return text;
}

}  // namespace

DateTime ParseDateTime(const AnsiText& text) {
  const auto civil = ReadDateTimeText(text);
  const auto time = civil ? DateTimeFromCivil(*civil) : std::nullopt;
  return time.value_or(kEarliestDateTime);
}

DateTime AddSeconds(DateTime time, std::int32_t seconds) {
  return time + static_cast<double>(seconds) / static_cast<double>(kSecondsPerDay);
}

std::int32_t SecondsBetween(DateTime later, DateTime earlier) {
  const double whole = WholeSecondsBetween(later, earlier);
  if (!std::isfinite(whole)) return 0;
  // Differences beyond 32 bits saturate.
  if (whole >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  if (whole <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(whole);
}

std::int32_t Uses24HourClock() {
  // A private locale object: the program's global locale, which the rest of the program relies
  // on being "C", is never touched.
  locale_t userLocale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
  if (userLocale == static_cast<locale_t>(nullptr)) return 0;
  const std::string_view format = nl_langinfo_l(T_FMT, userLocale);
  const bool twelveHour = format.find("%I") != std::string_view::npos ||
                          format.find("%l") != std::string_view::npos ||
                          format.find("%r") != std::string_view::npos;
  freelocale(userLocale);
  return twelveHour ? 0 : 1;
}

ClockStyle UserClockStyle() {
  return Uses24HourClock() == 0 ? ClockStyle::TwelveHour : ClockStyle::TwentyFourHour;
}

AnsiText FormatDateTime(DateTime time, const AnsiText& datePicture, const AnsiText& timePicture) {
  const auto civil = CivilFromDateTime(time, Precision::WholeSeconds);
  if (!civil) return {};
  return FormatPictures(*civil, datePicture, timePicture);
}

AnsiText FormatTimestamp(const AnsiText& timestamp, ClockStyle style) {
  if (timestamp.size() == 10) return FormatUnixSeconds(LeadingInteger(timestamp), style);
  return FormatScriptTimestamp(timestamp);
}

AnsiText FormatTimestamp(const AnsiText& timestamp) {
  return FormatTimestamp(timestamp, UserClockStyle());
}

AnsiText FormatUnixSeconds(std::int64_t seconds, ClockStyle style) {
  // Far beyond the calendar's range anyway; the bound keeps the offset from overflowing.
  constexpr std::int64_t kLimit = std::int64_t{1} << 50;
  if (seconds > kLimit || seconds < -kLimit) return {};
  const auto civil = CivilFromWallSeconds(seconds + kWallClockOffset);
  if (!civil) return {};
  return ListTimeText(*civil, style);
}

AnsiText DateTimeToUnixText(DateTime time, UnixDigits digits) {
  const auto civil = CivilFromDateTime(time, Precision::Milliseconds);
  if (!civil) return {};
  // Counted in 64 bits, unlike SecondsBetween, so that times after 2038 are not cut short.
  const DateTime epoch = DateTimeFromWallSeconds(kWallClockOffset);
  const auto seconds = static_cast<std::int64_t>(WholeSecondsBetween(time, epoch));
  return UnixText(seconds, civil->millisecond, digits);
}

DateTime LocalNow(const ports::Clock& clock) {
  const auto now = std::chrono::floor<std::chrono::seconds>(clock.Now());
  return DateTimeFromWallSeconds(LocalWallSeconds(now.time_since_epoch().count()));
}

AnsiText CurrentUnixText(const ports::Clock& clock, UnixDigits digits) {
  const auto now = clock.Now();
  const auto wholeSeconds = std::chrono::floor<std::chrono::seconds>(now);
  const auto millisecond = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - wholeSeconds).count());
  const std::int64_t wall = LocalWallSeconds(wholeSeconds.time_since_epoch().count());
  return UnixText(wall - kWallClockOffset, millisecond, digits);
}

}  // namespace kestrova::text
