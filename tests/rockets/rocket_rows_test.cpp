#include "rockets/rocket_rows.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "alerts/alert_sinks.h"
#include "alerts/alert_sound.h"
#include "barrage/frame_codec.h"
#include "barrage/frame_splitter.h"
#include "fakes/fakes.h"
#include "fakes/window_rows.h"
#include "recognition/broadcast.h"
#include "recognition/gift_time.h"
#include "rows/row_log.h"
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
struct RecordingSink final : rows::RowSink {
  std::vector<rows::RocketRow> rows;
  std::vector<rows::RocketRow> updates;
  void OnRow(const rows::RocketRow& row) override { rows.push_back(row); }
  void OnRowUpdated(const rows::RocketRow& row) override { updates.push_back(row); }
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
  fakes::WindowRows list{window};
  fakes::FakeTimer openTimer;
  alerts::SoundAlert sound{player, state};
  alerts::AutoOpen open{opener, state, {.clock = clock, .timer = openTimer}};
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
  EXPECT_EQ(player.played.back().data(), alerts::AlertSound().data());
  EXPECT_EQ(opener.opened.back(), "https://www.douyu.com/123456");
}

TEST_F(RowsTest, OutputsHearEachRowInTheirOrderAfterTheListHasIt) {
  // The alert and the page come after the row is in the list, as a user expects to find it.
  state.soundAlertFlag = state.autoOpenFlag = 1;
  std::vector<std::string> order;
  window.onInsertRow = [&](int) { order.emplace_back("list"); };
  struct Probe final : rows::RowSink {
    std::vector<std::string>& order;
    fakes::FakeSoundPlayer& player;
    fakes::FakeUrlOpener& opener;
    Probe(std::vector<std::string>& o, fakes::FakeSoundPlayer& p, fakes::FakeUrlOpener& u)
        : order(o), player(p), opener(u) {}
    void OnRow(const rows::RocketRow&) override {
      order.push_back("probe " + std::to_string(player.played.size()) + " " +
                      std::to_string(opener.opened.size()));
    }
  } probe(order, player, opener);
  RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&list, nullptr, &sound, &open, &probe});
  rows.OnBarrageFrame(ServerFrame(Rocket("A", "1", "1500000000")));
  EXPECT_EQ(order, (std::vector<std::string>{"list", "probe 1 1"}));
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
    const rows::RocketRow& row = recorded.rows[i];
    EXPECT_EQ(text::GbkToUtf8(row.Cell(rows::Column::Giver)), cases[i].shown[0]);
    EXPECT_EQ(text::GbkToUtf8(row.Cell(rows::Column::Anchor)), cases[i].shown[1]);
    EXPECT_EQ(text::GbkToUtf8(row.Cell(rows::Column::Gift)), cases[i].shown[2]);
    EXPECT_EQ(row.Cell(rows::Column::Count), "2");
    EXPECT_EQ(row.Cell(rows::Column::Room), std::to_string(++room));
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
  barrage::FrameSplitter splitter(recognition::ReadRocketBody);
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    splitter.Feed(std::span(stream).subspan(at, std::min<std::size_t>(7, stream.size() - at)),
                  [&](std::span<const std::uint8_t> frame, const barrage::BodyPass& pass) {
                    rows.OnBarrageFrame(frame, pass);
                  });
  }
  ASSERT_EQ(recorded.rows.size(), 2u);
  EXPECT_EQ(recorded.rows[0].Cell(rows::Column::Room), "7");
  EXPECT_EQ(recorded.rows[1].Cell(rows::Column::Room), "8");
}

TEST(MakeRocketRow, EmptyTextsGiveEmptyCells) {
  recognition::Broadcast broadcast;
  broadcast.giftTime = "1500000000";
  broadcast.giftTimeRead = recognition::ReadGiftTime(broadcast.giftTime);
  broadcast.giftSeconds = 1500000000;
  const rows::RocketRow row = MakeRocketRow(std::move(broadcast), text::ClockStyle::TwentyFourHour);
  EXPECT_EQ(row.Cell(rows::Column::GiftBox), text::Texts().giftBoxMark);
  for (rows::Column column : {rows::Column::Giver, rows::Column::Anchor, rows::Column::Gift,
                              rows::Column::Count, rows::Column::Room}) {
    EXPECT_EQ(row.Cell(column), "");
  }
  EXPECT_EQ(row.Cell(rows::Column::GrabEnds), "2017-7-14 10:42:00");
}

