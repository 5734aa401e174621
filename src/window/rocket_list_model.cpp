#include "window/rocket_list_model.h"

#include <QAbstractEventDispatcher>
#include <algorithm>
#include <chrono>

#include "adapters/qt_text.h"
#include "window/window_texts.h"

namespace kestrova::window {

namespace {

// The roles the grab window's look answers; a tick repaints only these.
const QList<int>& LookRoles() {
  static const QList<int> roles{Qt::FontRole, Qt::ForegroundRole, Qt::ToolTipRole};
  return roles;
}

constexpr int kEndColumn = static_cast<int>(rows::Column::GrabEnds);

bool IsTimeColumn(int column) {
  return column == static_cast<int>(rows::Column::GiftTime) || column == kEndColumn;
}

const ports::Clock& SystemClock() {
  static const ports::SystemClock clock;
  return clock;
}

}  // namespace

RocketListModel::RocketListModel(QObject* parent, ListLimits limits)
    : QAbstractTableModel(parent), m_rows(limits), m_clock(&SystemClock()) {
  // Precise: a coarse timer may be late by a twentieth of a two-minute wait, and a box would
  // look open for seconds after it has gone.
  m_tick.setSingleShot(true);
  m_tick.setTimerType(Qt::PreciseTimer);
  connect(&m_tick, &QTimer::timeout, this, &RocketListModel::Tick);
  m_openEndFont.setBold(true);
  // The end of a turn is where the event dispatcher is about to wait, or has just finished a
  // pass: both come without a wake-up of their own, and the glib dispatcher says awake before a
  // processEvents call returns, so whoever turned the loop finds the rows in the views.
  if (QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance(thread())) {
    const auto show = [this] {
      if (m_pending > 0) ShowPendingRows();
    };
    connect(dispatcher, &QAbstractEventDispatcher::awake, this, show);
    connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, show);
    m_turnEndsHooked = true;
  }
}

const std::array<int, rows::kColumnCount>& RocketListModel::ColumnWidths() {
  // The last column is 0 wide: it only carries the room number for the double-click.
  static constexpr std::array<int, rows::kColumnCount> widths{60, 120, 120, 90, 50, 140, 140, 0};
  return widths;
}

QColor RocketListModel::OpenEndColour() {
  // A strong red: the one cell on the row that says "hurry".
  return {0xD0, 0x10, 0x10};
}

QColor RocketListModel::WaitingEndColour() {
  // Amber: "soon", not yet "hurry".
  return {0xB8, 0x6A, 0x00};
}

QColor RocketListModel::ClosedRowColour() {
  return {0xA0, 0xA0, 0xA0};
}

QColor RocketListModel::MutedRowColour() {
  // Readable, but quieter than any row that is for the user, open or closed.
  return {0x8C, 0x8C, 0x8C};
}

QColor RocketListModel::MutedRowBackground() {
  return {0xF2, 0xF2, 0xF2};
}

namespace {

GrabMoments MomentsOf(const rows::RocketRow& row) {
  return {rows::GrabOpens(row), rows::GrabEnds(row)};
}

}  // namespace

void RocketListModel::AddRow(const rows::RocketRow& row) {
  const int at = InsertRow(0);
  for (int column = 0; column < rows::kColumnCount; ++column) {
    SetCell(at, column, row.cells[static_cast<std::size_t>(column)]);
  }
  SetRowLook(at, row.id, !row.alert, MomentsOf(row));
}

void RocketListModel::UpdateRow(const rows::RocketRow& row) {
  const int at = m_rows.Find(row.id);
  if (at < 0) return;
  // The end cell follows the box's own close once its room has told it.
  m_rows.SetCell(at, kEndColumn, row.Cell(rows::Column::GrabEnds));
  SetGrabWindow(at, MomentsOf(row));
}

int RocketListModel::InsertRow(int index) {
  if (index == 0) {
    // The views hear of it at the end of the turn, together with the turn's other rows. A full
    // store lets its oldest row go now; the views hear of that then too.
    m_rows.Insert(0);
    m_pending = std::min(m_pending + 1, m_rows.Count());
    QueueShow();
    return 0;
  }
  // Below the top the views must not see the rows shift under a pending block: they get what is
  // pending first, then this row at once.
  ShowPendingRows();
  if (m_rows.Full()) {
    beginRemoveRows(QModelIndex(), m_rows.Count() - 1, m_rows.Count() - 1);
    m_rows.DropOldest();
    m_shown = m_rows.Count();
    endRemoveRows();
  }
  const int count = m_rows.Count();
  const int at = (index < 0 || index > count) ? count : index;
  beginInsertRows(QModelIndex(), at, at);
  const int inserted = m_rows.Insert(at);
  m_open.OnInsert(m_rows, inserted);
  m_shown = m_rows.Count();
  endInsertRows();
  return inserted;
}

