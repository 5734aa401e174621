// The statistics window over a week of generated history, offscreen: it shows at once and fills
// in when the reading comes, draws the kinds it counts, ranks the rooms, and leaves a picture of
// itself in the build folder for a person to look at.
#include "window/stats_window.h"

#include <gtest/gtest.h>

#include <QAreaSeries>
#include <QChart>
#include <QLineSeries>
#include <QLocale>
#include <QTest>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>

#include "fakes/fakes.h"
#include "history/history_fixture.h"
#include "history/history_store.h"

namespace kestrova::window {
namespace {

using history::testing::TempFolder;

constexpr std::int64_t kNowSeconds = 1'700'000'000;  // 2023-11-15 06:13:20 UTC+8
constexpr int kWaitMs = 15000;

struct Week {
  std::int64_t inWindow = 0;  // rows the chart counts: the last 7 × 24 hours
  std::map<std::string, std::int64_t> perRoom;
};

// Seven days and a bit of rockets: more in the evening than at night, five gift kinds of which
// rockets are the most common, a few rooms that get most of them.
Week WriteWeek(const std::string& file) {
  const std::string kinds[] = {"火箭", "超级火箭", "飞机", "宇宙飞船", "办卡"};
  // Worths in 鱼翅 as the carried gift table gives them; 办卡 has none.
  const std::optional<std::int64_t> worths[] = {500, 2000, 100, 5000, std::nullopt};
  const std::string rooms[] = {"5189167", "288016", "9999",  "71017", "606118",  "1126960",
                               "312212",  "4809",   "24422", "85963", "2947432", "74751"};
  const std::string givers[] = {"小猫😀", "隔壁老王", "夜猫子", "一只鱼", "土豪金", "路人甲"};
  // Each room's anchor.
  const std::string anchors[] = {"冯提莫", "女流66", "PDD",    "旭旭宝宝", "主播小美", "一条小团团",
                                 "陈一发", "大司马", "张大仙", "若风",     "小智",     "卢本伟"};
  std::mt19937 random(7);
  Week week;
  const std::int64_t firstHour = kNowSeconds / 3600 - 7 * 24 + 1;
  std::vector<history::WriteOp> ops;
  for (std::int64_t hour = firstHour - 6; hour <= kNowSeconds / 3600; ++hour) {
    const int listHour = static_cast<int>((hour + 8) % 24);
    const int mean = listHour >= 19 ? 14 : listHour >= 9 ? 6 : 2;
    const int count = std::poisson_distribution<int>(mean)(random);
    for (int n = 0; n < count; ++n) {
      const std::int64_t ms =
          hour * 3'600'000 + std::uniform_int_distribution<int>(0, 3'599'999)(random);
      if (ms > kNowSeconds * 1000) continue;
      history::StoredRow row;
      row.id = std::to_string(ms) + "_" + std::to_string(n);
      row.receivedMs = ms;
      row.giftSeconds = ms / 1000;
      const int kind =
          std::min(4, static_cast<int>(std::geometric_distribution<int>(0.45)(random)));
      row.gift = kinds[kind];
      row.value = worths[kind];
      const int room =
          std::min(11, static_cast<int>(std::geometric_distribution<int>(0.3)(random)));
      row.room = rooms[room];
      row.anchor = anchors[room];
      row.giver = givers[random() % 6];
      row.count = "1";
      row.giftBoxText = "[有礼包]";
      if (hour >= firstHour) {
        ++week.inWindow;
        ++week.perRoom[row.room];
      }
      ops.emplace_back(std::move(row));
    }
  }
  auto opened = history::HistoryStore::Open(file, history::Access::Write);
  EXPECT_FALSE(opened.error) << opened.error.detail;
  if (opened.store) {
    EXPECT_FALSE(opened.store->Write(ops));
  }
  return week;
}

TEST(StatsWindowTest, AWeekOfHistoryDrawnByHourAndKindWithTheTopTens) {
  TempFolder folder;
  const std::string file = folder.File("history.sqlite");
  const Week week = WriteWeek(file);
  ASSERT_GT(week.inWindow, 1000);
  fakes::FakeClock clock(kNowSeconds);

  StatsWindow window(file, clock);
  window.show();
  // Shown before anything is read: the reading comes on a later turn of the loop.
  EXPECT_TRUE(window.Reading());
  EXPECT_EQ(window.Summary().text(), QStringLiteral("正在读取…"));
  EXPECT_EQ(window.Rooms().rowCount(), 0);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.Reading(); }, kWaitMs));

  const QList<QAbstractSeries*> series = window.Chart().series();
  ASSERT_EQ(series.size(), StatsWindow::kKindsDrawn + 1);
  EXPECT_EQ(series[0]->name(), QStringLiteral("火箭"));
  EXPECT_EQ(series.back()->name(), QStringLiteral("其他"));
  // Each band is a step per hour, from the bands below it to its own top: two points an hour.
  double drawn = 0;
  for (QAbstractSeries* each : series) {
    const auto* band = qobject_cast<QAreaSeries*>(each);
    ASSERT_NE(band, nullptr);
    const QList<QPointF> top = band->upperSeries()->points();
    const QList<QPointF> bottom = band->lowerSeries()->points();
    ASSERT_EQ(top.size(), 2 * 7 * 24);
    ASSERT_EQ(bottom.size(), top.size());
    for (qsizetype i = 0; i < top.size(); i += 2) drawn += top[i].y() - bottom[i].y();
  }
  EXPECT_EQ(static_cast<std::int64_t>(drawn), week.inWindow);
  EXPECT_TRUE(window.Summary().text().contains(
      QLocale(QLocale::Chinese, QLocale::China).toString(static_cast<qlonglong>(week.inWindow))))
      << window.Summary().text().toStdString();

  ASSERT_EQ(window.Rooms().rowCount(), 10);
  EXPECT_EQ(window.Rooms().item(0, 0)->text(), QStringLiteral("5189167"));
  EXPECT_EQ(window.Rooms().item(0, 1)->text(), QString::number(week.perRoom.at("5189167")));
  ASSERT_EQ(window.Anchors().rowCount(), 10);
  EXPECT_EQ(window.Anchors().item(0, 0)->text(), QStringLiteral("冯提莫 (5189167)"));
  EXPECT_EQ(window.Givers().rowCount(), 6);

  // The chart lays itself out on the loop's next turns.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  const char* build = std::getenv("KESTROVA_BUILD_DIR");
  const QString shot =
      QString::fromLocal8Bit(build != nullptr ? build : ".") + QStringLiteral("/stats-window.png");
  EXPECT_TRUE(window.grab().save(shot)) << shot.toStdString();
}

TEST(StatsWindowTest, AnUnreadableHistoryIsSaidInTheWindow) {
  TempFolder folder;
  fakes::FakeClock clock(kNowSeconds);
  StatsWindow window(folder.File("missing.sqlite"), clock);
  window.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !window.Reading(); }, kWaitMs));
  EXPECT_TRUE(window.Summary().text().startsWith(QStringLiteral("无法读取历史记录")))
      << window.Summary().text().toStdString();
  EXPECT_EQ(window.Rooms().rowCount(), 0);
}

}  // namespace
}  // namespace kestrova::window
