#include "rockets/rocket_rows.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "barrage/frame_codec.h"
#include "barrage/frame_splitter.h"
#include "fakes/fakes.h"
#include "rockets/alert_sound.h"
#include "rockets/broadcast.h"
#include "rockets/gift_time.h"
#include "rockets/row_log.h"
#include "rockets/row_sinks.h"
#include "text/program_texts.h"
#include "text/text.h"

namespace kestrova::rockets {
namespace {

ByteBuffer ServerFrame(const std::string& utf8Body) {
  return barrage::BuildFrame(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(utf8Body.data()),
                                    utf8Body.size()),
      barrage::kServerMessageType);
}

std::string Rocket(const std::string& sn, const std::string& room, const std::string& time,
                   const std::string& gb = "1") {
  return "type@=spbc/sn@=" + sn + "/dn@=B/gn@=C/gc@=2/drid@=" + room +
         "/gs@=6/gfid@=196/bid@=" + time + "_0421/gb@=" + gb + "/es@=1/";
}

std::vector<AnsiText> Row(std::initializer_list<const char*> utf8Cells) {
  std::vector<AnsiText> row;
  for (const char* cell : utf8Cells) row.push_back(text::Utf8ToGbk(cell));
  return row;
}

// Every row an output received, in order, and every update.
struct RecordingSink final : RowSink {
  std::vector<RocketRow> rows;
  std::vector<RocketRow> updates;
  void OnRow(const RocketRow& row) override { rows.push_back(row); }
  void OnRowUpdated(const RocketRow& row) override { updates.push_back(row); }
};

// The program's outputs in the program's order, over fakes.
class RowsTest : public ::testing::Test {
 protected:
  RocketRows MakeRows(text::ClockStyle style = text::ClockStyle::TwentyFourHour) {
    return RocketRows(clock, style, {&list, &sound, &open, &recorded});
  }