void RocketListModel::QueueShow() {
  if (m_turnEndsHooked || m_showQueued) return;
  m_showQueued = true;
  QMetaObject::invokeMethod(this, &RocketListModel::ShowPendingRows, Qt::QueuedConnection);
}

void RocketListModel::ShowPendingRows() {
  m_showQueued = false;
  // Old rows the cap let go while the new ones waited: they were at the bottom.
  const int oldPresent = m_rows.Count() - m_pending;
  if (oldPresent < m_shown) {
    beginRemoveRows(QModelIndex(), oldPresent, m_shown - 1);
    m_shown = oldPresent;
    endRemoveRows();
  }
  if (m_pending > 0) {
    beginInsertRows(QModelIndex(), 0, m_pending - 1);
    m_shown += m_pending;
    m_pending = 0;
    endInsertRows();
  }
}

int RocketListModel::ToViewRow(int row) const {
  const int viewRow = row - m_pending;
  return viewRow >= 0 && viewRow < m_shown ? viewRow : -1;
}

void RocketListModel::SetCell(int row, int column, const AnsiText& text) {
  if (row < 0 || row >= m_rows.Count() || column < 0 || column >= rows::kColumnCount) return;
  m_rows.SetCell(row, column, text);
  const int viewRow = ToViewRow(row);
  if (viewRow < 0) return;
  const QModelIndex changed = index(viewRow, column);
  Q_EMIT dataChanged(changed, changed, {Qt::DisplayRole, Qt::ToolTipRole});
}

AnsiText RocketListModel::CellText(int row, int column) const {
  return AnsiText(m_rows.Cell(row, column));
}

void RocketListModel::SetClock(const ports::Clock& clock) {
  m_clock = &clock;
}

void RocketListModel::SetRowLook(int row, std::string_view id, bool muted,
                                 const GrabMoments& moments) {
  if (row < 0 || row >= m_rows.Count()) return;
  m_rows.SetId(row, id);
  m_rows.SetMuted(row, muted);
  m_rows.SetMoments(row, moments);
  Follow(row);
  TouchRows(row, row);
}

void RocketListModel::SetGrabWindow(int row, const GrabMoments& moments) {
  if (row < 0 || row >= m_rows.Count()) return;
  m_rows.SetMoments(row, moments);
  Follow(row);
  TouchRows(row, row);
}

bool RocketListModel::UpdateGrabWindow(std::string_view id, const GrabMoments& moments) {
  const int row = m_rows.Find(id);
  if (row < 0) return false;
  SetGrabWindow(row, moments);
  return true;
}

void RocketListModel::Follow(int row) {
  // A row whose box has gone (an old broadcast, a clock set wrong) is grey at once and never
  // joins the ticking rows; nor does a muted row, whose look never changes with time.
  const std::optional<std::int64_t> change =
      OpenRows::NextChange(m_rows.Moments(row), m_clock->Now());
  const std::int64_t serial = m_rows.SerialOf(row);
  if (change && !m_rows.Muted(row)) {
    m_open.Add(serial);
    if (!m_tick.isActive() || *change < m_beatAt) BeatAt(change);
  } else {
    // A beat set for this row comes anyway and finds nothing: cheaper than looking for the next.
    m_open.Remove(serial);
    if (m_open.Empty()) BeatAt(std::nullopt);
  }
}

void RocketListModel::Tick() {
  BeatAt(
      m_open.Tick(m_rows, m_clock->Now(), [this](int first, int last) { TouchRows(first, last); }));
}

void RocketListModel::BeatAt(std::optional<std::int64_t> moment) {
  if (!moment) {
    m_tick.stop();
    return;
  }
  m_beatAt = *moment;
  const auto nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->Now().time_since_epoch())
          .count();
  // The moment is ahead of now (it is when a look changes next); far ahead the timer comes back
  // early, finds nothing changed and waits again.
  constexpr std::int64_t kLongestWaitSeconds = 24LL * 3600;
  const std::int64_t nowSeconds = nowMs / 1000 - (nowMs % 1000 < 0 ? 1 : 0);
  const std::int64_t waitMs =
      *moment > nowSeconds + kLongestWaitSeconds
          ? kLongestWaitSeconds * 1000
          : std::max<std::int64_t>(0, (*moment - nowSeconds) * 1000 - (nowMs - nowSeconds * 1000));
  m_tick.start(static_cast<int>(waitMs));
}

