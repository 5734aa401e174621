// The road's judge: what the JSON row log says of a row's worth and whether it alerts, through
// recognition and the alert filter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "alerts/alert_filter.h"
#include "alerts/gift_values.h"
#include "barrage/frame_codec.h"
#include "fakes/fakes.h"
#include "rockets/rocket_rows.h"
#include "rows/row_log.h"
#include "text/code_page.h"

namespace kestrova::rockets {
namespace {

ByteBuffer ServerFrame(const std::string& utf8Body) {
  return barrage::BuildFrame(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(utf8Body.data()),
                                    utf8Body.size()),
      barrage::kServerMessageType);
}

struct RecordingSink final : rows::RowSink {
  std::vector<rows::RocketRow> rows;
  void OnRow(const rows::RocketRow& row) override { rows.push_back(row); }
};

TEST(AlertFilterTest, JsonRowsSayTheGiftItsWorthAndWhetherItAlerts) {
  fakes::FakeClock clock(1700000005);
  RecordingSink recorded;
  const alerts::AlertFilter filter({.minValue = 2000}, alerts::GiftValues::Carried());
  RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&recorded},
                  [&filter](rows::RocketRow& row) { filter.Judge(row); });
  rows.OnBarrageFrame(
      ServerFrame("type@=spbc/sn@=A/dn@=B/gn@=火箭/gc@=1/drid@=88/gb@=1/"
                  "gfid@=196/cl2@=3/bid@=1_1700000000_2/"));
  rows.OnBarrageFrame(
      ServerFrame("type@=spbc/sn@=A/dn@=B/gn@=超级火箭/gc@=1/drid@=88/gb@=1/"
                  "gfid@=1005/bid@=1_1700000000_3/"));
  rows.OnBarrageFrame(
      ServerFrame("type@=spbc/sn@=A/dn@=B/gn@=棒棒糖/gc@=1/drid@=88/gb@=1/bid@=1_1700000000_4/"));
  ASSERT_EQ(recorded.rows.size(), 3U);
  const auto under = nlohmann::json::parse(rows::RowJsonLine(recorded.rows[0]));
  EXPECT_EQ(under["giftId"], "196");
  EXPECT_EQ(under["category"], "3");
  EXPECT_EQ(under["value"], 500);
  EXPECT_EQ(under["alert"], false);
  const auto over = nlohmann::json::parse(rows::RowJsonLine(recorded.rows[1]));
  EXPECT_EQ(over["category"], "");
  EXPECT_EQ(over["value"], 2000);
  EXPECT_EQ(over["alert"], true);
  const auto unknown = nlohmann::json::parse(rows::RowJsonLine(recorded.rows[2]));
  EXPECT_EQ(unknown["giftId"], "");
  EXPECT_TRUE(unknown["value"].is_null());
  EXPECT_EQ(unknown["alert"], true);
  // The tab-separated line stays the eight cells.
  const std::string tsv = rows::RowLogLine(recorded.rows[0]);
  EXPECT_EQ(std::count(tsv.begin(), tsv.end(), '\t'), 7);
}

}  // namespace
}  // namespace kestrova::rockets
