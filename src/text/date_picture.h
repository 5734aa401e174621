#pragma once

#include <cstdint>
#include <string_view>

#include "ports/types.h"
#include "text/automation_date.h"

// Date and time pictures in the syntax of the Windows date and time formatting functions, which
// is how the list's time columns are described. Runs of one letter stand for a field (yyyy, yy,
// y, MMM, MM, M, ddd, dd, d in a date picture; HH, H, hh, h, mm, m, ss, s, tt, t in a time
// picture); text in single quotes ('' is a quote) and every other character is copied.
namespace kestrova::text {

// A picture shorter than three bytes leaves its part out, so that either part can be dropped by
// passing an empty picture.
AnsiText FormatPictures(const CivilTime& civil, std::string_view datePicture,
                        std::string_view timePicture);

// Writes `value` in decimal with '0' in front up to `width` characters, as the pictures write
// their numbers.
void AppendNumber(AnsiText& out, std::int64_t value, int width);

}  // namespace kestrova::text
