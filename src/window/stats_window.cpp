#include "window/stats_window.h"

#include <QAreaSeries>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineSeries>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <map>
#include <utility>

#include "history/history_export.h"
#include "window/window_texts.h"

namespace kestrova::window {
namespace {

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kListClockOffsetHours = history::kListClockOffsetSeconds / 3600;

// Counts and 鱼翅 with their thousands grouped, as the window's language writes them.
QString Number(std::int64_t number) {
  static const QLocale kChinese(QLocale::Chinese, QLocale::China);
  return kChinese.toString(static_cast<qlonglong>(number));
}

QString Utf8(const std::string& text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

StatsReading ReadStats(const std::string& file, std::int64_t nowMs, int days) {
  StatsReading reading;
  const std::int64_t nowHour = nowMs / kHourMs;
  reading.hours = days * 24;
  reading.firstHour = nowHour - reading.hours + 1;
  history::HistoryStore::Opened opened = history::HistoryStore::Open(file, history::Access::Read);
  if (opened.error) {
    reading.error = opened.error;
    return reading;
  }
  const history::RowQuery query{.sinceMs = reading.firstHour * kHourMs};
  if (history::StoreError error = opened.store->ReadStats(query, reading.stats, &reading.hourly)) {
    reading.error = error;
  }
  return reading;
}

QTableWidget* MakeTable(const QString& who, QWidget* parent) {
  auto* table = new QTableWidget(0, 3, parent);
  table->setHorizontalHeaderLabels({who, Texts().stats.rocketsColumn, Texts().stats.valueColumn});
  table->verticalHeader()->setVisible(false);
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionMode(QAbstractItemView::NoSelection);
  table->setFocusPolicy(Qt::NoFocus);
  table->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
  table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
  table->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
  table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 4);
  return table;
}

void Fill(QTableWidget& table, const std::vector<history::NamedTally>& ranking) {
  table.setRowCount(static_cast<int>(ranking.size()));
  for (int row = 0; row < static_cast<int>(ranking.size()); ++row) {
    const history::NamedTally& named = ranking[static_cast<std::size_t>(row)];
    auto* name = new QTableWidgetItem(Utf8(named.name));
    name->setToolTip(name->text());
    table.setItem(row, 0, name);
    for (const auto& [column, number] :
         {std::pair{1, named.tally.giftBoxRockets}, std::pair{2, named.tally.value}}) {
      auto* item = new QTableWidgetItem(Number(number));
      item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      table.setItem(row, column, item);
    }
  }
}

}  // namespace

StatsWindow::StatsWindow(std::string historyFile, const ports::Clock& clock, QWidget* parent)
    : QWidget(parent), m_file(std::move(historyFile)), m_clock(clock) {
  setObjectName(QStringLiteral("统计"));
  const WindowTexts::StatsTexts& texts = Texts().stats;
  setWindowTitle(texts.title);
  resize(960, 640);

  m_summary = new QLabel(this);
  m_summary->setTextFormat(Qt::PlainText);
  m_summary->setWordWrap(true);
  m_refresh = new QPushButton(texts.refresh, this);
  connect(m_refresh, &QPushButton::clicked, this, &StatsWindow::Reload);
  auto* top = new QHBoxLayout;
  top->addWidget(m_summary, 1);
  top->addWidget(m_refresh);

  m_chart = new QChart;
  m_chart->setTitle(texts.chartTitle);
  m_chart->legend()->setAlignment(Qt::AlignBottom);
  m_chart->setMargins(QMargins(4, 4, 4, 4));
  m_chartView = new QChartView(m_chart, this);
  m_chartView->setRenderHint(QPainter::Antialiasing);

  m_rooms = MakeTable(texts.roomsColumn, this);
  m_anchors = MakeTable(texts.anchorsColumn, this);
  m_givers = MakeTable(texts.giversColumn, this);
  auto* tables = new QHBoxLayout;
  for (auto [title, table] :
       {std::pair{texts.topRooms, m_rooms}, std::pair{texts.topAnchors, m_anchors},
        std::pair{texts.topGivers, m_givers}}) {
    auto* column = new QVBoxLayout;
    auto* caption = new QLabel(title, this);
    caption->setAlignment(Qt::AlignHCenter);
    column->addWidget(caption);
    column->addWidget(table);
    tables->addLayout(column);
  }

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addWidget(m_chartView, 3);
  layout->addLayout(tables, 2);
}

StatsWindow::~StatsWindow() {
  // A reading under way ends on its own in moments; what it posts dies with this object.
  if (m_reader.joinable()) m_reader.join();
}

void StatsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  Reload();
}

void StatsWindow::Reload() {
  if (m_reading) {
    m_readAgain = true;
    return;
  }
  m_reading = true;
  m_refresh->setEnabled(false);
  m_summary->setText(Texts().stats.reading);
  if (m_reader.joinable()) m_reader.join();  // it has posted its reading already
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(m_clock.Now().time_since_epoch())
          .count();
  m_reader = std::thread([this, file = m_file, nowMs] {
    StatsReading reading = ReadStats(file, nowMs, kDays);
    QMetaObject::invokeMethod(
        this, [this, reading = std::move(reading)] { Show(reading); }, Qt::QueuedConnection);
  });
}

