// The export's writers and the command line's moments, as pure functions.
#include "history/history_export.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "history_fixture.h"
#include "rows/row_log.h"

namespace kestrova::history {
namespace {

// A CSV field is quoted and guarded for spreadsheets, and made visible for terminals as the row
// log is: a tab or a line break becomes a space, any other control U+FFFD.
TEST(HistoryExportTest, CsvTextsAreQuotedAndGuardedAgainstFormulasAndTerminals) {
  const struct {
    std::string text;
    std::string csv;
  } cases[] = {
      {"小猫", "小猫"},
      {"", ""},
      {"=cmd|' /C calc'!A0", "\"'=cmd|' /C calc'!A0\""},
      {"+1", "\"'+1\""},
      {"-2+3", "\"'-2+3\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"\tx", "\"' x\""},
      {"a=b", "a=b"},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a,b", "\"a,b\""},
      {"line\r\nbreak", "line  break"},
      {"=\"x\"\n", "\"'=\"\"x\"\" \""},
      {"a\x1B]0;owned\x07"
       "b",
       "a\uFFFD]0;owned\uFFFDb"},
      {"c1\u009B[2J\x7F", "c1\uFFFD[2J\uFFFD"},
      {"ls\u2028ps", "ls\uFFFDps"},
      {"\u202Eevil\u2066", "\uFFFDevil\uFFFD"},
      {"-\x1B", "\"'-\uFFFD\""},
      {"“引号”…—→", "“引号”…—→"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendCsvText(c.text, out);
    EXPECT_EQ(out, c.csv) << c.text;
  }
}

TEST(HistoryExportTest, EachFormatWritesTheStoredRow) {
  rows::RocketRow row = testing::MakeRow(3, 1'700'000'000'042, "a,b");
  row.boxCloses = 1'700'000'200;
  const StoredRow stored = ToStoredRow(row);

  std::string csv;
  AppendCsvHeader(csv);
  AppendExportRow(stored, ExportFormat::Csv, csv);
  const std::string header = csv.substr(0, csv.find("\r\n"));
  const nlohmann::ordered_json json = StoredRowJson(stored);
  std::string keys;
  for (const auto& item : json.items()) keys += (keys.empty() ? "" : ",") + item.key();
  EXPECT_EQ(header, keys) << "the CSV's columns are the JSON object's keys";
  EXPECT_NE(csv.find("\"a,b\",主播3,超级火箭,1,100003,1700000000,1700000120,"), std::string::npos)
      << csv;
  EXPECT_NE(csv.find(",1700000000.042,1_1700000000_3,,1700000200,59,2,200000,false,1,true\r\n"),
            std::string::npos)
      << csv;

  // The row log's fields, with the same values, and the stored ones after them; also for a row
  // whose gift carried no time of its own.
  for (const rows::RocketRow& each : {row, [row] {
                                        rows::RocketRow timeless = row;
                                        timeless.timeOfItsOwn = false;
                                        timeless.cells[7] = "not digits";
                                        return timeless;
                                      }()}) {
    const nlohmann::ordered_json expected = rows::RowJsonObject(each);
    const nlohmann::ordered_json written = StoredRowJson(ToStoredRow(each));
    nlohmann::ordered_json leading = nlohmann::ordered_json::object();
    for (const auto& item : written.items()) {
      if (leading.size() < expected.size()) leading[item.key()] = item.value();
    }
    EXPECT_EQ(leading.dump(), expected.dump());
    EXPECT_EQ(written.size(), expected.size() + 2);
  }
  std::string jsonLine;
  AppendExportRow(stored, ExportFormat::Json, jsonLine);
  const nlohmann::json parsed = nlohmann::json::parse(jsonLine);
  EXPECT_EQ(parsed["giver"], "a,b");
  EXPECT_EQ(parsed["id"], "1_1700000000_3");
  EXPECT_EQ(parsed["boxCloses"], 1'700'000'200);
  EXPECT_TRUE(parsed["boxOpens"].is_null());
  EXPECT_EQ(parsed["value"], 200000);

  std::string tsv;
  AppendExportRow(stored, ExportFormat::Tsv, tsv);
  EXPECT_EQ(tsv, rows::RowLogLine(row));
}

TEST(HistoryExportTest, WhenReadsSpansBeforeNowAndDatesOnTheListsClock) {
  constexpr std::int64_t kNow = 1'700'000'000'000;
  // 2023-11-15 00:00:00 at UTC+8 is 2023-11-14 16:00:00 UTC.
  constexpr std::int64_t kDay = 1'699'977'600'000;
  const struct {
    const char* text;
    std::optional<std::int64_t> ms;
  } cases[] = {
      {"24h", kNow - 24 * 3'600'000},
      {"7d", kNow - 7 * 86'400'000LL},
      {"30m", kNow - 30 * 60'000},
      {"0d", kNow},
      {"2023-11-15", kDay},
      {"2023-11-15T08:30", kDay + (8 * 60 + 30) * 60'000LL},
      {"2023-11-15 08:30:15", kDay + ((8 * 60 + 30) * 60 + 15) * 1000LL},
      {"2023-02-29", std::nullopt},
      {"2023-11-15T24:00", std::nullopt},
      {"2023-11-15x", std::nullopt},
      {"2023-1-5", std::nullopt},
      {"-3d", std::nullopt},
      {"h", std::nullopt},
      {"3w", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseWhen(c.text, kNow), c.ms) << c.text;
  }
}

TEST(HistoryExportTest, StatisticsTextLinesUpWideCharacters) {
  HistoryStats stats;
  stats.byDayAndGift = {{19676, "超级火箭", {3, 3, 600000}}, {19676, "火箭", {12, 12, 600000}}};
  stats.topRooms = {{"5189167", {15, 15, 1200000}}};
  stats.total = {15, 15, 1200000};
  const std::string text = FormatStats(stats);
  EXPECT_NE(text.find("2023-11-15  超级火箭        3                 3  600000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("2023-11-15  火箭           12                12  600000\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Top 10 anchors\n(none)\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace kestrova::history