TEST_F(RowsTest, RowCarriesTheItemsOutputsKeyOn) {
  RocketRows rows = MakeRows();
  rows.OnBarrageFrame(ServerFrame(Rocket("A", "1", "1500000000") + "cl2@=3/"));
  ASSERT_EQ(recorded.rows.size(), 1u);
  const rows::RocketRow& row = recorded.rows[0];
  EXPECT_EQ(row.giftId, "196");
  EXPECT_EQ(row.category, "3");
  EXPECT_EQ(row.bid, "1500000000_0421");
  EXPECT_EQ(row.es, "1");
  EXPECT_EQ(row.gs, "6");
  EXPECT_TRUE(row.timeOfItsOwn);
  EXPECT_EQ(row.receivedAt, clock.now);
}

// Each row is named so that later news of it (its box's moments) and other Kestrovas find it:
// by its bid, else by its body, the same on every link; the link and the judge's verdict ride
// along.
TEST_F(RowsTest, RowsAreNamedJudgedAndLearnTheirBoxsMoments) {
  RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&recorded}, [](rows::RocketRow& row) {
    row.alert = row.Cell(rows::Column::Giver) != "quiet";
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
  EXPECT_EQ(recorded.updates[0].Cell(rows::Column::Giver), "A");
  EXPECT_EQ(recorded.updates[0].boxOpens, 1500000183);
  EXPECT_EQ(rows::GrabEnds(recorded.updates[0]), 1500000303);
  // The end cell follows the box's close; every other cell stays as it was listed.
  rows::RowCells expected = recorded.rows[0].cells;
  expected[static_cast<std::size_t>(rows::Column::GrabEnds)] =
      text::FormatUnixSeconds(1500000303, text::ClockStyle::TwentyFourHour);
  EXPECT_EQ(recorded.updates[0].cells, expected);
  EXPECT_NE(expected, recorded.rows[0].cells);

  rows::RocketRow followed = recorded.rows[1];
  followed.id = "from-a-hub";
  rows.Deliver(followed);
  ASSERT_EQ(recorded.rows.size(), 3u);
  EXPECT_FALSE(recorded.rows[2].alert);
  rows.UpdateBoxTimes("from-a-hub", 5, 6);
  EXPECT_EQ(recorded.updates.size(), 2u);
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

  const auto first = nlohmann::json::parse(rows::RowJsonLine(recorded.rows[0]));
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
  const std::string tsv = rows::RowLogLine(recorded.rows[0]);
  EXPECT_EQ(tsv, "[有礼包]\t" + first["giver"].get<std::string>() + "\t" +
                     first["anchor"].get<std::string>() + "\t" + first["gift"].get<std::string>() +
                     "\t" + first["count"].get<std::string>() + "\t" +
                     first["giftTimeText"].get<std::string>() + "\t" +
                     first["grabEndsText"].get<std::string>() + "\t" +
                     first["room"].get<std::string>() + "\n");
  // One object per line, whatever the texts hold.
  const std::string json = rows::RowJsonLine(recorded.rows[0]);
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 1);

  const auto noTime = nlohmann::json::parse(rows::RowJsonLine(recorded.rows[1]));
  EXPECT_TRUE(noTime["giftTime"].is_null());
  EXPECT_TRUE(noTime["grabEnds"].is_null());
  EXPECT_EQ(noTime["giftTimeText"], "2023-11-15 06:13:25");  // shown all the same

  const auto badRoom = nlohmann::json::parse(rows::RowJsonLine(recorded.rows[2]));
  EXPECT_EQ(badRoom["room"], "evil/x");
  EXPECT_TRUE(badRoom["url"].is_null());
}

// A row's box tells its moments later: the JSON log says the row again, the same object with
// the moments filled, and a script pairs the two by id; the tab-separated log shows only the
// cells, which never change.
TEST(RowLog, JsonRowsSayAgainWhatTheBoxToldAndTabSeparatedOnesDoNot) {
  fakes::FakeClock clock(1700000005);
  for (const rows::RowLogFormat format : {rows::RowLogFormat::Json, rows::RowLogFormat::Tsv}) {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* stream = open_memstream(&buffer, &size);
    ASSERT_NE(stream, nullptr);
    {
      rows::RowLog log(stream, format);
      RocketRows rows(clock, text::ClockStyle::TwentyFourHour, {&log});
      rows.OnBarrageFrame(ServerFrame(Rocket("A", "5189167", "1700000000")));
      rows.UpdateBoxTimes("1700000000_0421", 1700000183, 1700000303);
    }
    std::fflush(stream);
    const std::string written(buffer, size);
    std::fclose(stream);
    std::free(buffer);
    if (format == rows::RowLogFormat::Tsv) {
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
    // The end as shown follows the box's close; the described end's number and everything
    // else stay as first said.
    EXPECT_EQ(later["grabEndsText"], "2023-11-15 06:18:23");
    EXPECT_EQ(later["grabEnds"], first["grabEnds"]);
    later["boxOpens"] = nullptr;
    later["boxCloses"] = nullptr;
    later["grabEndsText"] = first["grabEndsText"];
    EXPECT_EQ(later, first);
  }
}

}  // namespace
}  // namespace kestrova::rockets
