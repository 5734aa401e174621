/*
 * Reads a timestamp text as the script engine's ToNumber does and splits a millisecond count into
 * local calendar fields. ScriptNumber first refuses texts holding characters that would break the
 * string literal and trims script white space. It then tries hex, then an optional sign with
 * Infinity or a decimal literal that IsDecimalLiteral checks before strtod converts it.
 * ScriptDateOf clips the count, floors it to whole seconds, lets localtime_r split it and turns
 * the year into era form.
 */
#include "text/script_date.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace kestrova::text {
namespace {

bool IsScriptSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// Builds the value in a double, so long digit runs lose precision instead of overflowing; one
// non-hex character makes the whole result NaN, so "ff" gives 255 and "1g" gives NaN.
double HexNumber(std::string_view digits) {
  double value = 0;
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::numeric_limits<double>::quiet_NaN();
    value = value * 16 + digit;
  }
  return value;
}

// Whether the text is a StrDecimalLiteral without its sign: digits with an optional fraction
// (at least one digit in all), then an optional exponent with at least one digit.
bool IsDecimalLiteral(std::string_view text) {
  std::size_t i = 0;
  std::size_t mantissaDigits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++mantissaDigits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++mantissaDigits;
  }
  // Digits on both sides of the point count together, so ".5" and "5." pass while "." alone fails.
  if (mantissaDigits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponentStart = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    if (i == exponentStart) return false;
  }
  return i == text.size();
}

}  // namespace

std::optional<double> ScriptNumber(std::string_view text) {
  for (char c : text) {
    if (c == '\'' || c == '\\' || c == '\n' || c == '\r') return std::nullopt;
  }
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsScriptSpace(text[begin])) ++begin;
  while (end > begin && IsScriptSpace(text[end - 1])) --end;
  const std::string_view body = text.substr(begin, end - begin);
  if (body.empty()) return 0.0;
  // Hex takes no sign; a sign comes only before a decimal or Infinity.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    return HexNumber(body.substr(2));
  }
  double sign = 1;
  std::string_view rest = body;
  if (rest.front() == '+' || rest.front() == '-') {
    sign = rest.front() == '-' ? -1 : 1;
    rest.remove_prefix(1);
  }
  // The comparison is exact and case-sensitive, so "infinity" is NaN.
  if (rest == "Infinity") return sign * std::numeric_limits<double>::infinity();
  if (!IsDecimalLiteral(rest)) return std::numeric_limits<double>::quiet_NaN();
  const std::string number(rest);
  return sign * std::strtod(number.c_str(), nullptr);
}

std::optional<ScriptDate> ScriptDateOf(double milliseconds) {
  // TimeClip: beyond 8.64e15 ms the date is invalid; otherwise whole milliseconds.
  if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 8.64e15) return std::nullopt;
  // Truncation toward zero, then a floor to whole seconds: -1500.7 ms becomes -1500 ms and then -2
  // s, which localtime_r places two seconds before the epoch.
  const std::chrono::milliseconds clipped{static_cast<std::int64_t>(std::trunc(milliseconds))};
  const auto seconds =
      static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(clipped).count());
  std::tm local{};
  if (localtime_r(&seconds, &local) == nullptr) return std::nullopt;
  ScriptDate date;
  const std::int64_t year = static_cast<std::int64_t>(local.tm_year) + 1900;
  date.era = year > 0 ? Era::AnnoDomini : Era::BeforeChrist;
  date.eraYear = year > 0 ? year : 1 - year;
  date.month = local.tm_mon + 1;
  date.day = local.tm_mday;
  date.hour = local.tm_hour;
  date.minute = local.tm_min;
  date.second = local.tm_sec;
  return date;
}

}  // namespace kestrova::text
