// The grab window as the user sees it in the list: the end cell bold and amber before the box
// opens and bold and red while it can be grabbed, the whole row grey once it cannot, the seconds
// to go after the whole text in every cell's tooltip, the box's own moments once it tells them,
// muted rows that never alert, a tick that touches only the open rows, and an end time that is
// never cut off by the scroll bar. The texts themselves never change. A fake clock stands in for
// time throughout.
#include "window/list_rows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QHeaderView>
#include <QImage>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStyle>
#include <QTest>
#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "adapters/qt_skin_engine.h"
#include "adapters/qt_text.h"
#include "fakes/fakes.h"
#include "skin/carried_skin.h"
#include "skin/skin_theme.h"
#include "window/main_window.h"

namespace kestrova::window {
namespace {

using rows::Column;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr int kEndColumn = static_cast<int>(Column::GrabEnds);
const QString kWidestEndText = QStringLiteral("2026-12-12 20:44:00");

// A gift-box row as the core hands it to its sinks.
rows::RocketRow RowOf(std::optional<std::int64_t> giftSeconds, const char* giver = "giver",
                      const char* id = "") {
  rows::RocketRow row;
  row.cells = {adapters::ToAnsi(QStringLiteral("[有礼包]")),
               giver,
               "anchor",
               "gift",
               "1",
               "2026-12-12 20:42:00",
               "2026-12-12 20:44:00",
               "123456"};
  row.giftSeconds = giftSeconds;
  row.id = id;
  return row;
}

// A cell's tooltip: its whole text, then what its box says, if anything.
QString TipOf(const rows::RocketRow& row, int column, const QString& box) {
  QStringList lines{adapters::FromAnsi(row.cells[static_cast<std::size_t>(column)])};
  if (!box.isEmpty()) lines << box;
  return lines.join(QLatin1Char('\n'));
}

// The window with the list's row sink.
class GrabWindowTest : public ::testing::Test {
 protected:
  // As the rows do it, and the end of the turn after it.
  void Deliver(const rows::RocketRow& row) {
    m_listOutput.OnRow(row);
    m_window.Model().ShowPendingRows();
  }
  QVariant Data(int row, int column, int role) {
    return m_window.Model().data(m_window.Model().index(row, column), role);
  }
  bool EndCellBold(int row) {
    return qvariant_cast<QFont>(Data(row, kEndColumn, Qt::FontRole)).bold();
  }

