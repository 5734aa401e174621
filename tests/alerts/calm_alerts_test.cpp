// A burst of rockets leaves a calm desk: few notifications on screen, each gone once its box
// is, and the auto-open pacing itself when asked to.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "alerts/alert_sinks.h"
#include "alerts/notification_board.h"
#include "fakes/fakes.h"
#include "text/code_page.h"

namespace kestrova::alerts {
namespace {

constexpr std::int64_t kNow = 1700000000;
using Post = NotificationBoard::Post;
using Do = NotificationBoard::Post::Do;

NotificationBoard::TimePoint At(std::int64_t seconds) {
  return NotificationBoard::TimePoint(std::chrono::seconds(seconds));
}

rows::RocketRow Rocket(const std::string& id, const std::string& room, std::int64_t giftSeconds,
                       std::optional<std::int64_t> value = 500) {
  rows::RocketRow row;
  row.cells[static_cast<std::size_t>(rows::Column::Room)] = room;
  row.id = id;
  row.giftSeconds = giftSeconds;
  row.value = value;
  return row;
}

TEST(NotificationBoardTest, ABurstStandsAsThreeTheLastOfThemASummary) {
  NotificationBoard board;
  std::vector<Post> posts;
  for (int i = 1; i <= 20; ++i) {
    const std::vector<Post> more =
        board.OnRow(Rocket("r" + std::to_string(i), std::to_string(i), kNow), At(kNow));
    ASSERT_EQ(more.size(), 1U) << i;
    posts.push_back(more[0]);
    EXPECT_LE(board.Shown(), NotificationBoard::kMostShown);
  }
  EXPECT_EQ(posts[0], (Post{Do::Show, 1}));
  EXPECT_EQ(posts[1], (Post{Do::Show, 2}));
  EXPECT_EQ(posts[2], (Post{Do::Show, 3}));
  // From the fourth on, the newest notification becomes the summary and is updated in place.
  for (std::size_t i = 3; i < posts.size(); ++i) EXPECT_EQ(posts[i], (Post{Do::Replace, 3}));
  const NotificationBoard::Notice* summary = board.Find(3);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->kind, NotificationBoard::Kind::Summary);
  EXPECT_EQ(summary->count, 18);
  EXPECT_EQ(summary->rows.back().row.id, "r20");
}

TEST(NotificationBoardTest, EachIsWithdrawnOnceItsBoxesCanNoLongerBeGrabbed) {
  NotificationBoard board;
  board.OnRow(Rocket("early", "1", kNow - 100), At(kNow));  // 20 s left
  board.OnRow(Rocket("late", "2", kNow), At(kNow));         // 120 s left
  board.OnRow(Rocket("summed early", "3", kNow - 60), At(kNow));
  board.OnRow(Rocket("summed late", "4", kNow), At(kNow));
  ASSERT_EQ(board.Shown(), 3U);

  EXPECT_TRUE(board.Sweep(At(kNow + 19)).empty());
  EXPECT_EQ(board.Sweep(At(kNow + 20)), (std::vector<Post>{{Do::Close, 1}}));
  // A place is free again, but the next rocket still joins the summary that stands.
  EXPECT_EQ(board.OnRow(Rocket("next", "5", kNow + 20), At(kNow + 20)),
            (std::vector<Post>{{Do::Replace, 3}}));
  // The summary stays while any of its boxes is open, and holds only those.
  EXPECT_TRUE(board.Sweep(At(kNow + 60)).empty());
  ASSERT_NE(board.Find(3), nullptr);
  EXPECT_EQ(board.Find(3)->rows.size(), 2U);
  EXPECT_EQ(board.Sweep(At(kNow + 120)), (std::vector<Post>{{Do::Close, 2}}));
  EXPECT_EQ(board.Find(3)->rows.size(), 1U);
  EXPECT_EQ(board.Sweep(At(kNow + 140)), (std::vector<Post>{{Do::Close, 3}}));
  EXPECT_EQ(board.Shown(), 0U);

  // A box that told its own moments keeps its notification until it closes.
  board.OnRow(Rocket("told", "6", kNow + 150), At(kNow + 150));
  rows::RocketRow told = Rocket("told", "6", kNow + 150);
  told.boxOpens = kNow + 330;
  told.boxCloses = kNow + 450;
  board.OnRowUpdated(told, At(kNow + 160));
  EXPECT_TRUE(board.Sweep(At(kNow + 449)).empty());
  EXPECT_EQ(board.Sweep(At(kNow + 450)).size(), 1U);
}

TEST(NotificationBoardTest, TheSummaryNamesItsBestOpenBoxAndAClosedOneFreesAPlace) {
  NotificationBoard board;
  board.OnRow(Rocket("a", "1", kNow), At(kNow));
  board.OnRow(Rocket("b", "2", kNow), At(kNow));
  board.OnRow(Rocket("c", "3", kNow, 100), At(kNow));
  board.OnRow(Rocket("super", "4", kNow - 110, 2000), At(kNow));  // closes first
  board.OnRow(Rocket("unknown", "5", kNow, std::nullopt), At(kNow));
  board.OnRow(Rocket("rocket", "6", kNow, 500), At(kNow));
  board.OnRow(Rocket("newer rocket", "7", kNow, 500), At(kNow));
  const NotificationBoard::Notice* summary = board.Find(3);
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->Best(At(kNow))->id, "super");
  // Once it has closed, the newest of the best still open; unknown worth comes last.
  EXPECT_EQ(summary->Best(At(kNow + 10))->id, "newer rocket");

