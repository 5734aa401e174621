#pragma once

#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <optional>

#include "ports/ports.h"
#include "ports/types.h"
#include "window/row_store.h"

namespace kestrova::window {

// The model behind 超级列表框1: eight left-aligned text columns over a RowStore. Cells are kept
// in code page 936 as the core wrote them and turned into QString only when the view asks, which
// is for the few rows on screen. Never sorts. GUI thread only.
//
// Beside the texts it shows each row's grab window, as a look only: while the window is open the
// end cell is bold in a strong colour, once it has closed the whole row is grey, and every cell's
// tooltip tells the seconds left. The texts never change. A one-second timer runs while some row
// is open and touches only the open rows, so it costs the same with ten rows or a million.
class RocketListModel final : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit RocketListModel(QObject* parent = nullptr);

  int InsertRow(int index);
  void SetCell(int row, int column, const AnsiText& text);
  AnsiText CellText(int row, int column) const;
  int RowCount() const { return m_rows.Count(); }

  // The clock the grab windows are read against; the system clock until this is called. The
  // clock must outlive the model.
  void SetClock(const ports::Clock& clock);
  // The end of the row's grab window in Unix seconds, or nothing for a row without one. Ignored
  // for a row that does not exist.
  void SetGrabEnd(int row, std::optional<std::int64_t> endSeconds);
  std::optional<std::int64_t> GrabEnd(int row) const { return m_rows.GrabEnd(row); }

  // One beat of the one-second timer, public so that tests beat it with a fake clock: repaints
  // the rows that were open at the last beat and forgets those that have closed; the timer
  // stops when none is left.
  void Tick();
  bool Ticking() const { return m_tick.isActive(); }
  int OpenRowCount() const { return m_open.Count(); }

  // The fonts of the two time columns, chosen by the window so that the end time fits beside
  // the vertical scroll bar: one for the texts, one for an end cell whose window is open.
  void SetTimeFonts(const QFont& text, const QFont& openEnd);
  // The colours of the grab window's look.
  static QColor OpenEndColour();
  static QColor ClosedRowColour();

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  static const QStringList& ColumnTitles();
  static const std::array<int, rockets::kColumnCount>& ColumnWidths();

 private:
  void TouchRow(int row);

  RowStore m_rows;
  OpenRows m_open;
  QTimer m_tick;
  const ports::Clock* m_clock;
  std::optional<QFont> m_timeFont;
  QFont m_openEndFont;
};

}  // namespace kestrova::window