  fakes::FakeClock m_clock{kNow};
  window::MainWindow m_window;
  window::ListRows m_listOutput{m_window, m_clock};
};

TEST_F(GrabWindowTest, OpenUntilTheExactSecondOfTheEndThenGrey) {
  // The gift was 33 s ago: the window ends 87 s from now.
  const rows::RocketRow delivered = RowOf(kNow - 33);
  Deliver(delivered);
  const std::int64_t end = kNow + 87;
  ASSERT_EQ(m_window.Model().GrabEnd(0), end);
  // The look changes only when the box closes: the timer waits for that, not a beat a second.
  EXPECT_TRUE(m_window.Model().Ticking());
  EXPECT_EQ(m_window.Model().NextBeatMs(), 87'000);

  struct Moment {
    std::int64_t seconds;
    int milliseconds;
    const char16_t* tooltip;
    bool open;
  };
  for (const Moment& moment : {
           Moment{kNow, 0, u"还可抢 87 秒", true},
           Moment{kNow, 400, u"还可抢 87 秒", true},  // 86.6 s left: rounded up
           Moment{end - 1, 0, u"还可抢 1 秒", true},
           Moment{end - 1, 999, u"还可抢 1 秒", true},  // never "0 s" while open
           Moment{end, 0, u"已结束", false},            // closed at the exact second
           Moment{end + 3600, 0, u"已结束", false},
       }) {
    m_clock.now = std::chrono::system_clock::time_point(
        std::chrono::seconds(moment.seconds) + std::chrono::milliseconds(moment.milliseconds));
    const std::string at =
        std::to_string(moment.seconds - kNow) + "s+" + std::to_string(moment.milliseconds) + "ms";
    for (int column = 0; column < rows::kColumnCount; ++column) {
      EXPECT_EQ(Data(0, column, Qt::ToolTipRole).toString(),
                TipOf(delivered, column, QString::fromUtf16(moment.tooltip)))
          << at << " column " << column;
      const QVariant colour = Data(0, column, Qt::ForegroundRole);
      if (!moment.open) {
        EXPECT_EQ(qvariant_cast<QColor>(colour), window::RocketListModel::ClosedRowColour())
            << at << " column " << column;
      } else if (column == kEndColumn) {
        EXPECT_EQ(qvariant_cast<QColor>(colour), window::RocketListModel::OpenEndColour()) << at;
      } else {
        EXPECT_FALSE(colour.isValid()) << at << " column " << column;
      }
    }
    EXPECT_EQ(EndCellBold(0), moment.open) << at;
    EXPECT_FALSE(
        qvariant_cast<QFont>(Data(0, static_cast<int>(Column::GiftTime), Qt::FontRole)).bold())
        << at;
  }
  // The tick that sees the end repaints the row one last time and stops the timer.
  m_window.Model().Tick();
  EXPECT_EQ(m_window.Model().OpenRowCount(), 0);
  EXPECT_FALSE(m_window.Model().Ticking());

  // The look never touches the texts.
  const rows::RocketRow expected = RowOf(kNow - 33);
  for (int column = 0; column < rows::kColumnCount; ++column) {
    EXPECT_EQ(m_window.CellText(0, column), expected.cells[static_cast<std::size_t>(column)]);
  }
}

TEST_F(GrabWindowTest, RowsWithoutAMomentOrAlreadyClosedNeverStartTheTimer) {
  const rows::RocketRow timeless = RowOf(std::nullopt);
  Deliver(timeless);
  for (int column = 0; column < rows::kColumnCount; ++column) {
    EXPECT_FALSE(Data(0, column, Qt::ForegroundRole).isValid()) << column;
    EXPECT_EQ(Data(0, column, Qt::ToolTipRole).toString(), TipOf(timeless, column, {})) << column;
  }
  EXPECT_FALSE(EndCellBold(0));
  EXPECT_FALSE(m_window.Model().Ticking());

  // A broadcast that arrives after its box has gone is grey at once.
  const rows::RocketRow late = RowOf(kNow - rows::kGrabWindowSeconds);
  Deliver(late);
  EXPECT_EQ(Data(0, 1, Qt::ToolTipRole).toString(), TipOf(late, 1, QStringLiteral("已结束")));
  EXPECT_EQ(qvariant_cast<QColor>(Data(0, 0, Qt::ForegroundRole)),
            window::RocketListModel::ClosedRowColour());
  EXPECT_FALSE(m_window.Model().Ticking());
  EXPECT_EQ(m_window.Model().OpenRowCount(), 0);
  // The row below, without a moment, still looks as it did.
  EXPECT_FALSE(Data(1, 0, Qt::ForegroundRole).isValid());
}

// The rows a tick repaints, each as often as a dataChanged covered it (whole rows, adjacent
// rows in one signal).
std::multiset<int> RowsTouchedBy(window::RocketListModel& model) {
  QSignalSpy spy(&model, &QAbstractItemModel::dataChanged);
  model.Tick();
  std::multiset<int> rows;
  for (const QList<QVariant>& signal : spy) {
    const auto topLeft = qvariant_cast<QModelIndex>(signal.at(0));
    const auto bottomRight = qvariant_cast<QModelIndex>(signal.at(1));
    EXPECT_EQ(topLeft.column(), 0);
    EXPECT_EQ(bottomRight.column(), rows::kColumnCount - 1);
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row) rows.insert(row);
  }
  return rows;
}

TEST_F(GrabWindowTest, TheTickTouchesOnlyTheOpenRowsAndFollowsThemDown) {
  window::RocketListModel& model = m_window.Model();
  // A long list of rows long closed, then three open ones ending 10, 60 and 110 s from now.
  for (int i = 0; i < 500; ++i) Deliver(RowOf(kNow - 3600 - i));
  Deliver(RowOf(kNow - 110));
  Deliver(RowOf(kNow - 60));
  Deliver(RowOf(kNow - 10));
  EXPECT_EQ(RowsTouchedBy(model), (std::multiset<int>{0, 1, 2}));

  // Inserts above and between the open rows, through the Window port, push them down; an
  // insert below them does not.
  m_window.InsertRow(0);
  m_window.InsertRow(2);
  m_window.InsertRow(100);
  EXPECT_EQ(RowsTouchedBy(model), (std::multiset<int>{1, 3, 4}));
  EXPECT_EQ(model.GrabEnd(1), kNow + 110);
  EXPECT_EQ(model.GrabEnd(3), kNow + 60);
  EXPECT_EQ(model.GrabEnd(4), kNow + 10);

  // The oldest open row closes: this tick repaints it grey once, the next one leaves it alone.
  m_clock.SetUnixSeconds(kNow + 10);
  EXPECT_EQ(RowsTouchedBy(model), (std::multiset<int>{1, 3, 4}));
  EXPECT_EQ(RowsTouchedBy(model), (std::multiset<int>{1, 3}));
  EXPECT_TRUE(model.Ticking());
  m_clock.SetUnixSeconds(kNow + 110);
  EXPECT_EQ(RowsTouchedBy(model), (std::multiset<int>{1, 3}));
  EXPECT_FALSE(model.Ticking());
  EXPECT_TRUE(RowsTouchedBy(model).empty());

  // A new open row starts the timer again.
  Deliver(RowOf(kNow + 110));
  EXPECT_TRUE(model.Ticking());
}

// The box's own moments arrive later, by id, for a row that may have moved down since: before
// the box opens the end cell is bold amber and the tooltip counts to the opening, then the box's
// own end counts, whatever the described +120 s said. The end cell's text stays the described one.
TEST_F(GrabWindowTest, TheBoxsOwnMomentsComeLaterForTheRowWithThatId) {
  window::RocketListModel& model = m_window.Model();
  rows::RocketRow row = RowOf(kNow - 10, "giver", "bid-7");
  Deliver(row);
  Deliver(RowOf(kNow - 5, "other", "bid-8"));
  ASSERT_EQ(model.GrabEnd(1), kNow + 110);

  row.boxOpens = kNow + 23;
  row.boxCloses = kNow + 200;
  m_listOutput.OnRowUpdated(row);
  EXPECT_EQ(model.GrabEnd(1), kNow + 200);
  EXPECT_EQ(model.GrabEnd(0), kNow + 115);  // the other row is as it was
  EXPECT_EQ(model.NextBeatMs(), 23'000);    // the box opens
  struct Moment {
    std::int64_t seconds;
    const char16_t* box;
    std::optional<QColor> endColour;  // nothing: grey row
  };
  for (const Moment& moment : {
           Moment{kNow, u"23 秒后开抢", window::RocketListModel::WaitingEndColour()},
           Moment{kNow + 22, u"1 秒后开抢", window::RocketListModel::WaitingEndColour()},
           Moment{kNow + 23, u"还可抢 177 秒", window::RocketListModel::OpenEndColour()},
           Moment{kNow + 200, u"已结束", std::nullopt},
       }) {
    m_clock.SetUnixSeconds(moment.seconds);
    const std::string at = std::to_string(moment.seconds - kNow) + " s";
    EXPECT_EQ(Data(1, 1, Qt::ToolTipRole).toString(), TipOf(row, 1, QString::fromUtf16(moment.box)))
        << at;
    const auto end = qvariant_cast<QColor>(Data(1, kEndColumn, Qt::ForegroundRole));
    EXPECT_EQ(end, moment.endColour.value_or(window::RocketListModel::ClosedRowColour())) << at;
    EXPECT_EQ(EndCellBold(1), moment.endColour.has_value()) << at;
    EXPECT_EQ(m_window.CellText(1, kEndColumn), row.cells[kEndColumn]) << at;
    if (moment.seconds == kNow + 23) {
      model.Tick();
      EXPECT_EQ(model.NextBeatMs(), 92'000) << at;  // the other row closes first
    }
  }

  // A row the list does not have (any more) changes nothing.
  rows::RocketRow unknown = RowOf(kNow, "x", "bid-unknown");
  unknown.boxCloses = kNow + 500;
  m_listOutput.OnRowUpdated(unknown);
  EXPECT_EQ(model.GrabEnd(0), kNow + 115);
  EXPECT_EQ(model.GrabEnd(1), kNow + 200);
}

// A row the filters said no to is listed, but muted: grey on a faint grey ground, never bold or
// red while its box is open, its tooltip saying why; and it never keeps the timer running.
// A name with a bidirectional control is shown inside an isolate, so that it cannot reorder
// the tooltip's other lines or anything drawn beside it; other names are shown as they are.
TEST_F(GrabWindowTest, ANamesBidirectionalControlStaysInsideTheName) {
  const AnsiText turning = adapters::ToAnsi(QStringLiteral("\u202E猫"));
  Deliver(RowOf(kNow, turning.c_str(), "turning"));
  const int giver = static_cast<int>(Column::Giver);
  EXPECT_EQ(Data(0, giver, Qt::DisplayRole).toString(), QStringLiteral("\u2068\u202E猫\u2069"));
  EXPECT_TRUE(Data(0, giver, Qt::ToolTipRole)
                  .toString()
                  .startsWith(QStringLiteral("\u2068\u202E猫\u2069\n")));
  EXPECT_EQ(Data(0, static_cast<int>(Column::Anchor), Qt::DisplayRole).toString(),
            QStringLiteral("anchor"));
  // The list's own text, as the window port reads it, is the name as it came.
  EXPECT_EQ(m_window.CellText(0, giver), turning);
}

TEST_F(GrabWindowTest, MutedRowsAreListedQuietly) {
  rows::RocketRow muted = RowOf(kNow - 30, "quiet");
  muted.alert = false;
  Deliver(muted);
  window::RocketListModel& model = m_window.Model();
  EXPECT_TRUE(model.Muted(0));
  EXPECT_FALSE(model.Ticking());
  for (int column = 0; column < rows::kColumnCount; ++column) {
    EXPECT_EQ(qvariant_cast<QColor>(Data(0, column, Qt::ForegroundRole)),
              window::RocketListModel::MutedRowColour())
        << column;
    EXPECT_EQ(qvariant_cast<QColor>(Data(0, column, Qt::BackgroundRole)),
              window::RocketListModel::MutedRowBackground())
        << column;
    EXPECT_EQ(Data(0, column, Qt::ToolTipRole).toString(),
              TipOf(muted, column, QStringLiteral("还可抢 90 秒\n不提醒（筛选）")))
        << column;
  }
  EXPECT_FALSE(EndCellBold(0));

  // A row for the user beside it still looks as it always did.
  Deliver(RowOf(kNow - 30, "loud"));
  EXPECT_TRUE(model.Ticking());
  EXPECT_TRUE(EndCellBold(0));
  EXPECT_FALSE(Data(0, 1, Qt::BackgroundRole).isValid());
  EXPECT_EQ(model.OpenRowCount(), 1);
}

// The pixels of a cell of the list as drawn.
struct CellPixels {
  int reddish = 0;  // strong red: the open end cell
  int dark = 0;     // black or nearly: ordinary text
  int inked = 0;    // anything not the white background
};

CellPixels PixelsOf(const QImage& image, const QRect& cell) {
  CellPixels pixels;
  for (int y = cell.top(); y <= cell.bottom(); ++y) {
    for (int x = cell.left(); x <= cell.right(); ++x) {
      const QColor colour = image.pixelColor(x, y);
      if (colour.red() > 150 && colour.green() < 110 && colour.blue() < 110) ++pixels.reddish;
      if (colour.red() < 80 && colour.green() < 80 && colour.blue() < 80) ++pixels.dark;
      if (colour != QColor(Qt::white)) ++pixels.inked;
    }
  }
  return pixels;
}

TEST_F(GrabWindowTest, TheRenderedCellsChangeColourWhenTheWindowCloses) {
  rows::RocketRow muted = RowOf(kNow - 30, "muted");
  muted.alert = false;
  Deliver(muted);                         // row 3: open, but muted
  Deliver(RowOf(std::nullopt, "plain"));  // row 2: as today
  Deliver(RowOf(kNow - 200, "closed"));   // row 1: closed 80 s ago
  Deliver(RowOf(kNow - 30, "open"));      // row 0: 90 s left
  QTableView& list = m_window.List();
  window::HideHorizontalScrollBar(list);
  m_window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));

  // Inside the cell, off the grid lines.
  const auto cellRect = [&](int row, int column) {
    const QRect cell = list.visualRect(m_window.Model().index(row, column));
    return cell.adjusted(1, 1, -2, -2).intersected(list.viewport()->rect());
  };
  const auto grab = [&] { return list.viewport()->grab().toImage(); };

  QImage image = grab();
  const CellPixels openEnd = PixelsOf(image, cellRect(0, kEndColumn));
  EXPECT_GT(openEnd.reddish, 20);
  EXPECT_EQ(openEnd.dark, 0);
  EXPECT_GT(PixelsOf(image, cellRect(0, 1)).dark, 10);  // the rest of an open row as today
  for (const int column : {1, kEndColumn}) {
    const CellPixels closed = PixelsOf(image, cellRect(1, column));
    EXPECT_GT(closed.inked, 20) << column;
    EXPECT_EQ(closed.dark, 0) << column;
    EXPECT_EQ(closed.reddish, 0) << column;
    const CellPixels plain = PixelsOf(image, cellRect(2, column));
    EXPECT_GT(plain.dark, 10) << column;
    EXPECT_EQ(plain.reddish, 0) << column;
    const CellPixels quiet = PixelsOf(image, cellRect(3, column));
    EXPECT_GT(quiet.inked, 20) << column;
    EXPECT_EQ(quiet.dark, 0) << column;
    EXPECT_EQ(quiet.reddish, 0) << column;
  }

  // The open row's box goes; its next tick repaints it grey.
  m_clock.SetUnixSeconds(kNow + 90);
  m_window.Model().Tick();
  image = grab();
  for (const int column : {1, kEndColumn}) {
    const CellPixels closed = PixelsOf(image, cellRect(0, column));
    EXPECT_GT(closed.inked, 20) << column;
    EXPECT_EQ(closed.dark, 0) << column;
    EXPECT_EQ(closed.reddish, 0) << column;
  }
}

// The widest end time, with the cell's margins, against what the vertical scroll bar leaves of
// the end column, in the font the view draws each kind of end cell with: open (bold), closed,
// and without a moment.
TEST_F(GrabWindowTest, TheEndTimeIsReadableWholeBesideTheVerticalScrollBar) {
  QTableView& list = m_window.List();
  window::HideHorizontalScrollBar(list);
  Deliver(RowOf(std::nullopt));
  Deliver(RowOf(kNow - 200));
  Deliver(RowOf(kNow - 30));
  m_window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
  for (int i = 0; i < 40 && !list.verticalScrollBar()->isVisible(); ++i) {
    Deliver(RowOf(std::nullopt));
    QApplication::processEvents();
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return list.verticalScrollBar()->isVisible(); }, 5000));
  // The three first rows, now at the bottom: open, closed, no moment.
  const int last = m_window.RowCount() - 1;

