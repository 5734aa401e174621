// The rocket list as the user handles it, in a real window offscreen: it holds still under the
// pointer and under a selection further down, never scrolls sideways, shows whole texts in its
// tooltips, keeps to its caps, and takes a turn's rows in one insert.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QHelpEvent>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <QWheelEvent>
#include <string>

#include "adapters/qt_text.h"
#include "window/main_window.h"

namespace kestrova::window {
namespace {

constexpr int kGiver = static_cast<int>(rows::Column::Giver);
constexpr int kRoom = static_cast<int>(rows::Column::Room);

class ListViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_window));
    // The pointer starts away from the list, wherever it was when the window came: over the
    // list and off again, since the offscreen platform's first entry into a window never leaves.
    QTest::mouseMove(List().viewport());
    QTest::mouseMove(&m_window.Button());
    ASSERT_FALSE(List().underMouse());
  }

  // Rows at the top through the Window port, as the core inserts them, then the end of the turn.
  void Insert(int count) {
    for (int i = 0; i < count; ++i) {
      const int row = m_window.InsertRow(0);
      const std::string name = "giver " + std::to_string(m_next++);
      m_window.SetCell(row, kGiver, name);
      m_window.SetCell(row, kRoom, std::to_string(1000 + m_next));
    }
    QApplication::processEvents();
  }
  // The giver of the row drawn at this point of the list's viewport.
  QString GiverAt(const QPoint& point) {
    const QModelIndex at = List().indexAt(point);
    return at.sibling(at.row(), kGiver).data().toString();
  }
  RocketListView& List() { return m_window.List(); }
  QScrollBar& Vertical() { return *List().verticalScrollBar(); }

  MainWindow m_window;
  int m_next = 0;
};

TEST_F(ListViewTest, NewRowsGoInAboveWithoutMovingTheRowUnderThePointer) {
  Insert(40);
  const QPoint point = List().viewport()->rect().center();
  QTest::mouseMove(List().viewport(), point);
  ASSERT_TRUE(List().underMouse());
  const QString before = GiverAt(point);
  const QRect cellBefore = List().visualRect(List().indexAt(point));
  ASSERT_FALSE(before.isEmpty());

  Insert(5);
  Insert(2);
  EXPECT_EQ(GiverAt(point), before);
  EXPECT_EQ(List().visualRect(List().indexAt(point)), cellBefore);
  EXPECT_EQ(List().UnseenRows(), 7);
  EXPECT_TRUE(List().Badge().isVisible());
  EXPECT_EQ(List().Badge().text(), QStringLiteral("↑ 7 条新火箭"));
  // The badge sits over the list's top edge, inside the list, clear of the other controls.
  EXPECT_TRUE(List().rect().contains(List().Badge().geometry()));
  EXPECT_LE(List().Badge().geometry().bottom(), List().viewport()->geometry().top() + 2);

  // The pointer moves away: the top, with the newest row, comes back into view.
  QTest::mouseMove(&m_window.Button());
  EXPECT_FALSE(List().underMouse());
  EXPECT_EQ(Vertical().value(), 0);
  EXPECT_FALSE(List().Badge().isVisible());
  EXPECT_EQ(List().rowAt(0), 0);
  EXPECT_EQ(GiverAt(List().visualRect(List().model()->index(0, kGiver)).center()),
            QStringLiteral("giver 46"));

  // Without the pointer or a selection the top stays in view as rows come.
  Insert(3);
  EXPECT_EQ(Vertical().value(), 0);
  EXPECT_EQ(List().model()->index(0, kGiver).data().toString(), QStringLiteral("giver 49"));
  EXPECT_FALSE(List().Badge().isVisible());
}

