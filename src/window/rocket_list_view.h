#pragma once

#include <QLabel>
#include <QTableView>
#include <optional>

namespace kestrova::window {

// The view of 超级列表框1, a QTableView that a busy list cannot pull away from the user:
//
// - It holds still. While the pointer is over the list, or a row is selected and the list is
//   not at the very top, rows inserted at the top go in above what the user sees, which stays
//   where it is, and a badge over the list's top edge counts the new rows above ("↑ 5 条新火箭");
//   clicking it, pressing Home, or moving the pointer away (without such a selection) brings the
//   top back into view. Otherwise the top, with the newest row, stays in view.
// - It never scrolls sideways. The described widths run past the list's right edge and its
//   horizontal scroll bar stays hidden, so a sideways scroll (End, Ctrl+End, the arrows, a
//   sideways wheel, a click on the half-shown end column) could never be undone: the horizontal
//   range is held at nothing. Home and End go to the first and the last row.
// - Its tooltips are plain text whatever the names hold, wrapped when long.
//
// GUI thread only.
class RocketListView final : public QTableView {
  Q_OBJECT

 public:
  explicit RocketListView(QWidget* parent = nullptr);

  void setModel(QAbstractItemModel* model) override;

  // Whether rows inserted at the top now go in without moving what the user sees.
  bool HoldsStill() const;
  // The new rows above the viewport that the badge counts; 0 when it is hidden.
  int UnseenRows() const { return m_unseen; }
  QLabel& Badge() { return *m_badge; }
  // The top, with the newest row, back into view.
  void ScrollToNewest();

 protected:
  void updateGeometries() override;
  QModelIndex moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) override;
  void leaveEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BeforeRowsInserted(const QModelIndex& parent, int first, int last);
  void AfterRowsInserted(const QModelIndex& parent, int first, int last);
  void OnVerticalScroll(int value);
  bool HeldBySelection() const;
  // The rows above the first one shown.
  int RowsAboveViewport() const;
  void ShowBadge();

  QLabel* m_badge = nullptr;
  // The scroll position to keep, set while a top insert is under way and the view holds still.
  std::optional<int> m_anchor;
  bool m_topInsert = false;
  int m_unseen = 0;
  QMetaObject::Connection m_aboutToInsert;
  QMetaObject::Connection m_inserted;
};

}  // namespace kestrova::window
