// --box-times in the window, against the local barrage server's rooms (--box-rooms): each
// gift-box row learns its box's own moments from its room, and the rooms' own traffic, which
// carries a gift-box broadcast of its own, never becomes a row.
#include <gtest/gtest.h>

#include <QTest>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "local_servers.h"
#include "window_fixture.h"

namespace kestrova::app {
namespace {

// What the outputs after the window's own hear.
struct RecordingOutput final : rows::RowSink {
  std::vector<rows::RocketRow> rows;
  std::vector<rows::RocketRow> updates;
  void OnRow(const rows::RocketRow& row) override { rows.push_back(row); }
  void OnRowUpdated(const rows::RocketRow& row) override { updates.push_back(row); }
};

class BoxTimesWindowTest : public WindowTest {
 protected:
  Session& OpenWithOutput(const Options& options) {
    SessionPlatform platform{.urlOpener = m_opener,
                             .soundPlayer = m_sound,
                             .clock = m_clock,
                             .attachSkin = {},
                             .detachSkin = {},
                             .outputs = {&m_output},
                             .trace = {},
                             .timings = m_timings};
    m_session = std::make_unique<Session>(options, m_state, std::move(platform));
    m_session->RunCreatedHandler();
    return Show();
  }

  RecordingOutput m_output;
};

TEST_F(BoxTimesWindowTest, EachRowLearnsItsBoxsMomentsFromItsRoomAndNothingElseIsListed) {
  // Boxes that open 30 s after their gifts: not the described 0 s, nor closing at +120 s.
  constexpr qint64 kOpensAfter = 30;
  BarrageServer barrage(
      {QStringLiteral("--rockets"), QStringLiteral("3"), QStringLiteral("--rocket-rate"),
       QStringLiteral("6"), QStringLiteral("--giftbox-share"), QStringLiteral("1"),
       QStringLiteral("--box-rooms"), QString::number(kOpensAfter), QStringLiteral("--delivery"),
       QStringLiteral("split"), QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(barrage.address.isEmpty());
  Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"), barrage.address);
  options.room = "9999";
  options.boxTimes = true;
  window::MainWindow& window = OpenWithOutput(options).Window();
  QTest::mouseClick(&window.Button(), Qt::LeftButton);

  ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("done rockets"), kWaitMs));
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_output.updates.size() >= 3; }, kWaitMs))
      << m_output.updates.size();
  const QList<QStringList> sent = barrage.RocketsSent();
  ASSERT_EQ(sent.size(), 3);
  // Every room link heard a gift-box broadcast of elsewhere: none of them is a row.
  ExpectRowsAreTheRocketsSent(window, sent);
  ASSERT_EQ(m_output.rows.size(), 3u);
  EXPECT_EQ(barrage.process.LinesStartingWith(QStringLiteral("room ")).size(), 3);

  for (const rows::RocketRow& row : m_output.rows) {
    SCOPED_TRACE(row.id);
    const auto update =
        std::find_if(m_output.updates.begin(), m_output.updates.end(),
                     [&row](const rows::RocketRow& updated) { return updated.id == row.id; });
    ASSERT_NE(update, m_output.updates.end());
    ASSERT_TRUE(row.giftSeconds.has_value());
    EXPECT_EQ(rows::GrabOpens(*update), *row.giftSeconds + kOpensAfter);
    EXPECT_EQ(rows::GrabEnds(*update), *row.giftSeconds + kOpensAfter + 120);
    // The list's cells stay as listed.
    EXPECT_EQ(update->cells, row.cells);
  }
  EXPECT_EQ(m_output.updates.size(), 3u);
}

}  // namespace
}  // namespace kestrova::app
