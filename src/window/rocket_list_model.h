#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ports/ports.h"
#include "ports/types.h"
#include "window/row_store.h"

namespace kestrova::window {

// The model behind 超级列表框1: eight left-aligned text columns over a RowStore. Cells are kept
// in code page 936 as the core wrote them and turned into QString only when the view asks, which
// is for the few rows on screen. Never sorts. GUI thread only.
//
// Two sides. The Window port's side (InsertRow, SetCell, CellText, RowCount and the look's
// setters, all in the store's row numbers) sees every row the moment it is inserted. The views
// see rows inserted at the top at the end of the turn of the event loop, all of that turn's
// together in one insert, so that a flood costs the views one insert per turn rather than one
// per row. Until then the views' row r is the store's row r + PendingRows(); ToViewRow and
// ToStoreRow translate. An insert below the top goes to the views at once.
//
// Beside the texts it shows each row's grab window, as a look only: while the box can be grabbed
// the end cell is bold in a strong red, before it opens bold in amber, once it has closed the
// whole row is grey, and every cell's tooltip tells its whole text and the seconds to go (read
// when it shows). A row that does not alert (muted) is listed in grey on a faint grey ground,
// never bold or red. The texts never change. The look changes only when a box opens or closes,
// so a timer waits for the next such moment among the rows that are waiting or open, and then
// repaints only those rows: it wakes the program twice per box, and costs the same with ten
// rows or the cap.
class RocketListModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit RocketListModel(QObject* parent = nullptr, ListLimits limits = {});

  // A new row at the top, whole: its cells and its look (its id, whether it alerts, its grab
  // window's moments).
  void AddRow(const rows::RocketRow& row);
  // The topmost row with the row's id takes the moments the row has learnt; nothing when the
  // list no longer holds it.
  void UpdateRow(const rows::RocketRow& row);

  int InsertRow(int index);
  void SetCell(int row, int column, const AnsiText& text);
  AnsiText CellText(int row, int column) const;
  int RowCount() const { return m_rows.Count(); }
  const ListLimits& Limits() const { return m_rows.Limits(); }

  // The clock the grab windows are read against; the system clock until this is called. The
  // clock must outlive the model.
  void SetClock(const ports::Clock& clock);
  // What the look of a row shows beside its texts: the rocket's id, so that UpdateGrabWindow
  // finds the row later; whether it is muted (listed, but it does not alert); the moments of its
  // grab window. Ignored for a row that does not exist.
  void SetRowLook(int row, std::string_view id, bool muted, const GrabMoments& moments);
  bool Muted(int row) const { return m_rows.Muted(row); }
  std::string_view RowId(int row) const { return m_rows.Id(row); }
  void SetGrabWindow(int row, const GrabMoments& moments);
  // The same for the topmost row with this id; false when no row has it (any more).
  bool UpdateGrabWindow(std::string_view id, const GrabMoments& moments);
  GrabMoments Moments(int row) const { return m_rows.Moments(row); }
  std::optional<std::int64_t> GrabEnd(int row) const { return m_rows.GrabEnd(row); }

  // Gives the views the rows inserted at the top since they last looked. Runs by itself at the
  // end of every turn in which rows came; public for the window and for tests that look at the
  // views without turning the event loop.
  void ShowPendingRows();
  int PendingRows() const { return m_pending; }
  // The views' row for a store row, -1 when the views do not have it yet (or any more).
  int ToViewRow(int row) const;
  int ToStoreRow(int viewRow) const { return viewRow < 0 ? -1 : viewRow + m_pending; }

  // One beat of the timer, public so that tests beat it with a fake clock: repaints the rows
  // that were waiting or open at the last beat, forgets those that have closed, and sets the
  // timer for the next moment a box opens or closes; it stops when no row is left.
  void Tick();
  bool Ticking() const { return m_tick.isActive(); }
  // The milliseconds the timer waits from its last start, by the model's clock.
  int NextBeatMs() const { return m_tick.interval(); }
  int OpenRowCount() const { return m_open.Count(); }

  // The fonts of the two time columns, chosen by the window so that the end time fits beside
  // the vertical scroll bar: one for the texts, one for a bold end cell.
  void SetTimeFonts(const QFont& text, const QFont& openEnd);
  // The colours of the look.
  static QColor OpenEndColour();
  static QColor WaitingEndColour();
  static QColor ClosedRowColour();
  static QColor MutedRowColour();
  static QColor MutedRowBackground();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  static const std::array<int, rows::kColumnCount>& ColumnWidths();

 private:
  void QueueShow();
  // Starts or stops following the row on the tick, by what its box and its flag say now.
  void Follow(int row);
  // Sets the timer for a moment (Unix seconds) by the model's clock, or stops it.
  void BeatAt(std::optional<std::int64_t> moment);
  // Repaints the look of store rows first..last that the views have.
  void TouchRows(int first, int last);
  QString ToolTip(int row, int column) const;
  // A store row's cell font and text colour, from its grab state and whether it is muted.
  QVariant Font(int row, int column) const;
  QVariant Foreground(int row, int column) const;

  RowStore m_rows;
  OpenRows m_open;
  QTimer m_tick;
  // The moment the timer is set for.
  std::int64_t m_beatAt = 0;
  const ports::Clock* m_clock;
  // Rows the views know, and rows at the top of the store they do not know yet.
  int m_shown = 0;
  int m_pending = 0;
  // Whether the dispatcher tells this thread's turn ends; without it (no event loop yet) a
  // queued call stands in.
  bool m_turnEndsHooked = false;
  bool m_showQueued = false;
  std::optional<QFont> m_timeFont;
  QFont m_openEndFont;
};

}  // namespace kestrova::window