  fakes::FakeWindow window;
  fakes::FakeSoundPlayer player;
  fakes::FakeUrlOpener opener;
  fakes::FakeClock clock;
  ProgramState state;
  WindowRows list{window};
  fakes::FakeTimer openQuietMinute;
  SoundAlert sound{player, state};
  AutoOpen open{opener, state, {.clock = clock, .quietMinute = openQuietMinute}};
  RecordingSink recorded;
};

TEST_F(RowsTest, RowLayoutAndMomentWithEitherClock) {
  struct Example {
    text::ClockStyle style;
    const char* time;
    const char* sent;
    const char* ends;
  };
  const Example examples[] = {
      {text::ClockStyle::TwentyFourHour, "1500000000", "2017-7-14 10:40:00", "2017-7-14 10:42:00"},
      {text::ClockStyle::TwelveHour, "1500000000", "2017-7-14 10:40:00", "2017-7-14 10:42:00"},
      {text::ClockStyle::TwentyFourHour, "1500030000", "2017-7-14 19:00:00", "2017-7-14 19:02:00"},
      {text::ClockStyle::TwelveHour, "1500030000", "2017-7-14 07:00:00", "2017-7-14 07:02:00"},
      // Around midnight the end of the grab window is on the next day, with either clock.
      {text::ClockStyle::TwentyFourHour, "1504281540", "2017-9-01 23:59:00", "2017-9-02 00:01:00"},
      {text::ClockStyle::TwelveHour, "1504281540", "2017-9-01 11:59:00", "2017-9-02 12:01:00"},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(e.time);
    window.rows.clear();
    recorded.rows.clear();
    RocketRows rows = MakeRows(e.style);
    EXPECT_TRUE(rows.OnBarrageFrame(ServerFrame(Rocket("A", "123456", e.time))));
    ASSERT_EQ(window.rows.size(), 1u);
    EXPECT_EQ(window.rows[0], Row({"[有礼包]", "A", "B", "C", "2", e.sent, e.ends, "123456"}));
    ASSERT_EQ(recorded.rows.size(), 1u);
    EXPECT_EQ(recorded.rows[0].giftSeconds, std::stoll(e.time));
  }
}

TEST_F(RowsTest, ChineseTextsArriveAsCodePage936) {
  RocketRows rows = MakeRows();
  rows.OnBarrageFrame(ServerFrame(
      "type@=spbc/sn@=%E5%B0%8F%E7%8C%AB/dn@=主播/gn@=火箭/gc@=1/drid@=88/bid@=1500000000/gb@=1/"));
  ASSERT_EQ(window.rows.size(), 1u);
  EXPECT_EQ(window.rows[0][1], text::Utf8ToGbk("小猫"));
  EXPECT_EQ(window.rows[0][2], text::Utf8ToGbk("主播"));
  EXPECT_EQ(window.rows[0][3], text::Utf8ToGbk("火箭"));
}

TEST_F(RowsTest, NewestRowOnTopAndNoRowForOtherFrames) {
  RocketRows rows = MakeRows();
  EXPECT_TRUE(rows.OnBarrageFrame(ServerFrame(Rocket("first", "1", "1500000000"))));
  EXPECT_FALSE(rows.OnBarrageFrame(ServerFrame(Rocket("nobox", "2", "1500000000", "0"))));
  EXPECT_FALSE(rows.OnBarrageFrame(ServerFrame("type@=chatmsg/txt@=hi/")));
  // Passes both filters but not the pattern: no partial row, and no output hears of it.
  EXPECT_FALSE(rows.OnBarrageFrame(ServerFrame("type@=spbc/gb@=1/")));
  EXPECT_TRUE(rows.OnBarrageFrame(ServerFrame(Rocket("second", "3", "1500000000"))));
  ASSERT_EQ(window.rows.size(), 2u);
  EXPECT_EQ(window.rows[0][1], "second");
  EXPECT_EQ(window.rows[1][1], "first");
  EXPECT_EQ(recorded.rows.size(), 2u);
}

TEST_F(RowsTest, FlagsReadPerRowAndOnlyOneMeansOn) {
  RocketRows rows = MakeRows();
  struct Step {
    int sound;
    int open;
    std::size_t played;
    std::size_t opened;
  };
  const Step steps[] = {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 1, 1, 1}, {-1, 256, 1, 1}, {1, 1, 2, 2}};
  for (const Step& s : steps) {
    state.soundAlertFlag = s.sound;
    state.autoOpenFlag = s.open;
    rows.OnBarrageFrame(ServerFrame(Rocket("A", "123456", "1500000000")));
    EXPECT_EQ(player.played.size(), s.played);
    EXPECT_EQ(opener.opened.size(), s.opened);
  }
  EXPECT_EQ(player.played.back().data(), AlertSound().data());
  EXPECT_EQ(opener.opened.back(), "https://www.douyu.com/123456");
}

TEST_F(RowsTest, OutputsHearEachRowInTheirOrderAfterTheListHasIt) {
  // The alert and the page come after the row is in the list, as a user expects to find it.
  state.soundAlertFlag = state.autoOpenFlag = 1;
  std::vector<std::string> order;
  window.onInsertRow = [&](int) { order.emplace_back("list"); };
  struct Probe final : RowSink {
    std::vector<std::string>& order;
    fakes::FakeSoundPlayer& player;
    fakes::FakeUrlOpener& opener;
    Probe(std::vector<std::string>& o, fakes::FakeSoundPlayer& p, fakes::FakeUrlOpener& u)
        : order(o), player(p), opener(u) {}
    void OnRow(const RocketRow&) override {
      order.push_back("probe " + std::to_string(player.played.size()) + " " +
                      std::to_string(opener.opened.size()));
    }
  } probe(order, player, opener);
  RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&list, nullptr, &sound, &open, &probe});
  rows.OnBarrageFrame(ServerFrame(Rocket("A", "1", "1500000000")));
  EXPECT_EQ(order, (std::vector<std::string>{"list", "probe 1 1"}));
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

TEST_F(RowsTest, HostileRoomOpensNothingButStillMakesTheRow) {
  state.autoOpenFlag = 1;
  RocketRows rows = MakeRows();
  rows.OnBarrageFrame(ServerFrame(Rocket("A", "evil.example%2Fx", "1500000000")));
  rows.OnBarrageFrame(ServerFrame(Rocket("A", "", "1500000000")));
  EXPECT_EQ(opener.opened, std::vector<AnsiText>{"https://www.douyu.com/"});
  EXPECT_EQ(window.rows.size(), 2u);
}