TEST_F(ListViewTest, ASelectedRowFurtherDownHoldsTheListUntilHome) {
  Insert(40);
  Vertical().setValue(10);
  List().selectRow(15);
  const QRect selectedBefore = List().visualRect(List().model()->index(15, kGiver));
  const QString selectedGiver = List().model()->index(15, kGiver).data().toString();

  Insert(4);
  ASSERT_EQ(m_window.SelectedRow(), 19);
  EXPECT_EQ(List().model()->index(19, kGiver).data().toString(), selectedGiver);
  EXPECT_EQ(List().visualRect(List().model()->index(19, kGiver)), selectedBefore);
  EXPECT_EQ(List().UnseenRows(), 4);

  // Home goes to the newest row; at the top the selection no longer holds the list.
  List().setFocus();
  QTest::keyClick(&List(), Qt::Key_Home);
  EXPECT_EQ(Vertical().value(), 0);
  EXPECT_EQ(m_window.SelectedRow(), 0);
  EXPECT_FALSE(List().Badge().isVisible());
  Insert(2);
  EXPECT_EQ(Vertical().value(), 0);
  EXPECT_EQ(List().model()->index(0, kGiver).data().toString(), QStringLiteral("giver 45"));

  // Clicking the badge is another way back to the top.
  Vertical().setValue(10);
  List().selectRow(12);
  Insert(1);
  ASSERT_TRUE(List().Badge().isVisible());
  QTest::mouseClick(&List().Badge(), Qt::LeftButton);
  EXPECT_EQ(Vertical().value(), 0);
  EXPECT_FALSE(List().Badge().isVisible());
}

