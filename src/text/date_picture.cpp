#include "text/date_picture.h"

#include <array>
#include <charconv>

namespace kestrova::text {
namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDayNames = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};

// A letter means a field only in its own kind of picture: "m" in a date picture is copied.
enum class PictureKind { Date, Time };

enum class Field {
  ShortYear,
  Year,
  Month,
  MonthName,
  Day,
  DayName,
  Hour,
  TwelveHour,
  Minute,
  Second,
  Marker,
};

// The width is the least number of digits of a number and the number of characters taken from
// the AM/PM marker; names are written whole.
struct FieldRule {
  Field field;
  int width;
};

// What a run of one letter, of two, and of three or more stands for.
struct LetterRule {
  char letter;
  PictureKind kind;
  FieldRule one;
  FieldRule two;
  FieldRule more;
};

constexpr std::array kLetterRules = {
    LetterRule{
        'y', PictureKind::Date, {Field::ShortYear, 1}, {Field::ShortYear, 2}, {Field::Year, 4}},
    LetterRule{'M', PictureKind::Date, {Field::Month, 1}, {Field::Month, 2}, {Field::MonthName, 0}},
    LetterRule{'d', PictureKind::Date, {Field::Day, 1}, {Field::Day, 2}, {Field::DayName, 0}},
    LetterRule{'H', PictureKind::Time, {Field::Hour, 1}, {Field::Hour, 2}, {Field::Hour, 2}},
    LetterRule{'h',
               PictureKind::Time,
               {Field::TwelveHour, 1},
               {Field::TwelveHour, 2},
               {Field::TwelveHour, 2}},
    LetterRule{'m', PictureKind::Time, {Field::Minute, 1}, {Field::Minute, 2}, {Field::Minute, 2}},
    LetterRule{'s', PictureKind::Time, {Field::Second, 1}, {Field::Second, 2}, {Field::Second, 2}},
    LetterRule{'t', PictureKind::Time, {Field::Marker, 1}, {Field::Marker, 2}, {Field::Marker, 2}},
};

const FieldRule* RuleFor(char letter, std::size_t run, PictureKind kind) {
  for (const LetterRule& rule : kLetterRules) {
    if (rule.letter != letter || rule.kind != kind) continue;
    if (run == 1) return &rule.one;
    return run == 2 ? &rule.two : &rule.more;
  }
  return nullptr;
}

void AppendField(AnsiText& out, const CivilTime& civil, const FieldRule& rule) {
  switch (rule.field) {
    case Field::ShortYear:
      AppendNumber(out, civil.year % 100, rule.width);
      return;
    case Field::Year:
      AppendNumber(out, civil.year, rule.width);
      return;
    case Field::Month:
      AppendNumber(out, civil.month, rule.width);
      return;
    case Field::MonthName:
      out.append(kMonthNames[civil.month - 1]);
      return;
    case Field::Day:
      AppendNumber(out, civil.day, rule.width);
      return;
    case Field::DayName:
      out.append(kDayNames[civil.weekday]);
      return;
    case Field::Hour:
      AppendNumber(out, civil.hour, rule.width);
      return;
    case Field::TwelveHour:
      AppendNumber(out, civil.hour % 12 == 0 ? 12 : civil.hour % 12, rule.width);
      return;
    case Field::Minute:
      AppendNumber(out, civil.minute, rule.width);
      return;
    case Field::Second:
      AppendNumber(out, civil.second, rule.width);
      return;
    case Field::Marker:
      out.append(civil.hour < 12 ? "AM" : "PM", static_cast<std::size_t>(rule.width));
      return;
  }
}

AnsiText FormatPicture(const CivilTime& civil, std::string_view picture, PictureKind kind) {
  AnsiText out;
  std::size_t i = 0;
  while (i < picture.size()) {
    const char c = picture[i];
    if (c == '\'') {
      // An unclosed quote runs to the end of the picture.
      const std::size_t close = picture.find('\'', i + 1);
      const std::size_t end = close == std::string_view::npos ? picture.size() : close;
      if (end == i + 1 && close != std::string_view::npos) {
        out.push_back('\'');
      } else {
        out.append(picture.substr(i + 1, end - i - 1));
      }
      i = end == picture.size() ? end : end + 1;
      continue;
    }
    std::size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    if (const FieldRule* rule = RuleFor(c, run, kind)) {
      AppendField(out, civil, *rule);
    } else {
      out.append(picture.substr(i, run));
    }
    i += run;
  }
  return out;
}

}  // namespace

AnsiText FormatPictures(const CivilTime& civil, std::string_view datePicture,
                        std::string_view timePicture) {
  AnsiText out;
  if (datePicture.size() >= 3) out = FormatPicture(civil, datePicture, PictureKind::Date);
  if (timePicture.size() >= 3) out += FormatPicture(civil, timePicture, PictureKind::Time);
  return out;
}

void AppendNumber(AnsiText& out, std::int64_t value, int width) {
  std::array<char, 24> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)error;  // 24 characters hold every 64-bit number.
  const auto length = static_cast<int>(end - buffer.data());
  for (int pad = length; pad < width; ++pad) out.push_back('0');
  out.append(buffer.data(), end);
}

}  // namespace kestrova::text
