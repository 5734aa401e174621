#include "rows/rocket_row.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rows/row_log.h"
#include "text/code_page.h"
#include "text/text.h"

namespace kestrova::rows {
namespace {

// Whether a line holds a character a terminal would act on, that splits lines as U+2028 and
// U+2029 do for some readers, or that reorders what a reader sees (the bidirectional controls),
// other than the line break that ends it and tabs between cells.
bool HoldsRawControls(const std::string& line) {
  const std::string body = line.substr(0, line.size() - 1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto byte = static_cast<unsigned char>(body[i]);
    const auto next = i + 1 < body.size() ? static_cast<unsigned char>(body[i + 1]) : 0U;
    const auto after = i + 2 < body.size() ? static_cast<unsigned char>(body[i + 2]) : 0U;
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F ||
        (byte == 0xC2 && next >= 0x80 && next <= 0x9F) ||
        (byte == 0xE2 && next == 0x80 &&
         (after == 0x8E || after == 0x8F || (after >= 0xA8 && after <= 0xAE))) ||
        (byte == 0xE2 && next == 0x81 && after >= 0xA6 && after <= 0xA9)) {
      return true;
    }
  }
  return line.empty() || line.back() != '\n';
}

RocketRow RowOf(std::initializer_list<const char*> utf8Cells) {
  RocketRow row;
  std::size_t i = 0;
  for (const char* cell : utf8Cells) row.cells[i++] = text::Utf8ToGbk(cell);
  return row;
}

TEST(RoomPageUrl, OnlyDigitsOrNothingOpens) {
  EXPECT_EQ(RoomPageUrl("123456"), "https://www.douyu.com/123456");
  EXPECT_EQ(RoomPageUrl(""), "https://www.douyu.com/");
  for (const char* room :
       {"12a", "../admin", "123 ", " 1", "1/2", "9;rm -rf", "javascript:x", "\xef\xbc\x91"}) {
    SCOPED_TRACE(room);
    EXPECT_EQ(RoomPageUrl(room), std::nullopt);
  }
}

TEST(GrabEnds, TheGiftsMomentPlusTheWindowOrNothing) {
  constexpr std::int64_t kLast = std::numeric_limits<std::int64_t>::max();
  const struct {
    std::optional<std::int64_t> giftSeconds;
    std::optional<std::int64_t> ends;
  } examples[] = {
      {1500000000, 1500000120},
      {std::nullopt, std::nullopt},
      {kLast - kGrabWindowSeconds, kLast},
      // Too far out to add the window to: nothing a user could still grab.
      {kLast - kGrabWindowSeconds + 1, std::nullopt},
  };
  for (const auto& e : examples) {
    RocketRow row;
    row.giftSeconds = e.giftSeconds;
    EXPECT_EQ(GrabEnds(row), e.ends);
  }
}

TEST(GrabEnds, TheBoxsOwnMomentsWinOnceKnownButNotForTheCell) {
  RocketRow row;
  row.giftSeconds = 1500000000;
  EXPECT_EQ(GrabOpens(row), 1500000000);
  row.boxOpens = 1500000183;
  row.boxCloses = 1500000303;
  EXPECT_EQ(GrabOpens(row), 1500000183);
  EXPECT_EQ(GrabEnds(row), 1500000303);
  EXPECT_EQ(GiftGrabEnds(row), 1500000120);
}

TEST(RowLog, OneUtf8LineOfEightTabSeparatedCellsPerRow) {
  EXPECT_EQ(RowLogLine(RowOf({"[有礼包]", "小猫", "主播", "火箭", "1", "t1", "t2", "88"})),
            "[有礼包]\t小猫\t主播\t火箭\t1\tt1\tt2\t88\n");
  // A tab or line break inside a cell would break a reader's one line per row.
  EXPECT_EQ(RowLogLine(RowOf({"a\tb", "c\nd", "e\r\nf", "", "", "", "", ""})),
            "a b\tc d\te  f\t\t\t\t\t\n");
}

// A name that holds ESC ] 0 ; ... BEL would retitle the terminal a row is printed on, ESC [ 2 J
// would clear it: every control character is written as U+FFFD, and a tab or line break as a
// space, so a row is one line of eight cells and nothing in it acts on the terminal.
TEST(RowLog, ControlCharactersAreWrittenVisibly) {
  const struct {
    const char* sent;
    const char* written;
  } cases[] = {
      {"a\x1B]0;owned\x07"
       "b",
       "a\uFFFD]0;owned\uFFFDb"},
      {"\x1B[2J\x1B[H", "\uFFFD[2J\uFFFD[H"},
      {"\b\v\f\x7F\x01\x1F", "\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"c1\u0085\u009B[31m", "c1\uFFFD\uFFFD[31m"},
      {"ls\u2028ps\u2029", "ls\uFFFDps\uFFFD"},
      {"tab\tcr\rlf\n", "tab cr lf "},
      // The bidirectional controls would reorder the cells around them.
      {"\u202Eevil\u2066x\u2069\u200E\u200F\u202A\u202B\u202C\u202D\u2067\u2068",
       "\uFFFDevil\uFFFDx\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
      // Punctuation led by the same bytes as C1, U+2028 and the controls stays.
      {"“引号”…—·é\u00A0\u2027\u2030\u2065\u206A→", "“引号”…—·é\u00A0\u2027\u2030\u2065\u206A→"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    const std::string line =
        RowLogLine(RowOf({"[有礼包]", c.sent, "B", c.sent, "1", "t1", "t2", c.sent}));
    EXPECT_EQ(line, "[有礼包]\t" + std::string(c.written) + "\tB\t" + c.written + "\t1\tt1\tt2\t" +
                        c.written + "\n");
    EXPECT_FALSE(HoldsRawControls(line));
  }
}

TEST(RowLog, RowsWrittenInTheOrderTheyCame) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  ASSERT_NE(stream, nullptr);
  {
    RowLog log(stream);
    // Two rows in one turn of the event loop: both, oldest first, each flushed once written.
    log.OnRow(RowOf({"1", "first", "", "", "", "", "", ""}));
    log.WaitWritten();
    EXPECT_EQ(std::string(buffer, size), "1\tfirst\t\t\t\t\t\t\n");
    log.OnRow(RowOf({"2", "second", "", "", "", "", "", ""}));
    log.WaitWritten();
    EXPECT_EQ(std::string(buffer, size), "1\tfirst\t\t\t\t\t\t\n2\tsecond\t\t\t\t\t\t\n");
  }
  std::fclose(stream);
  std::free(buffer);
}

// Names are the server's to choose: whatever a text holds, the row stays one line of JSON and
// each field reads back as it was.
TEST(RowLog, JsonTextsReadBackWhateverTheyHold) {
  const char* const texts[] = {
      "back\\slash",
      "\\",
      "quote\"d",
      "tab\there",
      "line\nbreak",
      "bell\x07",
      "\x01\x1F\x7F",
      "\\\"\t\x1B 小猫\\u0041",
      // C1, and the two characters that end a line for JavaScript's readers.
      "c1\u0085\u009B[2J",
      "ls\u2028ps\u2029",
      // The bidirectional controls, which reorder what a reader sees around them.
      "\u202Eevil\u2066\u200F",
      "“引号”…—·\u00A0",
  };
  for (const char* utf8 : texts) {
    SCOPED_TRACE(utf8);
    const RocketRow row = RowOf({"[有礼包]", utf8, utf8, utf8, utf8, utf8, utf8, utf8});
    const std::string line = RowJsonLine(row);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_FALSE(HoldsRawControls(line)) << line;
    const auto parsed = nlohmann::json::parse(line);
    for (const char* field :
         {"giver", "anchor", "gift", "count", "room", "giftTimeText", "grabEndsText"}) {
      EXPECT_EQ(parsed[field], utf8) << field;
    }
  }
}

}  // namespace
}  // namespace kestrova::rows
