#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// What the script engine makes of a timestamp text: the number the text reads as, and the date
// that number of milliseconds names in the machine's own time zone, in the fields the engine's
// text form of a date carries ("Fri Jul 14 10:40:00 UTC+0800 2017", "... 44 B.C.").
namespace kestrova::text {

enum class Era { AnnoDomini, BeforeChrist };

struct ScriptDate {
  // The year as the engine writes it: before year 1 the count of years before Christ, so that
  // year 0 is written 1 and year -43 is written 44.
  std::int64_t eraYear = 0;
  Era era = Era::AnnoDomini;
  int month = 0;  // 1 to 12
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The timestamp text as the engine's ToNumber reads it once the text is placed in the script's
// string literal: surrounding white space is dropped, an empty text is 0, "0x" hex, a signed
// decimal or "Infinity" are read, anything else is NaN. nullopt when the text cannot be placed
// there at all (a quote, a backslash or a line break would end or escape the literal), so that
// the script itself fails.
std::optional<double> ScriptNumber(std::string_view text);

// The local date of a number of milliseconds since 1970-01-01 00:00:00 UTC; nullopt where the
// engine's date is invalid and its text is "NaN" (not finite, or beyond 8.64e15 ms).
std::optional<ScriptDate> ScriptDateOf(double milliseconds);

}  // namespace kestrova::text
