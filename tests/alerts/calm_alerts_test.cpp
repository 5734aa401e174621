// A burst of rockets leaves a calm desk: few notifications on screen, each gone once its box
// is, and the auto-open pacing itself when asked to.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "alerts/alert_sinks.h"
#include "alerts/alert_sound.h"
#include "alerts/desk_notes.h"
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
    EXPECT_LE(board.Shown(), 3U);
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

TEST(NotificationBoardTest, EachGoesOnceItsBoxCanNoLongerBeGrabbedAndTheRestMoveUp) {
  NotificationBoard board;
  board.OnRow(Rocket("early", "1", kNow - 100), At(kNow));  // 20 s left
  board.OnRow(Rocket("late", "2", kNow), At(kNow));         // 120 s left
  board.OnRow(Rocket("summed early", "3", kNow - 60), At(kNow));
  board.OnRow(Rocket("summed late", "4", kNow), At(kNow));
  ASSERT_EQ(board.Shown(), 3U);

  EXPECT_TRUE(board.Sweep(At(kNow + 19)).empty());
  // The first box closes: three rows are left, so the summary becomes a row again in place.
  const std::vector<Post> swept = board.Sweep(At(kNow + 20));
  EXPECT_EQ(board.Shown(), 3U);
  for (const Post& post : swept) EXPECT_NE(post.what, Do::Show);
  for (const NotificationBoard::Notice& notice : board.Notices()) {
    EXPECT_NE(notice.kind, NotificationBoard::Kind::Summary);
  }
  EXPECT_EQ(board.Sweep(At(kNow + 60)).size(), 1U);  // "summed early" is closed
  EXPECT_EQ(board.Shown(), 2U);
  EXPECT_EQ(board.Sweep(At(kNow + 120)).size(), 2U);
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

// Under a burst the notifications that stand are about the most valuable boxes still open: two
// 宇宙飞船 that came after three 飞机 take the first places, and the summary names (and opens)
// the best of the rest. Never more than three stand.
TEST(NotificationBoardTest, TheMostValuableBoxesStandAndTheSummaryNamesTheBestOfTheRest) {
  NotificationBoard board;
  for (const char* id : {"plane 1", "plane 2", "plane 3"}) {
    board.OnRow(Rocket(id, id, kNow, 100), At(kNow));
  }
  board.OnRow(Rocket("unknown", "u", kNow, std::nullopt), At(kNow));
  board.OnRow(Rocket("ship a", "288016", kNow, 5000), At(kNow));
  const std::vector<Post> posts = board.OnRow(Rocket("ship b", "288017", kNow, 5000), At(kNow));
  EXPECT_EQ(board.Shown(), 3U);
  for (const Post& post : posts) EXPECT_EQ(post.what, Do::Replace);

  std::set<std::string> cards;
  const NotificationBoard::Notice* summary = nullptr;
  for (const NotificationBoard::Notice& notice : board.Notices()) {
    if (notice.kind == NotificationBoard::Kind::Summary) {
      summary = &notice;
    } else {
      cards.insert(notice.rows.front().row.id);
    }
  }
  EXPECT_EQ(cards, (std::set<std::string>{"ship a", "ship b"}));
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(summary->count, 4);
  EXPECT_EQ(summary->Best(At(kNow))->row.id, "plane 1");
  // Unknown worth comes last.
  EXPECT_EQ(summary->rows.back().row.id, "unknown");

  // The user closes the summary: its rows are not shown again, and the next rocket takes a
  // place of its own.
  board.OnClosed(summary->key);
  EXPECT_EQ(board.Shown(), 2U);
  const std::vector<Post> next = board.OnRow(Rocket("rocket", "9", kNow, 500), At(kNow));
  ASSERT_EQ(next.size(), 1U);
  EXPECT_EQ(next[0].what, Do::Show);
  EXPECT_EQ(board.Shown(), 3U);
}

// The auto-open and the sound over fakes, in the program's terms: both check boxes ticked, every
// row a gift box that alerts, the clock the test's.
class AlertSinksTest : public ::testing::Test {
 protected:
  AutoOpen MakeOpen(OpenPace pace, BoxTiming timing = {}, QuietClock quiet = {}) {
    return AutoOpen(
        opener, state,
        {.clock = clock,
         .timer = openTimer,
         .notes = [this](const std::string& topic, const AnsiText& text) { notes[topic] = text; },
         .quiet = std::move(quiet),
         .pace = pace,
         .timing = timing});
  }
  SoundAlert MakeSound(BoxTiming timing) {
    return SoundAlert(player, state,
                      SoundAlert::Parts{.clock = clock, .boxTimer = cueTimer, .timing = timing});
  }
  void At(std::int64_t offset) { clock.SetUnixSeconds(kNow + offset); }
  // The clock moves on to the open-timer's next moment, which then fires.
  void FireOpenTimer() {
    ASSERT_GT(openTimer.period, 0);
    clock.Advance(std::chrono::milliseconds(openTimer.period));
    openTimer.Fire();
  }
  AnsiText Note() const {
    const auto found = notes.find(AutoOpen::kNoteTopic);
    return found == notes.end() ? AnsiText() : found->second;
  }
  std::vector<AnsiText> Pages(std::initializer_list<const char*> rooms) const {
    std::vector<AnsiText> pages;
    for (const char* room : rooms) pages.push_back(AnsiText("https://www.douyu.com/") + room);
    return pages;
  }

  fakes::FakeClock clock{kNow};
  fakes::FakeTimer openTimer;
  fakes::FakeTimer cueTimer;
  fakes::FakeUrlOpener opener;
  fakes::FakeSoundPlayer player;
  ProgramState state = [] {
    ProgramState on;
    on.autoOpenFlag = 1;
    on.soundAlertFlag = 1;
    return on;
  }();
  std::map<std::string, AnsiText> notes;
};

// A 飞机 takes the free slot; the two 宇宙飞船 that follow within the 15 s wait, and each later
// slot goes to the most valuable box still open, not to the next to come. A room opens once per
// grab window, and a box that closes while it waits is given up and counted.
TEST_F(AlertSinksTest, PacedEachSlotGoesToTheMostValuableBoxStillOpen) {
  AutoOpen open = MakeOpen(OpenPace::Limited);
  open.OnRow(Rocket("plane", "1", kNow, 100));
  open.OnRow(Rocket("ship a", "2", kNow, 5000));
  At(2);
  open.OnRow(Rocket("rocket", "3", kNow + 2, 500));
  open.OnRow(Rocket("ship b", "4", kNow + 2, 5000));
  // Into room 1 again, whose page is open for a box that closes with this one's.
  open.OnRow(Rocket("plane again", "1", kNow, 100));
  EXPECT_EQ(opener.opened, Pages({"1"}));
  EXPECT_EQ(open.HeldBack(), 4);
  EXPECT_EQ(Note(), text::Utf8ToGbk("未自动打开 4 个（限流）"));

  // The next slot is 15 s after the first page; the timer wakes for it.
  EXPECT_EQ(openTimer.period, 13'000);
  FireOpenTimer();
  EXPECT_EQ(opener.opened, Pages({"1", "2"}));
  FireOpenTimer();
  EXPECT_EQ(opener.opened, Pages({"1", "2", "4"}));
  EXPECT_EQ(Note(), text::Utf8ToGbk("未自动打开 2 个（限流）"));
  FireOpenTimer();
  EXPECT_EQ(opener.opened, Pages({"1", "2", "4", "3"}));
  // Room 1's boxes close at 120 s: the second 飞机 is given up, and counted.
  FireOpenTimer();
  EXPECT_EQ(opener.opened.size(), 4U);
  EXPECT_EQ(open.Waiting(), 0U);
  EXPECT_EQ(open.HeldBack(), 1);
  EXPECT_EQ(Note(), text::Utf8ToGbk("未自动打开 1 个（限流）"));
  // The note goes a minute after the last page given up.
  FireOpenTimer();
  EXPECT_EQ(Note(), AnsiText());
  EXPECT_EQ(open.HeldBack(), 0);
  EXPECT_EQ(openTimer.period, 0);
}

// The described auto-open: every row's page at once, the same room again and again, and no timer
// at all. Rows the filters keep quiet, rows replayed and the quiet hours open nothing, paced or
// not, and hold nothing back: there was nothing to open.
TEST_F(AlertSinksTest, UnpacedEveryRowOpensAtOnceAndNoQuietOrReplayedRowDoes) {
  AutoOpen everyRow = MakeOpen(OpenPace::EveryRow);
  for (int i = 0; i < 3; ++i) everyRow.OnRow(Rocket("same", "1", kNow));
  EXPECT_EQ(opener.opened.size(), 3U);
  EXPECT_TRUE(openTimer.periodsSet.empty());
  EXPECT_TRUE(notes.empty());

  rows::RocketRow quietRow = Rocket("quiet", "2", kNow);
  quietRow.alert = false;
  rows::RocketRow replayed = Rocket("replayed", "3", kNow);
  replayed.replayed = true;
  AutoOpen paced = MakeOpen(OpenPace::Limited);
  AutoOpen atBox = MakeOpen(OpenPace::EveryRow, {.at = OpenAt::Box});
  AutoOpen asleep =
      MakeOpen(OpenPace::Limited, {}, QuietClock(clock, *QuietHours::Parse("00:00-24:00")));
  for (AutoOpen* open : {&everyRow, &paced, &atBox}) {
    open->OnRow(quietRow);
    open->OnRow(replayed);
  }
  asleep.OnRow(Rocket("night", "4", kNow));
  EXPECT_EQ(opener.opened.size(), 3U);
  EXPECT_EQ(paced.HeldBack() + atBox.HeldBack() + asleep.HeldBack(), 0);
  EXPECT_EQ(paced.Waiting() + atBox.Waiting() + asleep.Waiting(), 0U);
}

// --open-at box with the box's opening known: the page and the box cue come 10 s before it, by
// the clock, not on arrival; the arrival chime still plays at once.
TEST_F(AlertSinksTest, AtTheBoxThePageAndTheCueComeTenSecondsBeforeItOpens) {
  const BoxTiming atBox{.at = OpenAt::Box, .lead = std::chrono::seconds(10)};
  AutoOpen open = MakeOpen(OpenPace::EveryRow, atBox);
  SoundAlert sound = MakeSound(atBox);
  rows::RocketRow row = Rocket("ship", "288016", kNow, 5000);
  row.boxOpens = kNow + 180;
  row.boxCloses = kNow + 300;
  open.OnRow(row);
  sound.OnRow(row);
  EXPECT_TRUE(opener.opened.empty());
  ASSERT_EQ(player.played.size(), 1U);
  EXPECT_EQ(player.played[0].data(), AlertSound().data());
  EXPECT_EQ(openTimer.period, 170'000);
  EXPECT_EQ(cueTimer.period, 170'000);

  At(169);
  openTimer.Fire();
  EXPECT_TRUE(opener.opened.empty());
  At(170);
  openTimer.Fire();
  cueTimer.Fire();
  EXPECT_EQ(opener.opened, Pages({"288016"}));
  ASSERT_EQ(player.played.size(), 2U);
  EXPECT_EQ(player.played[1].data(), BoxOpensSound().data());
  EXPECT_NE(BoxOpensSound().data(), AlertSound().data());
  EXPECT_EQ(openTimer.period, 0);
  EXPECT_EQ(cueTimer.period, 0);
}

// A row whose opening is not known acts on arrival, as described; where openings follow the rows
// it first waits up to 30 s for its own, and one that comes in time moves the page to the box.
TEST_F(AlertSinksTest, AtTheBoxAnUnknownOpeningActsOnArrivalOrWaitsForItsMoments) {
  AutoOpen alone = MakeOpen(OpenPace::EveryRow, {.at = OpenAt::Box});
  alone.OnRow(Rocket("unknown", "1", kNow));
  EXPECT_EQ(opener.opened, Pages({"1"}));

  AutoOpen following = MakeOpen(OpenPace::EveryRow, {.at = OpenAt::Box, .momentsFollow = true});
  following.OnRow(Rocket("told later", "2", kNow));
  following.OnRow(Rocket("never told", "3", kNow));
  EXPECT_EQ(opener.opened.size(), 1U);
  EXPECT_EQ(openTimer.period, 30'000);
  At(5);
  rows::RocketRow told = Rocket("told later", "2", kNow);
  told.boxOpens = kNow + 180;
  told.boxCloses = kNow + 300;
  following.OnRowUpdated(told);
  FireOpenTimer();  // the 30 s are over for the one never told
  EXPECT_EQ(opener.opened, Pages({"1", "3"}));
  FireOpenTimer();
  EXPECT_EQ(clock.now, NotificationBoard::TimePoint(std::chrono::seconds(kNow + 170)));
  EXPECT_EQ(opener.opened, Pages({"1", "3", "2"}));
}

// What a box's moment does is judged then: a box ticked off meanwhile, or quiet hours begun,
// open nothing and play nothing; a box already open by the time its opening is known gets no
// cue; and replayed rows never get one.
TEST_F(AlertSinksTest, AtTheBoxTheFlagsAreReadAgainAndLateOrReplayedBoxesGetNoCue) {
  const BoxTiming atBox{.at = OpenAt::Box};
  AutoOpen open = MakeOpen(OpenPace::EveryRow, atBox);
  SoundAlert sound = MakeSound(atBox);
  rows::RocketRow row = Rocket("ship", "5", kNow, 5000);
  row.boxOpens = kNow + 60;
  row.boxCloses = kNow + 180;
  open.OnRow(row);
  sound.OnRow(row);
  ASSERT_EQ(player.played.size(), 1U);  // the chime on arrival
  player.played.clear();
  state.autoOpenFlag = 0;
  state.soundAlertFlag = 0;
  At(50);
  openTimer.Fire();
  cueTimer.Fire();
  EXPECT_TRUE(opener.opened.empty());
  EXPECT_TRUE(player.played.empty());
  EXPECT_EQ(open.Waiting(), 0U);
  EXPECT_EQ(sound.WaitingCues(), 0U);

  state.soundAlertFlag = 1;
  rows::RocketRow late = row;
  late.id = "late";
  late.boxOpens = kNow + 40;
  sound.OnRowUpdated(late);
  rows::RocketRow replayed = row;
  replayed.id = "replayed";
  replayed.boxOpens = kNow + 100;
  replayed.replayed = true;
  sound.OnRow(replayed);
  sound.OnRowUpdated(replayed);
  EXPECT_TRUE(player.played.empty());
  EXPECT_EQ(sound.WaitingCues(), 0U);
}

// The desk names the next box to open among the rows that alert live, counts it down by the
// clock, moves on once it has opened and says nothing once none waits.
TEST(DeskNotesTest, NamesTheNextBoxToOpenAndCountsItDown) {
  fakes::FakeClock clock{kNow};
  fakes::FakeTimer timer;
  std::map<std::string, AnsiText> notes;
  DeskNotes desk(
      {.clock = clock,
       .timer = timer,
       .notes = [&notes](const std::string& topic, const AnsiText& text) { notes[topic] = text; }});
  const auto box = [](const std::string& id, const char* gift, const char* count,
                      const std::string& room, std::int64_t opens) {
    rows::RocketRow row = Rocket(id, room, kNow);
    row.cells[static_cast<std::size_t>(rows::Column::Gift)] = text::Utf8ToGbk(gift);
    row.cells[static_cast<std::size_t>(rows::Column::Count)] = count;
    row.boxOpens = opens;
    row.boxCloses = opens + 120;
    return row;
  };
  rows::RocketRow quiet = box("quiet", "超级火箭", "1", "1", kNow + 5);
  quiet.alert = false;
  rows::RocketRow replayed = box("replayed", "超级火箭", "1", "2", kNow + 5);
  replayed.replayed = true;
  desk.OnRow(quiet);
  desk.OnRow(replayed);
  desk.OnRow(Rocket("untold", "3", kNow));
  EXPECT_EQ(notes[DeskNotes::kNextTopic], AnsiText());
  EXPECT_EQ(timer.period, 0);

  desk.OnRow(box("later", "火箭", "1", "4", kNow + 60));
  desk.OnRowUpdated(box("ship", "宇宙飞船", "2", "288016", kNow + 23));
  EXPECT_EQ(text::GbkToUtf8(notes[DeskNotes::kNextTopic]),
            "下一个：宇宙飞船 ×2 · 房间 288016 · 23 秒后开抢");
  EXPECT_EQ(timer.period, 1000);
  clock.Advance(std::chrono::seconds(3));
  timer.Fire();
  EXPECT_EQ(text::GbkToUtf8(notes[DeskNotes::kNextTopic]),
            "下一个：宇宙飞船 ×2 · 房间 288016 · 20 秒后开抢");
  clock.Advance(std::chrono::seconds(20));
  timer.Fire();
  EXPECT_EQ(text::GbkToUtf8(notes[DeskNotes::kNextTopic]),
            "下一个：火箭 ×1 · 房间 4 · 37 秒后开抢");
  clock.Advance(std::chrono::seconds(37));
  timer.Fire();
  EXPECT_EQ(notes[DeskNotes::kNextTopic], AnsiText());
  EXPECT_EQ(timer.period, 0);
}

TEST(DeskNotesTest, TheFiltersAndQuietHoursAreSaidInAFewWords) {
  const auto at = [](int hour, int minute) {
    std::tm local{};
    local.tm_year = 123;
    local.tm_mon = 10;
    local.tm_mday = 15;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
  };
  const QuietHours night = *QuietHours::Parse("23:00-08:00");
  EXPECT_EQ(DescribeFilters({}, {}, at(12, 0)), AnsiText());
  EXPECT_EQ(text::GbkToUtf8(DescribeFilters({.minValue = 2000}, night, at(1, 30))),
            "只提醒 ≥2000 鱼翅 · 免打扰至 08:00");
  EXPECT_EQ(text::GbkToUtf8(DescribeFilters({.gifts = {"飞机", "宇宙飞船"}, .ignoredRooms = {"7"}},
                                            night, at(12, 0))),
            "只提醒 飞机、宇宙飞船 · 不提醒房间 7 · 免打扰 23:00-08:00");
}

TEST(PageLimiterTest, AClockSetBackDoesNotHoldPagesForever) {
  PageLimiter limiter;
  EXPECT_TRUE(limiter.Allow(Rocket("a", "1", kNow), At(kNow)));
  EXPECT_FALSE(limiter.Allow(Rocket("b", "2", kNow + 5), At(kNow + 5)));
  // An hour back: the earlier page lies ahead of the clock and is forgotten.
  EXPECT_TRUE(limiter.Allow(Rocket("a", "1", kNow - 3600), At(kNow - 3600)));
}

}  // namespace
}  // namespace kestrova::alerts