void StatsWindow::Show(const StatsReading& reading) {
  m_reading = false;
  m_refresh->setEnabled(true);
  if (reading.error) {
    m_summary->setText(Texts().stats.readFailed + QString::fromStdString(reading.error.detail));
  } else {
    m_summary->setText(Texts().stats.summary.arg(Number(reading.stats.total.giftBoxRockets),
                                                 Number(reading.stats.total.value)));
  }
  ShowChart(reading);
  Fill(*m_rooms, reading.stats.topRooms);
  Fill(*m_anchors, reading.stats.topAnchors);
  Fill(*m_givers, reading.stats.topGivers);
  Q_EMIT Loaded();
  if (std::exchange(m_readAgain, false)) Reload();
}

void StatsWindow::ShowChart(const StatsReading& reading) {
  m_chart->removeAllSeries();
  for (QAbstractAxis* axis : m_chart->axes()) {
    m_chart->removeAxis(axis);
    delete axis;
  }

  // The kinds with the most rockets get bands of their own, the rest one band together.
  std::map<std::string, std::int64_t> totals;
  for (const history::HourGiftCount& count : reading.hourly)
    totals[count.gift] += count.giftBoxRockets;
  std::vector<std::pair<std::string, std::int64_t>> kinds(totals.begin(), totals.end());
  std::stable_sort(kinds.begin(), kinds.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const bool others = static_cast<int>(kinds.size()) > kKindsDrawn;
  const std::size_t bands = others ? kKindsDrawn + 1 : kinds.size();
  std::map<std::string, std::size_t> lineOf;
  for (std::size_t k = 0; k < kinds.size(); ++k) lineOf[kinds[k].first] = std::min(k, bands - 1);

  std::vector<std::vector<std::int64_t>> perHour(bands,
                                                 std::vector<std::int64_t>(reading.hours, 0));
  std::vector<std::int64_t> perHourTotal(static_cast<std::size_t>(reading.hours), 0);
  for (const history::HourGiftCount& count : reading.hourly) {
    const std::int64_t at = count.hour - reading.firstHour;
    if (at < 0 || at >= reading.hours) continue;
    perHour[lineOf[count.gift]][static_cast<std::size_t>(at)] += count.giftBoxRockets;
    perHourTotal[static_cast<std::size_t>(at)] += count.giftBoxRockets;
  }
  const std::int64_t most =
      perHourTotal.empty() ? 0 : *std::max_element(perHourTotal.begin(), perHourTotal.end());

  auto* x = new QCategoryAxis;
  x->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
  x->setRange(0, reading.hours);
  for (int h = 0; h <= reading.hours; ++h) {
    const std::int64_t listHour = reading.firstHour + h + kListClockOffsetHours;
    if (listHour % 24 != 0) continue;
    x->append(QString::fromStdString(history::DayText(listHour / 24).substr(5)), h);
  }
  auto* y = new QValueAxis;
  y->setRange(0, static_cast<double>(std::max<std::int64_t>(most, 4)));
  y->setLabelFormat(QStringLiteral("%d"));
  y->applyNiceNumbers();
  y->setTitleText(Texts().stats.perHour);
  m_chart->addAxis(x, Qt::AlignBottom);
  m_chart->addAxis(y, Qt::AlignLeft);

  // Stacked steps: each kind's band lies on the kinds above it in the legend, so the top edge is
  // every gift-box rocket of the hour and each band one kind's share.
  std::vector<std::int64_t> below(static_cast<std::size_t>(reading.hours), 0);
  for (std::size_t band = 0; band < bands; ++band) {
    auto* upper = new QLineSeries;
    auto* lower = new QLineSeries;
    QList<QPointF> top;
    QList<QPointF> bottom;
    for (int h = 0; h < reading.hours; ++h) {
      const auto at = static_cast<std::size_t>(h);
      const auto base = static_cast<double>(below[at]);
      below[at] += perHour[band][at];
      const auto height = static_cast<double>(below[at]);
      top << QPointF(h, height) << QPointF(h + 1, height);
      bottom << QPointF(h, base) << QPointF(h + 1, base);
    }
    upper->replace(top);
    lower->replace(bottom);
    auto* area = new QAreaSeries(upper, lower);
    upper->setParent(area);
    lower->setParent(area);
    area->setName(others && band == bands - 1 ? Texts().stats.otherKinds : Utf8(kinds[band].first));
    m_chart->addSeries(area);
    area->attachAxis(x);
    area->attachAxis(y);
    QPen edge = area->pen();
    edge.setWidthF(0.5);
    edge.setColor(area->brush().color().darker(130));
    area->setPen(edge);
  }
}

}  // namespace kestrova::window
