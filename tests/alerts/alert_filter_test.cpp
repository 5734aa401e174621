// What a row is worth and whether it alerts: the gift table with the user's overrides, the
// filters over the typed row, the quiet hours, and what the JSON row log says of all three.
#include "alerts/alert_filter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alerts/gift_values.h"
#include "alerts/quiet_hours.h"
#include "fakes/fakes.h"
#include "support/scoped_env.h"
#include "text/code_page.h"

namespace kestrova::alerts {
namespace {

rows::RocketRow GiftRow(const char* giftId, const char* utf8Gift, const char* room = "88",
                        const char* category = "") {
  rows::RocketRow row;
  row.cells[static_cast<std::size_t>(rows::Column::Gift)] = text::Utf8ToGbk(utf8Gift);
  row.cells[static_cast<std::size_t>(rows::Column::Room)] = room;
  row.giftId = giftId;
  row.category = category;
  return row;
}

std::optional<std::int64_t> ValueOf(const GiftValues& values, const char* giftId,
                                    const char* utf8Gift) {
  const GiftKind* kind = values.KindOf(giftId, utf8Gift);
  if (kind == nullptr) return std::nullopt;
  return kind->value;
}

TEST(GiftValuesTest, TheIdDecidesThenTheLongestEndingThenNothing) {
  const GiftValues& carried = GiftValues::Carried();
  ASSERT_EQ(carried.Kinds().size(), 4U) << CarriedGiftValuesText();
  struct Case {
    const char* id;
    const char* gift;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"195", "飞机", 100},
      {"1005", "超级火箭", 2000},
      // A rocket named for an event shares its kind's id, and so its price.
      {"1388", "周年庆火箭", 500},
      {"1375", "告白火箭", 2000},
      // Ids the table does not list: the longest ending that fits, so a super rocket is not a
      // rocket.
      {"99999", "告白超级火箭", 2000},
      {"99999", "告白火箭", 500},
      {"", "宇宙飞船", 5000},
      {"20003", "梦幻飞船", 5000},
      {"99999", "棒棒糖", std::nullopt},
      {"99999", "火箭筒", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.gift);
    EXPECT_EQ(ValueOf(carried, c.id, c.gift), c.value);
  }
}

// Every gift id the program ships, and its kind: the id alone decides, whatever the gift is
// called, so an id filed under the wrong kind would price every such gift wrongly.
TEST(GiftValuesTest, EachShippedIdIsItsKinds) {
  const GiftValues carried = GiftValues::Carried();
  const struct {
    const char* id;
    const char* kind;
    std::int64_t value;
  } shipped[] = {
      {"195", "飞机", 100},       {"1373", "飞机", 100}, {"196", "火箭", 500},
      {"1374", "火箭", 500},      {"1388", "火箭", 500}, {"1005", "超级火箭", 2000},
      {"1375", "超级火箭", 2000},
  };
  for (const auto& s : shipped) {
    SCOPED_TRACE(s.id);
    const GiftKind* kind = carried.KindOf(s.id, "礼物");
    ASSERT_NE(kind, nullptr);
    EXPECT_EQ(kind->name, s.kind);
    EXPECT_EQ(kind->value, s.value);
  }
}

TEST(GiftValuesTest, OverridesReplaceAKindAddOneAndMoveIds) {
  std::string why;
  const std::optional<GiftValues> values =
      CarriedGiftValuesWith("火箭 520 火箭 196\n# a comment\n;  ; 星舰 9000 - 1375", &why);
  ASSERT_TRUE(values) << why;
  EXPECT_EQ(ValueOf(*values, "196", "火箭"), 520);
  // 1374 is no longer listed, but its name still says 火箭.
  EXPECT_EQ(ValueOf(*values, "1374", "告白火箭"), 520);
  EXPECT_EQ(ValueOf(*values, "1374", "告白"), std::nullopt);
  // The id moved to the new kind; the old one keeps its other id.
  EXPECT_EQ(ValueOf(*values, "1375", "告白超级火箭"), 9000);
  EXPECT_EQ(ValueOf(*values, "1005", "超级火箭"), 2000);
  // A kind without an ending is known by its ids only.
  EXPECT_EQ(ValueOf(*values, "", "星舰"), std::nullopt);
  EXPECT_EQ(values->Kinds().size(), 5U);

  // Empty overrides are the carried table.
  const std::optional<GiftValues> none = CarriedGiftValuesWith("");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Kinds(), GiftValues::Carried().Kinds());
}

TEST(GiftValuesTest, OverridesThatCannotBeReadSayWhich) {
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"火箭 500", "entry 1: not NAME VALUE ENDING [GIFT_ID ...]"},
      {"火箭 500 火箭; 飞机 many 飞机",
       "entry 2: not a whole number of 鱼翅 up to 1000000000: many"},
      {"飞机 -5 飞机", "entry 1: not a whole number of 鱼翅 up to 1000000000: -5"},
      {"飞机 1000000001 飞机", "entry 1: not a whole number of 鱼翅 up to 1000000000: 1000000001"},
      {"飞机 100 飞机 19a", "entry 1: not a gift id: 19a"},
      {"甲 1 - 7; 乙 2 - 7", "entry 2: gift id 7 is already 甲"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string why;
    EXPECT_FALSE(CarriedGiftValuesWith(c.text, &why));
    EXPECT_EQ(why, c.why);
  }
}