// Names are the sender's to choose. The items are found before any escape is undone, so no name
// can hide its own rocket or forge another's fields: each rocket is listed once, with its own
// room and page, and with its names as sent, escapes undone (a "%" that ends a name gives
// nothing; one before a letter that is no hex digit gives a byte that is no UTF-8, shown "?").
TEST_F(RowsTest, HostileNamesNeitherHideNorForgeARow) {
  struct Case {
    const char* name;
    std::string giver, anchor, gift;  // as sent
    std::vector<const char*> shown;   // giver, anchor, gift
  };
  const std::string forger = "evil%2Fdn@=FAKE%2Fgn@=FAKE%2Fgc@=99%2Fdrid@=666%2F";
  const Case cases[] = {
      {"percent ends the giver", "100%", "B", "C", {"100", "B", "C"}},
      {"percent ends a short giver", "a%", "B", "C", {"a", "B", "C"}},
      {"percent ends the anchor", "A", "anchor100%", "C", {"A", "anchor100", "C"}},
      {"percent ends the gift", "A", "B", "gift%", {"A", "B", "gift"}},
      {"percent and one letter", "a%x", "B", "gift%x", {"a?", "B", "gift?"}},
      {"percent alone", "%", "%", "%", {"", "", ""}},
      {"escaped percent", "100%25真爱粉", "B", "C", {"100%真爱粉", "B", "C"}},
      {"giver spells every field",
       forger,
       "B",
       "C",
       {"evil/dn@=FAKE/gn@=FAKE/gc@=99/drid@=666/", "B", "C"}},
      {"anchor spells a second broadcast",
       "A",
       "type@=spbc%2Fsn@=X%2Fdn@=Y%2Fgn@=Z%2Fgc@=9%2Fdrid@=666%2Fgb@=1%2F",
       "C",
       {"A", "type@=spbc/sn@=X/dn@=Y/gn@=Z/gc@=9/drid@=666/gb@=1/", "C"}},
      {"escaped slashes and the protocol's own",
       "%2F%2F@S",
       "%E4%BD%A0%",
       "x@Sdn@=F",
       {"///", "你", "x/dn@=F"}},
  };
  state.autoOpenFlag = 1;
  RocketRows rows = MakeRows();
  std::vector<AnsiText> pages;
  int room = 1000;
  for (const Case& c : cases) {
    const std::string drid = std::to_string(++room);
    rows.OnBarrageFrame(ServerFrame("type@=spbc/sn@=" + c.giver + "/dn@=" + c.anchor +
                                    "/gn@=" + c.gift + "/gc@=2/drid@=" + drid +
                                    "/gs@=6/gb@=1/bid@=7_1500000000_1/"));
    pages.push_back("https://www.douyu.com/" + drid);
  }
  // A name that spells a gift box makes none: the first gb is the rocket's own.
  rows.OnBarrageFrame(
      ServerFrame("type@=spbc/sn@=x%2Fgb@=1%2F/dn@=B/gn@=C/gc@=2/drid@=2000/"
                  "gs@=6/gb@=0/bid@=7_1500000000_1/"));
  ASSERT_EQ(recorded.rows.size(), std::size(cases));
  room = 1000;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const RocketRow& row = recorded.rows[i];
    EXPECT_EQ(text::GbkToUtf8(row.Cell(Column::Giver)), cases[i].shown[0]);
    EXPECT_EQ(text::GbkToUtf8(row.Cell(Column::Anchor)), cases[i].shown[1]);
    EXPECT_EQ(text::GbkToUtf8(row.Cell(Column::Gift)), cases[i].shown[2]);
    EXPECT_EQ(row.Cell(Column::Count), "2");
    EXPECT_EQ(row.Cell(Column::Room), std::to_string(++room));
    EXPECT_EQ(row.giftSeconds, 1500000000);
  }
  EXPECT_EQ(opener.opened, pages);
}

