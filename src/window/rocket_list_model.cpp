#include "window/rocket_list_model.h"

#include "adapters/qt_text.h"

namespace kestrova::window {

namespace {

// The roles the grab window's look answers; a tick repaints only these.
const QList<int>& LookRoles() {
  static const QList<int> roles{Qt::FontRole, Qt::ForegroundRole, Qt::ToolTipRole};
  return roles;
}

bool IsTimeColumn(int column) {
  return column == static_cast<int>(rockets::Column::GiftTime) ||
         column == static_cast<int>(rockets::Column::GrabEnds);
}

const ports::Clock& SystemClock() {
  static const ports::SystemClock clock;
  return clock;
}

}  // namespace

RocketListModel::RocketListModel(QObject* parent)
    : QAbstractTableModel(parent), m_clock(&SystemClock()) {
  m_tick.setInterval(1000);
  connect(&m_tick, &QTimer::timeout, this, &RocketListModel::Tick);
  m_openEndFont.setBold(true);
}

const QStringList& RocketListModel::ColumnTitles() {
  static const QStringList titles{QStringLiteral("礼包"),         QStringLiteral("赠送者"),
                                  QStringLiteral("被赠送的主播"), QStringLiteral("礼物名称"),
                                  QStringLiteral("数量"),         QStringLiteral("赠送时间"),
                                  QStringLiteral("抢领结束时间"), QStringLiteral("房间ID")};
  return titles;
}

const std::array<int, rockets::kColumnCount>& RocketListModel::ColumnWidths() {
  // The last column is 0 wide: it only carries the room number for the double-click.
  static constexpr std::array<int, rockets::kColumnCount> widths{60, 120, 120, 90, 50, 140, 140, 0};
  return widths;
}

QColor RocketListModel::OpenEndColour() {
  // A strong red: the one cell on the row that says "hurry".
  return QColor(0xD0, 0x10, 0x10);
}

QColor RocketListModel::ClosedRowColour() {
  return QColor(0xA0, 0xA0, 0xA0);
}

int RocketListModel::InsertRow(int index) {
  const int count = m_rows.Count();
  const int at = (index < 0 || index > count) ? count : index;
  beginInsertRows(QModelIndex(), at, at);
  const int inserted = m_rows.Insert(at);
  m_open.OnInsert(inserted);
  endInsertRows();
  return inserted;
}

void RocketListModel::SetCell(int row, int column, const AnsiText& text) {
  if (row < 0 || row >= m_rows.Count() || column < 0 || column >= rockets::kColumnCount) return;
  m_rows.SetCell(row, column, text);
  const QModelIndex changed = index(row, column);
  Q_EMIT dataChanged(changed, changed, {Qt::DisplayRole});
}

AnsiText RocketListModel::CellText(int row, int column) const {
  return AnsiText(m_rows.Cell(row, column));
}

void RocketListModel::SetClock(const ports::Clock& clock) {
  m_clock = &clock;
}

void RocketListModel::SetGrabEnd(int row, std::optional<std::int64_t> endSeconds) {
  if (row < 0 || row >= m_rows.Count()) return;
  m_rows.SetGrabEnd(row, endSeconds);
  // A row that arrives already closed (an old broadcast, a clock set wrong) is grey at once and
  // never joins the open rows.
  if (GrabWindowOpen(endSeconds, m_clock->Now())) {
    m_open.Add(row);
    if (!m_tick.isActive()) m_tick.start();
  } else {
    m_open.Remove(row);
  }
  TouchRow(row);
}

void RocketListModel::Tick() {
  m_open.Tick(m_rows, m_clock->Now(), [this](int row) { TouchRow(row); });
  if (m_open.Empty()) m_tick.stop();
}

void RocketListModel::TouchRow(int row) {
  Q_EMIT dataChanged(index(row, 0), index(row, rockets::kColumnCount - 1), LookRoles());
}

void RocketListModel::SetTimeFonts(const QFont& text, const QFont& openEnd) {
  m_timeFont = text;
  m_openEndFont = openEnd;
  if (m_rows.Count() > 0) {
    Q_EMIT dataChanged(index(0, static_cast<int>(rockets::Column::GiftTime)),
                       index(m_rows.Count() - 1, static_cast<int>(rockets::Column::GrabEnds)),
                       {Qt::FontRole});
  }
}

int RocketListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : m_rows.Count();
}

int RocketListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rockets::kColumnCount;
}

QVariant RocketListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int row = index.row();
  const int column = index.column();
  switch (role) {
    case Qt::DisplayRole:
      return adapters::FromAnsi(AnsiText(m_rows.Cell(row, column)));
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::FontRole: {
      if (column == static_cast<int>(rockets::Column::GrabEnds) &&
          GrabWindowOpen(m_rows.GrabEnd(row), m_clock->Now())) {
        return m_openEndFont;
      }
      if (IsTimeColumn(column) && m_timeFont) return *m_timeFont;
      return {};
    }
    case Qt::ForegroundRole: {
      const std::optional<std::int64_t> end = m_rows.GrabEnd(row);
      if (!end) return {};
      if (!GrabWindowOpen(end, m_clock->Now())) return ClosedRowColour();
      if (column == static_cast<int>(rockets::Column::GrabEnds)) return OpenEndColour();
      return {};
    }
    case Qt::ToolTipRole: {
      const std::optional<std::int64_t> end = m_rows.GrabEnd(row);
      if (!end) return {};
      const std::int64_t left = GrabSecondsLeft(end, m_clock->Now());
      if (left <= 0) return QStringLiteral("已结束");
      return QStringLiteral("还可抢 %1 秒").arg(left);
    }
    default:
      return {};
  }
}

QVariant RocketListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= rockets::kColumnCount) return {};
  if (role == Qt::DisplayRole) return ColumnTitles().at(section);
  if (role == Qt::TextAlignmentRole) {
    return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
  }
  return {};
}

Qt::ItemFlags RocketListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

}  // namespace kestrova::window