// The described widths run past the right edge and the horizontal bar is hidden, so nothing may
// scroll the list sideways: the first column must stay whole, whatever the user does.
TEST_F(ListViewTest, NothingScrollsTheListSideways) {
  Insert(40);
  List().setFocus();
  const auto expectUnmoved = [&](const char* after) {
    EXPECT_EQ(List().horizontalScrollBar()->value(), 0) << after;
    EXPECT_EQ(List().horizontalHeader()->offset(), 0) << after;
    EXPECT_EQ(List().columnViewportPosition(0), 0) << after;
  };
  struct Press {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    int row;  // the current row afterwards
  };
  for (const Press& press : {
           Press{Qt::Key_End, Qt::NoModifier, 39},
           Press{Qt::Key_Home, Qt::NoModifier, 0},
           Press{Qt::Key_End, Qt::ControlModifier, 39},
           Press{Qt::Key_Right, Qt::NoModifier, 39},
           Press{Qt::Key_Right, Qt::ControlModifier, 39},
           Press{Qt::Key_Home, Qt::ControlModifier, 0},
       }) {
    QTest::keyClick(&List(), press.key, press.modifiers);
    const std::string after = QKeySequence(press.key | press.modifiers).toString().toStdString();
    expectUnmoved(after.c_str());
    EXPECT_EQ(List().currentIndex().row(), press.row) << after;
  }

  // A sideways wheel, and a click on the half-shown end column.
  const QPoint middle = List().viewport()->rect().center();
  QWheelEvent wheel(middle, List().viewport()->mapToGlobal(middle), QPoint(), QPoint(-480, 0),
                    Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(List().viewport(), &wheel);
  expectUnmoved("wheel");
  const int endColumn = static_cast<int>(rows::Column::GrabEnds);
  const QRect endCell = List().visualRect(List().model()->index(2, endColumn));
  QTest::mouseClick(List().viewport(), Qt::LeftButton, {},
                    QPoint(List().viewport()->width() - 3, endCell.center().y()));
  List().scrollTo(List().model()->index(5, endColumn));
  expectUnmoved("click and scrollTo on the end column");
  List().horizontalScrollBar()->setValue(100);
  expectUnmoved("the hidden bar itself");
}

// A long name is cut off in its cell for good; its tooltip shows it whole, as plain text even
// when it looks like markup. The time columns say in their header that they are Beijing time.
TEST_F(ListViewTest, TooltipsShowTheWholeTextAndTheTimeColumnsTheirZone) {
  const QString longName = QStringLiteral("<b>一个很长很长的昵称</b>").repeated(6);
  const int row = m_window.InsertRow(0);
  m_window.SetCell(row, kGiver, adapters::ToAnsi(longName));
  QApplication::processEvents();
  const QModelIndex cell = List().model()->index(0, kGiver);
  ASSERT_GT(QFontMetrics(List().font()).horizontalAdvance(longName),
            List().visualRect(cell).width());
  EXPECT_EQ(cell.data(Qt::ToolTipRole).toString(), longName);

  const QPoint at = List().visualRect(cell).center();
  QHelpEvent help(QEvent::ToolTip, at, List().viewport()->mapToGlobal(at));
  QApplication::sendEvent(List().viewport(), &help);
  ASSERT_TRUE(QTest::qWaitFor([] { return QToolTip::isVisible(); }, 2000));
  EXPECT_TRUE(QToolTip::text().contains(longName.toHtmlEscaped()))
      << QToolTip::text().toStdString();
  QToolTip::hideText();

  const QAbstractItemModel& model = *List().model();
  for (int column = 0; column < rows::kColumnCount; ++column) {
    const QString tip = model.headerData(column, Qt::Horizontal, Qt::ToolTipRole).toString();
    const bool time = column == static_cast<int>(rows::Column::GiftTime) ||
                      column == static_cast<int>(rows::Column::GrabEnds);
    EXPECT_EQ(tip.contains(QStringLiteral("北京时间")), time) << column;
    EXPECT_EQ(tip.contains(QStringLiteral("UTC+8")), time) << column;
  }
}

// Small caps through the constructor: a 100 KB name keeps to the cell cap and the oldest rows go
// past the row cap, alike for the port and for the view.
TEST(ListCapsTest, ACellAndTheListKeepToTheirCaps) {
  MainWindow window(nullptr, {.rows = 50, .cellCharacters = 16});
  const std::string huge(100 * 1024, 'n');
  for (int i = 0; i < 120; ++i) {
    const int row = window.InsertRow(0);
    window.SetCell(row, kGiver, i % 7 == 0 ? huge : "giver");
    window.SetCell(row, kRoom, std::to_string(i));
    if (i == 60) QApplication::processEvents();  // some of the old rows are in the view by now
  }
  QApplication::processEvents();
  EXPECT_EQ(window.RowCount(), 50);
  EXPECT_EQ(window.List().model()->rowCount(), 50);
  EXPECT_EQ(window.CellText(0, kRoom), "119");
  EXPECT_EQ(window.CellText(49, kRoom), "70");  // 0 to 69 have gone
  EXPECT_EQ(window.List().model()->index(49, kRoom).data().toString(), QStringLiteral("70"));
  const int hugeRow = 119 - 112;  // the row of i = 112
  EXPECT_EQ(window.CellText(hugeRow, kGiver), std::string(15, 'n') + "\xA1\xAD");
  EXPECT_EQ(window.List().model()->index(hugeRow, kGiver).data(Qt::ToolTipRole).toString(),
            QString(15, QLatin1Char('n')) + QStringLiteral("…"));
}

// The port sees every row at once; the view gets a turn's rows in one insert at its end, and a
// selection made in the view still names the right row for the port meanwhile.
TEST(ListBatchTest, TheViewGetsATurnsRowsInOneInsert) {
  MainWindow window;
  for (const char* room : {"1", "2", "3"}) window.SetCell(window.InsertRow(0), kRoom, room);
  QApplication::processEvents();
  window.List().selectRow(1);  // room 2
  QSignalSpy inserts(window.List().model(), &QAbstractItemModel::rowsInserted);
  for (int i = 0; i < 10; ++i) window.SetCell(window.InsertRow(0), kRoom, std::to_string(10 + i));
  EXPECT_EQ(window.RowCount(), 13);
  EXPECT_EQ(window.CellText(0, kRoom), "19");
  EXPECT_EQ(window.List().model()->rowCount(), 3);
  EXPECT_EQ(window.SelectedRow(), 11);
  EXPECT_EQ(window.CellText(window.SelectedRow(), kRoom), "2");
  EXPECT_EQ(inserts.count(), 0);

  QApplication::processEvents();
  ASSERT_EQ(inserts.count(), 1);
  EXPECT_EQ(inserts.at(0).at(1).toInt(), 0);
  EXPECT_EQ(inserts.at(0).at(2).toInt(), 9);
  EXPECT_EQ(window.List().model()->rowCount(), 13);
  EXPECT_EQ(window.SelectedRow(), 11);
  EXPECT_EQ(window.List().model()->index(0, kRoom).data().toString(), QStringLiteral("19"));

  // An insert below the top reaches the view at once, after what was pending.
  window.SetCell(window.InsertRow(0), kRoom, "20");
  window.SetCell(window.InsertRow(5), kRoom, "mid");
  EXPECT_EQ(window.List().model()->rowCount(), 15);
  EXPECT_EQ(window.List().model()->index(5, kRoom).data().toString(), QStringLiteral("mid"));
  EXPECT_EQ(window.List().model()->index(0, kRoom).data().toString(), QStringLiteral("20"));
}

}  // namespace
}  // namespace kestrova::window