// The body of a frame ends at its first zero byte: a rocket followed by a zero byte before the
// frame's end mark is judged by the text up to it, and what follows the frame still arrives.
TEST_F(RowsTest, RocketCutShortByAZeroByteIsStillListed) {
  RocketRows rows = MakeRows();
  const ByteBuffer cut =
      ServerFrame(Rocket("A", "7", "1500000000") + std::string("\0garbage\0", 9));
  ByteBuffer stream = cut;
  const ByteBuffer next = ServerFrame(Rocket("B", "8", "1500000001"));
  stream.insert(stream.end(), next.begin(), next.end());
  barrage::FrameSplitter splitter(ReadRocketBody);
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    splitter.Feed(std::span(stream).subspan(at, std::min<std::size_t>(7, stream.size() - at)),
                  [&](std::span<const std::uint8_t> frame, const barrage::BodyPass& pass) {
                    rows.OnBarrageFrame(frame, pass);
                  });
  }
  ASSERT_EQ(recorded.rows.size(), 2u);
  EXPECT_EQ(recorded.rows[0].Cell(Column::Room), "7");
  EXPECT_EQ(recorded.rows[1].Cell(Column::Room), "8");
}

TEST(MakeRocketRow, EmptyTextsGiveEmptyCells) {
  Broadcast broadcast;
  broadcast.giftTime = "1500000000";
  broadcast.giftSeconds = 1500000000;
  const RocketRow row = MakeRocketRow(std::move(broadcast), text::ClockStyle::TwentyFourHour);
  EXPECT_EQ(row.Cell(Column::GiftBox), text::Texts().giftBoxMark);
  for (Column column : {Column::Giver, Column::Anchor, Column::Gift, Column::Count, Column::Room}) {
    EXPECT_EQ(row.Cell(column), "");
  }
  EXPECT_EQ(row.Cell(Column::GrabEnds), "2017-7-14 10:42:00");
}

TEST(GiftTime, MomentOfEachTimeShape) {
  // Ten characters are seconds, other all-digit texts milliseconds; anything else has no moment
  // the list can show.
  const struct {
    const char* time;
    std::optional<std::int64_t> seconds;
  } examples[] = {
      {"1500000000", 1500000000},
      {"1500000000123", 1500000000},
      {"0000000042", 42},
      {"15000abcde", 15000},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"1234567890123456789", std::nullopt},
  };
  for (const auto& e : examples) {
    SCOPED_TRACE(e.time);
    EXPECT_EQ(GiftSecondsOf(ReadGiftTime(e.time)), e.seconds);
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

TEST_F(RowsTest, RowCarriesTheItemsOutputsKeyOn) {
  RocketRows rows = MakeRows();
  rows.OnBarrageFrame(ServerFrame(Rocket("A", "1", "1500000000") + "cl2@=3/"));
  ASSERT_EQ(recorded.rows.size(), 1u);
  const RocketRow& row = recorded.rows[0];
  EXPECT_EQ(row.giftId, "196");
  EXPECT_EQ(row.category, "3");
  EXPECT_EQ(row.bid, "1500000000_0421");
  EXPECT_EQ(row.es, "1");
  EXPECT_EQ(row.gs, "6");
  EXPECT_TRUE(row.timeOfItsOwn);
  EXPECT_EQ(row.receivedAt, clock.now);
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

// Each row is named so that later news of it (its box's moments) and other Kestrovas find it:
// by its bid, else by its body, the same on every link; the link and the judge's verdict ride
// along.
TEST_F(RowsTest, RowsAreNamedJudgedAndLearnTheirBoxsMoments) {
  RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&recorded}, [](RocketRow& row) {
    row.alert = row.Cell(Column::Giver) != "quiet";
    row.value = 500;
  });
  rows.OnBarrageFrame(ServerFrame(Rocket("A", "1", "1500000000")), {}, 1);
  const std::string noBid = "type@=spbc/sn@=quiet/dn@=B/gn@=C/gc@=1/drid@=2/1500000001/gb@=1/";
  rows.OnBarrageFrame(ServerFrame(noBid));
  ASSERT_EQ(recorded.rows.size(), 2u);
  EXPECT_EQ(recorded.rows[0].id, "1500000000_0421");
  EXPECT_EQ(recorded.rows[0].link, 1);
  EXPECT_TRUE(recorded.rows[0].alert);
  EXPECT_EQ(recorded.rows[0].value, 500);
  EXPECT_EQ(recorded.rows[1].id, BodyId(noBid));
  EXPECT_EQ(recorded.rows[1].id.size(), 16u);
  EXPECT_NE(BodyId(noBid), BodyId(noBid + "x"));
  EXPECT_FALSE(recorded.rows[1].alert);

  rows.UpdateBoxTimes("1500000000_0421", 1500000183, 1500000303);
  rows.UpdateBoxTimes("1500000000_0421", 1500000183, 1500000303);  // nothing new
  rows.UpdateBoxTimes("unknown", 1, 2);
  ASSERT_EQ(recorded.updates.size(), 1u);
  EXPECT_EQ(recorded.updates[0].Cell(Column::Giver), "A");
  EXPECT_EQ(recorded.updates[0].boxOpens, 1500000183);
  EXPECT_EQ(GrabEnds(recorded.updates[0]), 1500000303);
  // The cells stay as they were listed.
  EXPECT_EQ(recorded.updates[0].cells, recorded.rows[0].cells);

  RocketRow followed = recorded.rows[1];
  followed.id = "from-a-hub";
  rows.Deliver(followed);
  ASSERT_EQ(recorded.rows.size(), 3u);
  EXPECT_FALSE(recorded.rows[2].alert);
  rows.UpdateBoxTimes("from-a-hub", 5, 6);
  EXPECT_EQ(recorded.updates.size(), 2u);
}