void RocketListModel::TouchRows(int first, int last) {
  const int viewFirst = std::max(first - m_pending, 0);
  const int viewLast = std::min(last - m_pending, m_shown - 1);
  if (viewFirst > viewLast) return;
  Q_EMIT dataChanged(index(viewFirst, 0), index(viewLast, rows::kColumnCount - 1), LookRoles());
}

void RocketListModel::SetTimeFonts(const QFont& text, const QFont& openEnd) {
  m_timeFont = text;
  m_openEndFont = openEnd;
  if (m_shown > 0) {
    Q_EMIT dataChanged(index(0, static_cast<int>(rows::Column::GiftTime)),
                       index(m_shown - 1, kEndColumn), {Qt::FontRole});
  }
}

int RocketListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : m_shown;
}

int RocketListModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : rows::kColumnCount;
}

QString RocketListModel::ToolTip(int row, int column) const {
  QStringList lines;
  const QString text = adapters::IsolatedName(AnsiText(m_rows.Cell(row, column)));
  if (!text.isEmpty()) lines << text;
  const GrabMoments moments = m_rows.Moments(row);
  const auto now = m_clock->Now();
  const WindowTexts::ListTexts& texts = Texts().list;
  switch (GrabStateAt(moments, now)) {
    case GrabState::Waiting:
      lines << texts.opensIn.arg(SecondsUntil(moments.opens, now));
      break;
    case GrabState::Open:
      lines << texts.openFor.arg(SecondsUntil(moments.ends, now));
      break;
    case GrabState::Closed:
      lines << texts.closed;
      break;
    case GrabState::None:
      break;
  }
  if (m_rows.Muted(row)) lines << texts.muted;
  return lines.join(QLatin1Char('\n'));
}

QVariant RocketListModel::Font(int row, int column) const {
  if (column == kEndColumn && !m_rows.Muted(row)) {
    const GrabState state = GrabStateAt(m_rows.Moments(row), m_clock->Now());
    if (state == GrabState::Waiting || state == GrabState::Open) return m_openEndFont;
  }
  if (IsTimeColumn(column) && m_timeFont) return *m_timeFont;
  return {};
}

QVariant RocketListModel::Foreground(int row, int column) const {
  if (m_rows.Muted(row)) return MutedRowColour();
  switch (GrabStateAt(m_rows.Moments(row), m_clock->Now())) {
    case GrabState::Closed:
      return ClosedRowColour();
    case GrabState::Open:
      return column == kEndColumn ? QVariant(OpenEndColour()) : QVariant();
    case GrabState::Waiting:
      return column == kEndColumn ? QVariant(WaitingEndColour()) : QVariant();
    case GrabState::None:
      return {};
  }
  return {};
}

QVariant RocketListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const int row = ToStoreRow(index.row());
  const int column = index.column();
  if (row >= m_rows.Count()) return {};
  switch (role) {
    case Qt::DisplayRole:
      return adapters::IsolatedName(AnsiText(m_rows.Cell(row, column)));
    case Qt::TextAlignmentRole:
      return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
    case Qt::FontRole:
      return Font(row, column);
    case Qt::ForegroundRole:
      return Foreground(row, column);
    case Qt::BackgroundRole:
      if (m_rows.Muted(row)) return MutedRowBackground();
      return {};
    case Qt::ToolTipRole: {
      QString tip = ToolTip(row, column);
      if (tip.isEmpty()) return {};
      return tip;
    }
    default:
      return {};
  }
}

QVariant RocketListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || section < 0 || section >= rows::kColumnCount) return {};
  if (role == Qt::DisplayRole)
    return Texts().list.columnTitles.at(static_cast<std::size_t>(section));
  if (role == Qt::TextAlignmentRole) {
    return QVariant::fromValue(Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter));
  }
  if (role == Qt::ToolTipRole) {
    // The times are the platform's own wall clock, whatever this machine's time zone is.
    if (section == static_cast<int>(rows::Column::GiftTime)) {
      return Texts().list.giftTimeTip;
    }
    if (section == kEndColumn) {
      return Texts().list.grabEndsTip;
    }
  }
  return {};
}

Qt::ItemFlags RocketListModel::flags(const QModelIndex& index) const {
  if (!index.isValid()) return Qt::NoItemFlags;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

}  // namespace kestrova::window