  const auto expectFits = [&](const char* setting) {
    const int margin = list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1;
    const int visible = list.viewport()->width() - list.columnViewportPosition(kEndColumn);
    for (const int row : {last - 2, last - 1, last}) {
      const QFont font =
          qvariant_cast<QFont>(Data(row, kEndColumn, Qt::FontRole)).resolve(list.font());
      EXPECT_LE(QFontMetrics(font).horizontalAdvance(kWidestEndText) + 2 * margin, visible)
          << setting << ", row " << row << ", " << font.toString().toStdString();
      // Smaller or narrower, never larger, but the list's own face, whatever the skin made it.
      EXPECT_EQ(QFontInfo(font).family(), QFontInfo(list.font()).family()) << setting;
      EXPECT_LE(QFontInfo(font).pixelSize(), QFontInfo(list.font()).pixelSize()) << setting;
    }
    // Still the described columns, and still no horizontal bar.
    for (int column = 0; column < rows::kColumnCount; ++column) {
      EXPECT_EQ(list.columnWidth(column),
                window::RocketListModel::ColumnWidths()[static_cast<std::size_t>(column)])
          << setting;
    }
    EXPECT_FALSE(list.horizontalScrollBar()->isVisible()) << setting;
  };
  EXPECT_TRUE(EndCellBold(last - 2));
  expectFits("plain");

  // A skin's style sheet brings its own face and size, which the time columns follow: the
  // carried skin, and the same with a smaller and a larger size.
  const std::optional<skin::SkinTheme> carried = skin::ParseSkin(skin::SkinData());
  ASSERT_TRUE(carried);
  for (const int points : {static_cast<int>(carried->fontPointSize), 7, 12}) {
    skin::SkinTheme theme = *carried;
    theme.fontPointSize = static_cast<std::uint16_t>(points);
    const std::string setting = "skin at " + std::to_string(points) + " pt";
    adapters::QtSkinEngine engine;
    ASSERT_TRUE(engine.Apply(theme)) << setting;
    QApplication::processEvents();
    EXPECT_EQ(QFontInfo(list.font()).pointSize(), theme.fontPointSize) << setting;
    expectFits(setting.c_str());
    engine.Remove();
  }
}

}  // namespace
}  // namespace kestrova::window