RocketRow RowOf(std::initializer_list<const char*> utf8Cells) {
  RocketRow row;
  std::size_t i = 0;
  for (const char* cell : utf8Cells) row.cells[i++] = text::Utf8ToGbk(cell);
  return row;
}

TEST(RowLog, OneUtf8LineOfEightTabSeparatedCellsPerRow) {
  EXPECT_EQ(RowLogLine(RowOf({"[有礼包]", "小猫", "主播", "火箭", "1", "t1", "t2", "88"})),
            "[有礼包]\t小猫\t主播\t火箭\t1\tt1\tt2\t88\n");
  // A tab or line break inside a cell would break a reader's one line per row.
  EXPECT_EQ(RowLogLine(RowOf({"a\tb", "c\nd", "e\r\nf", "", "", "", "", ""})),
            "a b\tc d\te  f\t\t\t\t\t\n");
}

// Whether a line holds a character a terminal would act on, or that splits lines as U+2028 and
// U+2029 do for some readers, other than the line break that ends it and tabs between cells.
bool HoldsRawControls(const std::string& line) {
  const std::string body = line.substr(0, line.size() - 1);
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto byte = static_cast<unsigned char>(body[i]);
    const auto next = i + 1 < body.size() ? static_cast<unsigned char>(body[i + 1]) : 0U;
    const auto after = i + 2 < body.size() ? static_cast<unsigned char>(body[i + 2]) : 0U;
    if ((byte < 0x20 && byte != '\t') || byte == 0x7F ||
        (byte == 0xC2 && next >= 0x80 && next <= 0x9F) ||
        (byte == 0xE2 && next == 0x80 && (after == 0xA8 || after == 0xA9))) {
      return true;
    }
  }
  return line.empty() || line.back() != '\n';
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
      // Punctuation led by the same bytes as C1 and U+2028 stays.
      {"“引号”…—·é\u00A0\u2027\u202A", "“引号”…—·é\u00A0\u2027\u202A"},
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

TEST(RowLog, RowsWrittenInTheOrderTheyCameAndFlushedAtOnce) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  ASSERT_NE(stream, nullptr);
  RowLog log(stream);
  // Two rows in one turn of the event loop: both, oldest first, each visible as soon as written.
  log.OnRow(RowOf({"1", "first", "", "", "", "", "", ""}));
  EXPECT_EQ(std::string(buffer, size), "1\tfirst\t\t\t\t\t\t\n");
  log.OnRow(RowOf({"2", "second", "", "", "", "", "", ""}));
  EXPECT_EQ(std::string(buffer, size), "1\tfirst\t\t\t\t\t\t\n2\tsecond\t\t\t\t\t\t\n");
  std::fclose(stream);
  std::free(buffer);
}

