#include "text/time_convert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fakes/fakes.h"
#include "support/scoped_env.h"
#include "text/date_picture.h"

namespace kestrova::text {
namespace {

using testing::ScopedEnv;

struct TimestampCase {
  const char* timestamp;
  const char* twelveHour;
  const char* twentyFourHour;
};

class TenDigitTimestamps : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(TenDigitTimestamps, ShowUtcPlusEightWhateverTheZone) {
  const ScopedEnv zone("TZ", "EST5EDT");
  EXPECT_EQ(FormatTimestamp(GetParam().timestamp, ClockStyle::TwelveHour), GetParam().twelveHour);
  EXPECT_EQ(FormatTimestamp(GetParam().timestamp, ClockStyle::TwentyFourHour),
            GetParam().twentyFourHour);
}

INSTANTIATE_TEST_SUITE_P(
    Display, TenDigitTimestamps,
    ::testing::Values(TimestampCase{"1500000000", "2017-7-14 10:40:00", "2017-7-14 10:40:00"},
                      TimestampCase{"1500030000", "2017-7-14 07:00:00", "2017-7-14 19:00:00"},
                      TimestampCase{"1499961600", "2017-7-14 12:00:00", "2017-7-14 00:00:00"},
                      TimestampCase{"0000000000", "1970-1-01 08:00:00", "1970-1-01 08:00:00"},
                      TimestampCase{"abcdefghij", "1970-1-01 08:00:00", "1970-1-01 08:00:00"},
                      // Beyond 32 bits: read as a 64-bit number, not wrapped.
                      TimestampCase{"3000000000", "2065-1-24 01:20:00", "2065-1-24 13:20:00"},
                      TimestampCase{"9999999999", "2286-11-21 01:46:39", "2286-11-21 01:46:39"}));

struct ScriptCase {
  const char* zone;
  const char* timestamp;
  const char* expected;
};

class ScriptTimestamps : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptTimestamps, UseTheMachinesZone) {
  const ScopedEnv zone("TZ", GetParam().zone);
  EXPECT_EQ(FormatTimestamp(GetParam().timestamp, ClockStyle::TwelveHour), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Display, ScriptTimestamps,
    ::testing::Values(ScriptCase{"CST-8", "1500000000000", "2017-7-14 10:40:00"},
                      ScriptCase{"UTC0", "1500000000000", "2017-7-14 02:40:00"},
                      ScriptCase{"UTC0", "1500030000000", "2017-7-14 11:00:00"},
                      // Nine and eleven digits are milliseconds too.
                      ScriptCase{"CST-8", "150000000", "1970-1-3 01:40:00"},
                      ScriptCase{"CST-8", "15000000000", "1970-6-23 22:40:00"},
                      ScriptCase{"EST5EDT", "1500000000000", "2017-7-13 22:40:00"},
                      // Not a date: the engine's text has fewer than six fields.
                      ScriptCase{"UTC0", "not a time!", ""}, ScriptCase{"UTC0", "1e300", ""},
                      // A quote would break the script itself.
                      ScriptCase{"UTC0", "15'00000000", ""}));

TEST(FormatUnixSeconds, ShowsTheUtcPlusEightWallClockInSixtyFourBits) {
  EXPECT_EQ(FormatUnixSeconds(1500000120, ClockStyle::TwentyFourHour), "2017-7-14 10:42:00");
  EXPECT_EQ(FormatUnixSeconds(3000000000, ClockStyle::TwentyFourHour), "2065-1-24 13:20:00");
  EXPECT_EQ(FormatUnixSeconds(-1, ClockStyle::TwentyFourHour), "1970-1-01 07:59:59");
  EXPECT_EQ(FormatUnixSeconds(std::int64_t{1} << 60, ClockStyle::TwentyFourHour), "");
}

// The list's times are written without reading the pictures; they must read exactly as the
// pictures would have them, from the calendar's first second to its last.
TEST(FormatUnixSeconds, WritesWhatTheListsPicturesWrite) {
  using std::chrono::sys_days;
  using std::chrono::year;
  constexpr std::int64_t kWallClockOffset = 8 * 3600;
  const auto wallSeconds = [](sys_days day) {
    return std::int64_t{day.time_since_epoch().count()} * 86400;
  };
  const std::int64_t first = wallSeconds(year{100} / 1 / 1) - kWallClockOffset;
  const std::int64_t last = wallSeconds(year{9999} / 12 / 31) + 86399 - kWallClockOffset;
  std::mt19937_64 random(7);
  std::vector<std::int64_t> seconds = {first, last, 0, 1500000000, 1504281540};
  for (int i = 0; i < 20000; ++i) {
    seconds.push_back(first + static_cast<std::int64_t>(random() % (last - first + 1)));
  }
  for (std::int64_t hour = 0; hour < 48; ++hour) seconds.push_back(1500000000 + hour * 3600);
  for (const std::int64_t s : seconds) {
    const std::optional<CivilTime> civil = CivilFromWallSeconds(s + kWallClockOffset);
    ASSERT_TRUE(civil.has_value()) << s;
    EXPECT_EQ(FormatUnixSeconds(s, ClockStyle::TwentyFourHour),
              FormatPictures(*civil, "yyyy-M-dd ", "HH:mm:ss"))
        << s;
    EXPECT_EQ(FormatUnixSeconds(s, ClockStyle::TwelveHour),
              FormatPictures(*civil, "yyyy-M-dd ", "hh:mm:ss"))
        << s;
  }
  EXPECT_EQ(FormatUnixSeconds(first - 1, ClockStyle::TwentyFourHour), "");
  EXPECT_EQ(FormatUnixSeconds(last + 1, ClockStyle::TwentyFourHour), "");
}

TEST(ParseDateTime, ReadsBothSeparatorsAndRejectsTheRest) {
  // Days since 1899-12-30, worked out apart from this code: 42930 days and 10:42 make
  // 42930 + 38520 / 86400, 25569 days and 08:00 make 25569 + 1 / 3.
  EXPECT_EQ(ParseDateTime("2017-07-14 10:42:00"), 42930.44583333333);
  EXPECT_EQ(ParseDateTime("2017.7.14 10:42:0"), 42930.44583333333);
  EXPECT_EQ(ParseDateTime("1970.01.01 08:00:00"), 25569.333333333332);
  EXPECT_EQ(ParseDateTime("1970-01-01 08:00:00"), 25569.333333333332);
  // 0100-01-01 00:00:00 lies 657434 days before 1899-12-30.
  const DateTime earliest = -657434.0;
  EXPECT_EQ(ParseDateTime(""), earliest);
  EXPECT_EQ(FormatDateTime(earliest, "yyyy-MM-dd ", "HH:mm:ss"), "0100-01-01 00:00:00");
  for (const char* bad : {"x", "2017-13-01 00:00:00", "2017-2-29 00:00:00", "2017-7-14 24:00:00",
                          "2017-7.14 10:00:00", "2017-7-14 10:60:00", "2017-7-14 10:42:00x"}) {
    EXPECT_EQ(ParseDateTime(bad), earliest) << bad;
  }
}

TEST(FormatDateTime, PicturesShorterThanThreeBytesAreLeftOut) {
  const DateTime t = ParseDateTime("2017-7-4 09:05:03");
  EXPECT_EQ(FormatDateTime(t, "yyyy-M-dd ", "hh:mm:ss"), "2017-7-04 09:05:03");
  EXPECT_EQ(FormatDateTime(t, "yy", "H:m:s"), "9:5:3");
  EXPECT_EQ(FormatDateTime(t, "d MMM yyyy", ""), "4 Jul 2017");
  EXPECT_EQ(FormatDateTime(1e9, "yyyy", "HH"), "");
}

struct PictureCase {
  const char* time;
  const char* datePicture;
  const char* timePicture;
  const char* expected;
};

class Pictures : public ::testing::TestWithParam<PictureCase> {};

// 2017-07-04 was a Tuesday.
TEST_P(Pictures, WriteEachLettersField) {
  const PictureCase& c = GetParam();
  EXPECT_EQ(FormatDateTime(ParseDateTime(c.time), c.datePicture, c.timePicture), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Letters, Pictures,
    ::testing::Values(PictureCase{"2017-7-4 13:05:03", "ddd yy MMM", " h tt t",
                                  "Tue 17 Jul 1 PM P"},
                      PictureCase{"2017-7-4 00:05:03", "y/d/M ", "hh HH", "17/4/7 12 00"},
                      PictureCase{"0100-1-1 23:59:59", "yyyy-MM-dd", "", "0100-01-01"},
                      // Time letters in a date picture and date letters in a time picture are
                      // copied, as is quoted text.
                      PictureCase{"2017-7-4 13:05:03", "yyyy hh ", "HH dd", "2017 hh 13 dd"},
                      PictureCase{"2017-7-4 13:05:03", "'day' d ", "mm'' 's'", "day 4 05' s"}));

TEST(SecondsBetween, KeepsWholeSecondsInBothDirections) {
  const DateTime epoch = ParseDateTime("1970-01-01 08:00:00");
  const DateTime later = AddSeconds(epoch, 1500000120);
  EXPECT_EQ(SecondsBetween(later, epoch), 1500000120);
  EXPECT_EQ(SecondsBetween(epoch, later), -1500000120);
  EXPECT_EQ(SecondsBetween(AddSeconds(epoch, -5), epoch), -5);
  EXPECT_EQ(SecondsBetween(ParseDateTime("9999-1-1 00:00:00"), ParseDateTime("")), 2147483647);
  // DateTimes of 2017-07-14 10:40:04, 1970-01-01 08:00:00 and 08:00:04: in seconds the first
  // pair differs by 1500000003.9999998 and the second by -3.999999992, so plain truncation would
  // lose a whole second in either direction.
  EXPECT_EQ(SecondsBetween(42930.44449074074, 25569.333333333332), 1500000004);
  EXPECT_EQ(SecondsBetween(25569.333333333332, 25569.33337962963), -4);
  EXPECT_EQ(DateTimeToUnixText(42930.44449074074), "1500000004000");
}

TEST(DateTimeToUnixText, TextsOfTheDescribedExamples) {
  const DateTime gift = ParseDateTime("2017-7-14 10:42:00");
  EXPECT_EQ(DateTimeToUnixText(gift, UnixDigits::Ten), "1500000120");
  EXPECT_EQ(DateTimeToUnixText(gift), "1500000120000");
  const DateTime early = ParseDateTime("1973-11-30 05:33:09");
  EXPECT_EQ(DateTimeToUnixText(early), "123456789000");
  EXPECT_EQ(DateTimeToUnixText(early, UnixDigits::Ten), "1234567890");
  // The rows' second column: the gift time plus two minutes, back to text.
  const DateTime shown = ParseDateTime(FormatTimestamp("1500000000", ClockStyle::TwentyFourHour));
  EXPECT_EQ(DateTimeToUnixText(AddSeconds(shown, 120), UnixDigits::Ten), "1500000120");
}

TEST(CurrentUnixText, CountsFromTheUtcPlusEightWallClock) {
  const fakes::FakeClock clock(1500000000, 42);
  {
    const ScopedEnv zone("TZ", "UTC0");
    EXPECT_EQ(CurrentUnixText(clock, UnixDigits::Ten), "1499971200");
    EXPECT_EQ(CurrentUnixText(clock), "1499971200042");
    EXPECT_EQ(DateTimeToUnixText(LocalNow(clock)), "1499971200000");
  }
  const ScopedEnv zone("TZ", "CST-8");
  EXPECT_EQ(CurrentUnixText(clock, UnixDigits::Ten), "1500000000");
}

TEST(Uses24HourClock, ReadsTheUsersTimeLocaleWithoutChangingTheProgramsLocale) {
  {
    const ScopedEnv all("LC_ALL", "C");
    EXPECT_EQ(Uses24HourClock(), 1);
    EXPECT_EQ(UserClockStyle(), ClockStyle::TwentyFourHour);
  }
  {
    // A locale that cannot be loaded is a failed read.
    const ScopedEnv all("LC_ALL", "xx_NOWHERE.UTF-8");
    EXPECT_EQ(Uses24HourClock(), 0);
  }
  EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C");
}

}  // namespace
}  // namespace kestrova::text
