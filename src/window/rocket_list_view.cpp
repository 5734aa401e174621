#include "window/rocket_list_view.h"

#include <QHeaderView>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QToolTip>
#include <algorithm>

#include "window/window_texts.h"

namespace kestrova::window {

namespace {

// Shows the model's tooltip as plain text. Qt would take a tooltip that looks like markup for
// rich text, and a nickname such as "<b>小猫" would then lose its "<" and turn bold; as rich text
// made from plain text it also wraps instead of running off the screen.
class PlainTipDelegate final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event == nullptr || view == nullptr || event->type() != QEvent::ToolTip) {
      return QStyledItemDelegate::helpEvent(event, view, option, index);
    }
    const QString tip = index.data(Qt::ToolTipRole).toString();
    if (tip.isEmpty()) {
      QToolTip::hideText();
      event->ignore();
      return false;
    }
    QToolTip::showText(event->globalPos(), Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal),
                       view->viewport(), option.rect);
    return true;
  }
};

}  // namespace

RocketListView::RocketListView(QWidget* parent) : QTableView(parent) {
  setItemDelegate(new PlainTipDelegate(this));
  connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &RocketListView::OnVerticalScroll);

  m_badge = new QLabel(this);
  m_badge->setObjectName(QStringLiteral("超级列表框1.newRows"));
  m_badge->setTextFormat(Qt::PlainText);
  m_badge->setAlignment(Qt::AlignCenter);
  m_badge->setCursor(Qt::PointingHandCursor);
  m_badge->setToolTip(Texts().list.newRowsTip);
  // Its own look, so that no skin's rules for labels reach it: a small pill that reads as a
  // notice rather than as part of the list.
  m_badge->setStyleSheet(QStringLiteral(
      "QLabel { background: #2F6FDE; color: white; border-radius: 8px; padding: 0 8px; "
      "font-weight: bold; }"));
  m_badge->installEventFilter(this);
  m_badge->hide();
}

void RocketListView::setModel(QAbstractItemModel* model) {
  disconnect(m_aboutToInsert);
  disconnect(m_inserted);
  QTableView::setModel(model);
  if (model == nullptr) return;
  // Connected after the view's and its header's own: by the time the insert is announced the
  // header has counted the new rows.
  m_aboutToInsert = connect(model, &QAbstractItemModel::rowsAboutToBeInserted, this,
                            &RocketListView::BeforeRowsInserted);
  m_inserted =
      connect(model, &QAbstractItemModel::rowsInserted, this, &RocketListView::AfterRowsInserted);
}

bool RocketListView::HoldsStill() const {
  return underMouse() || HeldBySelection();
}

bool RocketListView::HeldBySelection() const {
  const QItemSelectionModel* selection = selectionModel();
  return selection != nullptr && selection->hasSelection() && verticalScrollBar()->value() > 0;
}

void RocketListView::BeforeRowsInserted(const QModelIndex& parent, int first, int /*last*/) {
  m_topInsert = !parent.isValid() && first == 0;
  m_anchor.reset();
  if (m_topInsert && HoldsStill()) m_anchor = verticalScrollBar()->value();
}

void RocketListView::AfterRowsInserted(const QModelIndex& parent, int first, int last) {
  if (parent.isValid() || first != 0 || !m_topInsert) return;
  m_topInsert = false;
  const int count = last - first + 1;
  if (!m_anchor) {
    if (verticalScrollBar()->value() != 0) ScrollToNewest();
    return;
  }
  // The view lays out its new rows later; the scroll bar must know them now.
  executeDelayedItemsLayout();
  const int step = verticalScrollMode() == QAbstractItemView::ScrollPerItem
                       ? 1
                       : verticalHeader()->defaultSectionSize();
  verticalScrollBar()->setValue(*m_anchor + count * step);
  m_anchor.reset();
  m_unseen += count;
  ShowBadge();
}

void RocketListView::ScrollToNewest() {
  verticalScrollBar()->setValue(0);
  m_unseen = 0;
  ShowBadge();
}

int RocketListView::RowsAboveViewport() const {
  const int row = rowAt(0);
  return row < 0 ? 0 : row;
}

void RocketListView::OnVerticalScroll(int value) {
  if (m_unseen == 0) return;
  // Scrolling up uncovers new rows; at the top every one of them has been seen.
  m_unseen = value == 0 ? 0 : std::min(m_unseen, std::max(RowsAboveViewport(), 1));
  ShowBadge();
}

void RocketListView::ShowBadge() {
  if (m_unseen <= 0) {
    m_badge->hide();
    return;
  }
  m_badge->setText(Texts().list.newRows.arg(m_unseen));
  m_badge->adjustSize();
  // Inside the header, in the middle: it covers a title for a while rather than a row the user
  // is reading.
  const QWidget* header = horizontalHeader();
  const int height = std::min(m_badge->sizeHint().height(), std::max(header->height() - 2, 12));
  const int width = m_badge->sizeHint().width();
  const int x = viewport()->x() + (viewport()->width() - width) / 2;
  const int y = header->y() + (header->height() - height) / 2;
  m_badge->setGeometry(x, y, width, height);
  m_badge->show();
  m_badge->raise();
}

void RocketListView::updateGeometries() {
  QTableView::updateGeometries();
  // Nothing to scroll sideways to, whatever the columns add up to.
  horizontalScrollBar()->setRange(0, 0);
}

QModelIndex RocketListView::moveCursor(CursorAction cursorAction, Qt::KeyboardModifiers modifiers) {
  const QModelIndex current = currentIndex();
  const int rows = model() != nullptr ? model()->rowCount(rootIndex()) : 0;
  const int column = current.isValid() ? current.column() : 0;
  switch (cursorAction) {
    case MoveHome:
      // Home and Ctrl+Home alike: the newest row.
      return rows > 0 ? model()->index(0, column, rootIndex()) : QModelIndex();
    case MoveEnd:
      return rows > 0 ? model()->index(rows - 1, column, rootIndex()) : QModelIndex();
    case MoveLeft:
    case MoveRight:
      // Whole rows are selected: a cell to the side is no move at all.
      return current;
    default:
      return QTableView::moveCursor(cursorAction, modifiers);
  }
}

void RocketListView::leaveEvent(QEvent* event) {
  QTableView::leaveEvent(event);
  // The pointer's hold ends; a selected row further down still holds the list.
  if (!HeldBySelection() && verticalScrollBar()->value() != 0) ScrollToNewest();
}

void RocketListView::resizeEvent(QResizeEvent* event) {
  QTableView::resizeEvent(event);
  ShowBadge();
}

bool RocketListView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == m_badge && event->type() == QEvent::MouseButtonPress &&
      static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
    ScrollToNewest();
    return true;
  }
  return QTableView::eventFilter(watched, event);
}

}  // namespace kestrova::window