TEST(RowLog, JsonRowsCarryNamedFieldsAndUnixTimesAndMatchTheTabSeparatedRow) {
  fakes::FakeClock clock(1700000005, 250);
  RecordingSink recorded;
  RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&recorded});
  // One with its own time, one whose body carries none (the arrival time stands in), one from a
  // room that is no room.
  rows.OnBarrageFrame(ServerFrame(
      "type@=spbc/sn@=小猫\"😀/dn@=主播/gn@=火箭/gc@=2/drid@=5189167/bid@=1_1700000000_2/gb@=1/"));
  rows.OnBarrageFrame(ServerFrame("type@=spbc/sn@=A/dn@=B/gn@=C/gc@=1/drid@=7/gb@=1/"));
  rows.OnBarrageFrame(ServerFrame(Rocket("A", "evil@Sx", "1700000001")));
  ASSERT_EQ(recorded.rows.size(), 3u);

  const auto first = nlohmann::json::parse(RowJsonLine(recorded.rows[0]));
  EXPECT_EQ(first["giver"], "小猫\"😀");
  EXPECT_EQ(first["anchor"], "主播");
  EXPECT_EQ(first["gift"], "火箭");
  EXPECT_EQ(first["count"], "2");
  EXPECT_EQ(first["room"], "5189167");
  EXPECT_EQ(first["giftTime"], 1700000000);
  EXPECT_EQ(first["grabEnds"], 1700000120);
  EXPECT_EQ(first["giftTimeText"], "2023-11-15 06:13:20");
  EXPECT_EQ(first["grabEndsText"], "2023-11-15 06:15:20");
  EXPECT_EQ(first["url"], "https://www.douyu.com/5189167");
  EXPECT_DOUBLE_EQ(first["receivedAt"].get<double>(), 1700000005.25);
  // The same row as the tab-separated log shows it.
  const std::string tsv = RowLogLine(recorded.rows[0]);
  EXPECT_EQ(tsv, "[有礼包]\t" + first["giver"].get<std::string>() + "\t" +
                     first["anchor"].get<std::string>() + "\t" + first["gift"].get<std::string>() +
                     "\t" + first["count"].get<std::string>() + "\t" +
                     first["giftTimeText"].get<std::string>() + "\t" +
                     first["grabEndsText"].get<std::string>() + "\t" +
                     first["room"].get<std::string>() + "\n");
  // One object per line, whatever the texts hold.
  const std::string json = RowJsonLine(recorded.rows[0]);
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1);

  const auto noTime = nlohmann::json::parse(RowJsonLine(recorded.rows[1]));
  EXPECT_TRUE(noTime["giftTime"].is_null());
  EXPECT_TRUE(noTime["grabEnds"].is_null());
  EXPECT_EQ(noTime["giftTimeText"], "2023-11-15 06:13:25");  // shown all the same

  const auto badRoom = nlohmann::json::parse(RowJsonLine(recorded.rows[2]));
  EXPECT_EQ(badRoom["room"], "evil/x");
  EXPECT_TRUE(badRoom["url"].is_null());
}

// A row's box tells its moments later: the JSON log says the row again, the same object with
// the moments filled, and a script pairs the two by id; the tab-separated log shows only the
// cells, which never change.
TEST(RowLog, JsonRowsSayAgainWhatTheBoxToldAndTabSeparatedOnesDoNot) {
  fakes::FakeClock clock(1700000005);
  for (const RowLogFormat format : {RowLogFormat::Json, RowLogFormat::Tsv}) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    {
      RowLog log(stream, format);
      RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&log});
      rows.OnBarrageFrame(ServerFrame(Rocket("A", "5189167", "1700000000")));
      rows.UpdateBoxTimes("1700000000_0421", 1700000183, 1700000303);
    }
    std::fflush(stream);
    const std::string written(buffer, size);
    std::fclose(stream);
    std::free(buffer);
    if (format == RowLogFormat::Tsv) {
      EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1) << written;
      continue;
    }
    const std::size_t firstEnd = written.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    auto first = nlohmann::json::parse(written.substr(0, firstEnd));
    auto later = nlohmann::json::parse(written.substr(firstEnd + 1));
    EXPECT_EQ(first["id"], "1700000000_0421");
    EXPECT_TRUE(first["boxOpens"].is_null());
    EXPECT_TRUE(first["boxCloses"].is_null());
    EXPECT_EQ(later["id"], first["id"]);
    EXPECT_EQ(later["boxOpens"], 1700000183);
    EXPECT_EQ(later["boxCloses"], 1700000303);
    // Everything else as it was first said, the described end of the grab window included.
    later["boxOpens"] = nullptr;
    later["boxCloses"] = nullptr;
    EXPECT_EQ(later, first);
  }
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
}  // namespace kestrova::rockets