  // The user closes one: the next rocket still goes to the summary, never a fourth.
  board.OnClosed(1);
  EXPECT_EQ(board.OnRow(Rocket("d", "8", kNow), At(kNow)), (std::vector<Post>{{Do::Replace, 3}}));
  board.OnClosed(3);
  EXPECT_EQ(board.OnRow(Rocket("e", "9", kNow), At(kNow)), (std::vector<Post>{{Do::Show, 4}}));
  EXPECT_EQ(board.Shown(), 2U);
}

// The auto-open over fakes, in the program's terms: AutoOpenFlag on, every row a gift box.
class AutoOpenTest : public ::testing::Test {
 protected:
  AutoOpen Make(OpenPace pace, QuietClock quiet = {}) {
    return AutoOpen(
        opener, state,
        {.clock = clock,
         .quietMinute = quietMinute,
         .notes = [this](const std::string& topic, const AnsiText& text) { notes[topic] = text; },
         .quiet = std::move(quiet),
         .pace = pace});
  }
  void At(std::int64_t offset) { clock.SetUnixSeconds(kNow + offset); }
  AnsiText Note() const {
    const auto found = notes.find(AutoOpen::kNoteTopic);
    return found == notes.end() ? AnsiText() : found->second;
  }

  fakes::FakeClock clock{kNow};
  fakes::FakeTimer quietMinute;
  fakes::FakeUrlOpener opener;
  ProgramState state = [] {
    ProgramState on;
    on.autoOpenFlag = 1;
    return on;
  }();
  std::map<std::string, AnsiText> notes;
};

TEST_F(AutoOpenTest, PacedOnePageEveryFifteenSecondsAndARoomOncePerGrabWindow) {
  AutoOpen open = Make(OpenPace::Limited);
  struct Step {
    std::int64_t at;
    const char* room;
    bool opened;
  };
  const Step steps[] = {
      {0, "1", true},    // the first page at once
      {1, "2", false},   // within 15 s of it
      {14, "3", false},  // still within
      {15, "1", false},  // 15 s on, but room 1's box is still open
      {15, "3", true},   //
      {40, "4", true},   //
      {120, "1", true},  // room 1's window is over
  };
  std::vector<AnsiText> expected;
  for (const Step& s : steps) {
    SCOPED_TRACE(std::to_string(s.at) + " " + s.room);
    At(s.at);
    open.OnRow(Rocket(s.room, s.room, kNow + s.at));
    if (s.opened) expected.push_back(AnsiText("https://www.douyu.com/") + s.room);
    EXPECT_EQ(opener.opened, expected);
  }
  EXPECT_EQ(open.HeldBack(), 3);
  EXPECT_EQ(Note(), text::Utf8ToGbk("未自动打开 3 个（限流）"));
  // The note goes a minute after the last row held back.
  EXPECT_EQ(quietMinute.period, AutoOpen::kQuietMinuteMs);
  EXPECT_TRUE(quietMinute.Fire());
  EXPECT_EQ(Note(), AnsiText());
  EXPECT_EQ(open.HeldBack(), 0);
  EXPECT_EQ(quietMinute.period, 0);
}

TEST_F(AutoOpenTest, UnpacedEveryRowOpensAndNeitherQuietRowsNorQuietHoursDo) {
  AutoOpen everyRow = Make(OpenPace::EveryRow);
  for (int i = 0; i < 3; ++i) everyRow.OnRow(Rocket("same", "1", kNow));
  EXPECT_EQ(opener.opened.size(), 3U);
  EXPECT_TRUE(notes.empty());

  rows::RocketRow quietRow = Rocket("quiet", "2", kNow);
  quietRow.alert = false;
  everyRow.OnRow(quietRow);
  AutoOpen paced = Make(OpenPace::Limited);
  paced.OnRow(quietRow);
  EXPECT_EQ(opener.opened.size(), 3U);

  AutoOpen asleep = Make(OpenPace::Limited, QuietClock(clock, *QuietHours::Parse("00:00-24:00")));
  asleep.OnRow(Rocket("night", "3", kNow));
  EXPECT_EQ(opener.opened.size(), 3U);
  // Quiet rows and quiet hours hold nothing back: there was nothing to open.
  EXPECT_EQ(paced.HeldBack() + asleep.HeldBack(), 0);
}

TEST(PageLimiterTest, AClockSetBackDoesNotHoldPagesForever) {
  PageLimiter limiter;
  EXPECT_TRUE(limiter.Allow(Rocket("a", "1", kNow), At(kNow)));
  // An hour back: the earlier page lies ahead of the clock and is forgotten.
  EXPECT_TRUE(limiter.Allow(Rocket("a", "1", kNow - 3600), At(kNow - 3600)));
}

}  // namespace
}  // namespace kestrova::alerts