TEST(AlertFilterTest, EachFilterAndTheValueItSets) {
  struct Case {
    const char* name;
    AlertFilterSettings settings;
    rows::RocketRow row;
    bool alert;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {"no filters: every row alerts", {}, GiftRow("196", "火箭"), true, 500},
      {"under the least value", {.minValue = 2000}, GiftRow("196", "火箭"), false, 500},
      {"at the least value", {.minValue = 2000}, GiftRow("1375", "告白火箭"), true, 2000},
      {"unknown worth passes the least value",
       {.minValue = 2000},
       GiftRow("7", "棒棒糖"),
       true,
       std::nullopt},
      {"a kind stands for its custom-named gifts",
       {.gifts = {"超级火箭", "飞机"}},
       GiftRow("1375", "告白火箭"),
       true,
       2000},
      {"a kind that is not listed", {.gifts = {"超级火箭"}}, GiftRow("196", "火箭"), false, 500},
      {"any other name is the gift's own",
       {.gifts = {"棒棒糖"}},
       GiftRow("7", "棒棒糖"),
       true,
       std::nullopt},
      {"a category listed",
       {.categories = {"1", "3"}},
       GiftRow("196", "火箭", "88", "3"),
       true,
       500},
      {"a category not listed",
       {.categories = {"1"}},
       GiftRow("196", "火箭", "88", "3"),
       false,
       500},
      {"no category passes", {.categories = {"1"}}, GiftRow("196", "火箭", "88", ""), true, 500},
      {"a room listed", {.rooms = {"77", "88"}}, GiftRow("196", "火箭", "88"), true, 500},
      {"a room not listed", {.rooms = {"77"}}, GiftRow("196", "火箭", "88"), false, 500},
      {"an ignored room wins over a listed one",
       {.rooms = {"88"}, .ignoredRooms = {"88"}},
       GiftRow("196", "火箭", "88"),
       false,
       500},
      {"an ignored room is only that room",
       {.ignoredRooms = {"8"}},
       GiftRow("196", "火箭", "88"),
       true,
       500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rows::RocketRow row = c.row;
    AlertFilter(c.settings, GiftValues::Carried()).Judge(row);
    EXPECT_EQ(row.alert, c.alert);
    EXPECT_EQ(row.value, c.value);
  }
}

// A row from another Kestrova keeps the value its table gave when ours does not know the gift,
// and that value counts for the least value.
TEST(AlertFilterTest, AValueGivenElsewhereStandsWhenOursIsUnknown) {
  rows::RocketRow row = GiftRow("7", "棒棒糖");
  row.value = 100;
  AlertFilter({.minValue = 500}, GiftValues::Carried()).Judge(row);
  EXPECT_EQ(row.value, 100);
  EXPECT_FALSE(row.alert);
}

TEST(QuietHoursTest, SpansAndWhatIsNotOne) {
  struct Case {
    const char* text;
    std::vector<int> quiet;  // minutes after midnight
    std::vector<int> loud;
  };
  const Case cases[] = {
      {"23:00-08:00", {23 * 60, 23 * 60 + 59, 0, 7 * 60 + 59}, {8 * 60, 12 * 60, 22 * 60 + 59}},
      {"12:30-13:00", {12 * 60 + 30, 12 * 60 + 59}, {12 * 60 + 29, 13 * 60}},
      {"00:00-24:00", {0, 1439}, {}},
      {"01:00-02:00,22:00-23:00", {60, 22 * 60}, {2 * 60, 23 * 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<QuietHours> hours = QuietHours::Parse(c.text);
    ASSERT_TRUE(hours);
    for (const int minute : c.quiet) EXPECT_TRUE(hours->ContainsMinute(minute)) << minute;
    for (const int minute : c.loud) EXPECT_FALSE(hours->ContainsMinute(minute)) << minute;
  }
  for (const char* bad : {"", "23:00", "9:00-10:00", "24:00-01:00", "10:60-11:00", "10:00-10:00",
                          "10:00-11:00,", "ab:cd-ef:gh"}) {
    SCOPED_TRACE(bad);
    std::string why;
    EXPECT_FALSE(QuietHours::Parse(bad, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(QuietHoursTest, TheClockOnTheWallDecides) {
  const testing::ScopedEnv zone("TZ", "CST-8");
  fakes::FakeClock clock;
  const QuietClock quiet(clock, *QuietHours::Parse("23:00-08:00"));
  clock.SetUnixSeconds(1700000000);  // 06:13 in Beijing, 22:13 UTC
  EXPECT_TRUE(quiet.QuietNow());
  clock.SetUnixSeconds(1700000000 + 2 * 3600);  // 08:13
  EXPECT_FALSE(quiet.QuietNow());
  EXPECT_FALSE(QuietClock().QuietNow());
}

}  // namespace
}  // namespace kestrova::alerts
