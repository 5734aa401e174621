#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QWidget>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"
#include "ports/ports.h"

class QChart;
class QChartView;

namespace kestrova::window {

// What the statistics window shows, read from the history on a thread of its own.
struct StatsReading {
  history::StoreError error;
  // The first hour of the chart, in hours since the epoch, and the hours it spans.
  std::int64_t firstHour = 0;
  int hours = 0;
  std::vector<history::HourGiftCount> hourly;
  history::HistoryStats stats;
};

// 统计: gift-box rockets per hour over the last seven days, stacked by gift kind, and the
// ten rooms, anchors and givers with the most rockets in that time. The history is read on a
// thread of the window's own each time the window is shown or 刷新 is pressed; the window never
// waits for it and says "正在读取…" until the reading comes. Hours and days are the list's
// (UTC+8). GUI thread only; the clock must outlive the window.
class StatsWindow final : public QWidget {
  Q_OBJECT

  Q_DISABLE_COPY_MOVE(StatsWindow)

 public:
  static constexpr int kDays = 7;
  // Gift kinds with a band of their own; the rest share one (其他).
  static constexpr int kKindsDrawn = 4;

  StatsWindow(std::string historyFile, const ports::Clock& clock, QWidget* parent = nullptr);
  ~StatsWindow() override;

  // Starts a reading unless one is under way, in which case another follows it.
  void Reload();
  bool Reading() const { return m_reading; }

  QChart& Chart() { return *m_chart; }
  QTableWidget& Rooms() { return *m_rooms; }
  QTableWidget& Anchors() { return *m_anchors; }
  QTableWidget& Givers() { return *m_givers; }
  QLabel& Summary() { return *m_summary; }

 Q_SIGNALS:
  // A reading has been shown.
  void Loaded();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Show(const StatsReading& reading);
  void ShowChart(const StatsReading& reading);

  std::string m_file;
  const ports::Clock& m_clock;
  QLabel* m_summary = nullptr;
  QChart* m_chart = nullptr;
  QChartView* m_chartView = nullptr;
  QTableWidget* m_rooms = nullptr;
  QTableWidget* m_anchors = nullptr;
  QTableWidget* m_givers = nullptr;
  QPushButton* m_refresh = nullptr;
  std::thread m_reader;
  bool m_reading = false;
  bool m_readAgain = false;
};

}  // namespace kestrova::window
