// --box-times in the window, against the local barrage server's rooms (--box-rooms): each
// gift-box row learns its box's own moments from its room, and the rooms' own traffic, which
// carries a gift-box broadcast of its own, never becomes a row.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTest>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "local_servers.h"
#include "text/time_convert.h"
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
  ExpectRowsAreTheRocketsSent(window, sent, EndColumn::BoxClose);
  ASSERT_EQ(m_output.rows.size(), 3u);
  EXPECT_EQ(barrage.process.LinesStartingWith(QStringLiteral("room ")).size(), 3);

  for (int shown = 0; shown < window.RowCount(); ++shown) {
    const QStringList& rocket = sent[static_cast<int>(sent.size()) - 1 - shown];
    EXPECT_EQ(Utf8(window.CellText(shown, static_cast<int>(rows::Column::GrabEnds))),
              Utf8(text::FormatUnixSeconds(rocket[5].toLongLong() + kOpensAfter + 120,
                                           text::UserClockStyle())));
  }
  for (const rows::RocketRow& row : m_output.rows) {
    SCOPED_TRACE(row.id);
    const auto update =
        std::find_if(m_output.updates.begin(), m_output.updates.end(),
                     [&row](const rows::RocketRow& updated) { return updated.id == row.id; });
    ASSERT_NE(update, m_output.updates.end());
    ASSERT_TRUE(row.giftSeconds.has_value());
    EXPECT_EQ(rows::GrabOpens(*update), *row.giftSeconds + kOpensAfter);
    EXPECT_EQ(rows::GrabEnds(*update), *row.giftSeconds + kOpensAfter + 120);
    // The end cell now shows the box's close; the other cells stay as listed.
    EXPECT_EQ(
        update->Cell(rows::Column::GrabEnds),
        text::FormatUnixSeconds(*row.giftSeconds + kOpensAfter + 120, text::UserClockStyle()));
    EXPECT_EQ(update->Cell(rows::Column::Giver), row.Cell(rows::Column::Giver));
  }
  EXPECT_EQ(m_output.updates.size(), 3u);
}

// A server whose clock runs 30 s ahead of ours, as today's servers say it (pingreq's tick,
// loginres's now), and whose room tells a late joiner its box by tslist only: the row learns its
// box from the list, and the countdown and the end cell are the server's, within a second.
TEST_F(BoxTimesWindowTest, AServerClockAheadCorrectsTheCountdownAndTheEndCell) {
  constexpr qint64 kOpensAfter = 180;
  constexpr qint64 kAheadMs = 30000;
  BarrageServer barrage(
      {QStringLiteral("--rockets"), QStringLiteral("1"), QStringLiteral("--rocket-rate"),
       QStringLiteral("5"), QStringLiteral("--giftbox-share"), QStringLiteral("1"),
       QStringLiteral("--box-rooms"), QString::number(kOpensAfter), QStringLiteral("--tslist"),
       QStringLiteral("--clock-offset"), QStringLiteral("30"), QStringLiteral("--pingreq"),
       QStringLiteral("0.5"), QStringLiteral("--linger"), QStringLiteral("60")});
  ASSERT_FALSE(barrage.address.isEmpty());
  Options options = OptionsFor(QStringLiteral("127.0.0.1:9/config"), barrage.address);
  options.dialect = barrage::Dialect::Maintained;
  options.room = "9999";
  options.boxTimes = true;
  window::MainWindow& window = OpenWithOutput(options).Window();
  QTest::mouseClick(&window.Button(), Qt::LeftButton);

  ASSERT_TRUE(QTest::qWaitFor([&] { return !m_output.updates.empty(); }, kWaitMs));
  EXPECT_EQ(barrage.process.LinesStartingWith(QStringLiteral("tslist ")).size(), 1);
  EXPECT_TRUE(barrage.process.LinesStartingWith(QStringLiteral("box ")).isEmpty());
  ASSERT_TRUE(barrage.process.WaitForLine(QStringLiteral("pingreq ")));
  ASSERT_TRUE(QTest::qWaitFor([&] { return m_clock.OffsetMs() > kAheadMs - 1000; }, kWaitMs));
  EXPECT_LT(m_clock.OffsetMs(), kAheadMs + 1000);

  const rows::RocketRow& row = m_output.rows.at(0);
  ASSERT_TRUE(row.giftSeconds.has_value());
  const qint64 opens = *row.giftSeconds + kOpensAfter;
  EXPECT_EQ(rows::GrabOpens(m_output.updates[0]), opens);
  EXPECT_EQ(Utf8(window.CellText(0, static_cast<int>(rows::Column::GrabEnds))),
            Utf8(text::FormatUnixSeconds(opens + 120, text::UserClockStyle())));
  // The countdown against the server's clock, not the computer's 30 s behind it.
  const QString tip =
      window.Model()
          .data(window.Model().index(0, static_cast<int>(rows::Column::GrabEnds)), Qt::ToolTipRole)
          .toString();
  const qint64 serverNow = QDateTime::currentSecsSinceEpoch() + kAheadMs / 1000;
  const QString count =
      tip.section(QStringLiteral(" 秒后开抢"), 0, 0).section(QLatin1Char('\n'), -1);
  bool ok = false;
  const qint64 left = count.toLongLong(&ok);
  ASSERT_TRUE(ok) << tip.toStdString();
  EXPECT_LE(std::abs(left - (opens - serverNow)), 1) << tip.toStdString();
}

}  // namespace
}  // namespace kestrova::app
