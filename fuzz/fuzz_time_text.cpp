// The time texts: FormatTimestamp in both clock styles, ParseDateTime and FormatDateTime with
// pictures from the input. What the list shows for a ten-character timestamp must read back as
// the same moment, the two clock styles may differ only in the hour, and any date read is one
// that writes and reads back unchanged.
//
// Input: a settings byte (bit 0 formats the eight raw bytes that follow as the moment, instead
// of the date text read), eight bytes of a moment in days, then the timestamp, the date text,
// the date picture and the time picture, separated by zero bytes.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "text/time_convert.h"

namespace {

using kestrova::AnsiText;
using namespace kestrova::text;

bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int Number(std::string_view text) {
  int value = 0;
  for (char c : text) value = value * 10 + (c - '0');
  return value;
}

// "yyyy-M-dd hh:mm:ss": the hour's place, or npos when the text has another shape.
std::size_t ListTextHour(const AnsiText& text) {
  const std::size_t space = text.find(' ');
  if (space == AnsiText::npos || text.size() != space + 9) return AnsiText::npos;
  const std::string_view date = std::string_view(text).substr(0, space);
  const std::size_t first = date.find('-');
  const std::size_t second = date.rfind('-');
  if (first != 4 || second == first || second + 3 != date.size()) return AnsiText::npos;
  const std::string_view month = date.substr(5, second - 5);
  if (!IsDigits(date.substr(0, 4)) || !IsDigits(month) || month.size() > 2 ||
      !IsDigits(date.substr(second + 1))) {
    return AnsiText::npos;
  }
  const std::string_view time = std::string_view(text).substr(space + 1);
  if (time[2] != ':' || time[5] != ':' || !IsDigits(time.substr(0, 2)) ||
      !IsDigits(time.substr(3, 2)) || !IsDigits(time.substr(6, 2))) {
    return AnsiText::npos;
  }
  return space + 1;
}

void CheckTimestamp(const AnsiText& timestamp) {
  const AnsiText twelve = FormatTimestamp(timestamp, ClockStyle::TwelveHour);
  const AnsiText twentyFour = FormatTimestamp(timestamp, ClockStyle::TwentyFourHour);
  if (timestamp.size() != 10) {
    // The script engine's form knows no clock style.
    if (twelve != twentyFour) std::abort();
    return;
  }
  // Every ten-character text reads as a second well inside the calendar.
  const std::size_t hourAt = ListTextHour(twentyFour);
  if (hourAt == AnsiText::npos || ListTextHour(twelve) != hourAt) std::abort();
  if (twelve.compare(0, hourAt, twentyFour, 0, hourAt) != 0 ||
      twelve.compare(hourAt + 2, AnsiText::npos, twentyFour, hourAt + 2) != 0) {
    std::abort();
  }
  const int hour = Number(std::string_view(twentyFour).substr(hourAt, 2));
  const int twelveHour = Number(std::string_view(twelve).substr(hourAt, 2));
  if (hour > 23 || twelveHour != (hour % 12 == 0 ? 12 : hour % 12)) std::abort();
  // The list's text reads back as the moment it shows.
  if (FormatDateTime(ParseDateTime(twentyFour), "yyyy-M-dd ", "HH:mm:ss") != twentyFour) {
    std::abort();
  }
}

void CheckDateText(const AnsiText& text) {
  const DateTime time = ParseDateTime(text);
  if (!std::isfinite(time)) std::abort();
  const AnsiText written = FormatDateTime(time, "yyyy-MM-dd ", "HH:mm:ss");
  if (written.size() != 19) std::abort();
  if (SecondsBetween(ParseDateTime(written), time) != 0) std::abort();
}

bool HasAnyOf(std::string_view text, std::string_view letters) {
  return text.find_first_of(letters) != std::string_view::npos;
}

void CheckPictures(DateTime time, const AnsiText& datePicture, const AnsiText& timePicture) {
  const AnsiText written = FormatDateTime(time, datePicture, timePicture);
  if (!std::isfinite(time) && !written.empty()) std::abort();
  // No field writes more than twice the letters that stand for it.
  if (written.size() > 2 * (datePicture.size() + timePicture.size())) std::abort();
  // A picture without a field or a quote is copied as it stands.
  if (datePicture.size() >= 3 && !HasAnyOf(datePicture, "yMd'")) {
    const AnsiText alone = FormatDateTime(time, datePicture, "");
    if (!alone.empty() && alone != datePicture) std::abort();
  }
  if (timePicture.size() >= 3 && !HasAnyOf(timePicture, "Hhmst'")) {
    const AnsiText alone = FormatDateTime(time, "", timePicture);
    if (!alone.empty() && alone != timePicture) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestrova::fuzz::FuzzInput input(data, size);
  const std::uint8_t settings = input.Byte();
  const std::string raw = input.Bytes(sizeof(DateTime));
  DateTime rawTime = 0.0;
  std::memcpy(&rawTime, raw.data(), raw.size());
  const AnsiText timestamp = input.Text();
  const AnsiText dateText = input.Text();
  const AnsiText datePicture = input.Text();
  const AnsiText timePicture = input.Text();

  CheckTimestamp(timestamp);
  CheckDateText(dateText);
  CheckPictures((settings & 1) != 0 ? rawTime : ParseDateTime(dateText), datePicture, timePicture);
  return 0;
}
