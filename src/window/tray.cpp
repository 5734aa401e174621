#include "window/tray.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <algorithm>

#include "adapters/qt_text.h"
#include "window/main_window.h"
#include "window/window_texts.h"

namespace kestrova::window {

namespace {

constexpr int kIconPixels = 64;

// The program's icon, or where there is none (a test without the resources) a plain square in
// the icon's colour, so that the number still has something to sit on.
QIcon BaseIcon() {
  QIcon icon = QApplication::windowIcon();
  if (!icon.isNull() && !icon.availableSizes().isEmpty()) return icon;
  QPixmap square(kIconPixels, kIconPixels);
  square.fill(QColor(0xe8, 0x5d, 0x22));
  return {square};
}

// The icon with the count in a red disc at its lower right; the icon alone for none. Trays draw
// icons at 16 to 24 pixels, so the disc takes over half the icon and the digits are bold.
QIcon CountedIcon(const QIcon& base, int count) {
  if (count <= 0) return base;
  QPixmap pixmap = base.pixmap(kIconPixels, kIconPixels);
  if (pixmap.size() != QSize(kIconPixels, kIconPixels)) {
    pixmap = pixmap.scaled(kIconPixels, kIconPixels, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF disc(kIconPixels * 0.36, kIconPixels * 0.36, kIconPixels * 0.64, kIconPixels * 0.64);
  painter.setPen(QPen(Qt::white, 3));
  painter.setBrush(QColor(0xd0, 0x10, 0x20));
  painter.drawEllipse(disc);
  const QString text = count > 99 ? QStringLiteral("99+") : QString::number(count);
  QFont font = painter.font();
  font.setBold(true);
  font.setPixelSize(text.size() == 1 ? 32 : text.size() == 2 ? 26 : 18);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(disc, Qt::AlignCenter, text);
  painter.end();
  return {pixmap};
}

}  // namespace

Tray::Tray(MainWindow& window, Icon icon, const std::vector<QAction*>& extra, QObject* parent)
    : QObject(parent), m_window(window), m_menu(std::make_unique<QMenu>()) {
  m_menu->setObjectName(QStringLiteral("托盘菜单"));
  m_showHide = m_menu->addAction(Texts().tray.hideWindow);
  connect(m_showHide, &QAction::triggered, this, &Tray::ToggleWindow);
  m_startStop = m_menu->addAction(window.Button().text());
  // The button itself is clicked, so that what follows is exactly what its click does.
  connect(m_startStop, &QAction::triggered, this, [this] {
    if (m_window.Button().isEnabled()) m_window.Button().click();
    Refresh();
  });
  m_menu->addSeparator();
  for (QAction* action : extra) {
    if (action != nullptr) m_menu->addAction(action);
  }
  m_menu->addSeparator();
  m_quit = m_menu->addAction(Texts().tray.quit);
  connect(m_quit, &QAction::triggered, this, &Tray::QuitRequested);
  connect(m_menu.get(), &QMenu::aboutToShow, this, &Tray::Refresh);

  // The count changes when rows come, when a box's moments arrive and when a box opens or
  // closes: each of these touches the model. The model forgets a closed box only after it has
  // repainted it, so the count is read once the model is done.
  RocketListModel& model = window.Model();
  connect(&model, &QAbstractItemModel::rowsInserted, this, &Tray::QueueRefresh);
  connect(&model, &QAbstractItemModel::rowsRemoved, this, &Tray::QueueRefresh);
  connect(&model, &QAbstractItemModel::dataChanged, this, &Tray::QueueRefresh);
  connect(&model, &QAbstractItemModel::modelReset, this, &Tray::QueueRefresh);
  connect(&window, &MainWindow::ButtonEnabledChanged, this, &Tray::QueueRefresh);
  connect(&window, &MainWindow::ButtonClicked, this, &Tray::QueueRefresh);

  m_baseIcon = BaseIcon();
  if (icon == Icon::Always || QSystemTrayIcon::isSystemTrayAvailable()) {
    m_icon = new QSystemTrayIcon(this);
    m_icon->setContextMenu(m_menu.get());
    connect(m_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
              if (reason == QSystemTrayIcon::Trigger) ToggleWindow();
            });
  }
  Refresh();
  if (m_icon != nullptr) m_icon->show();
}

Tray::~Tray() {
  if (m_icon != nullptr) m_icon->hide();
}

void Tray::ShowMessage(const QString& title, const QString& text) {
  m_lastMessage = text;
  if (m_icon != nullptr) m_icon->showMessage(title, text, QSystemTrayIcon::Information);
}

void Tray::SetNote(const std::string& topic, const AnsiText& text) {
  const auto found = std::find_if(m_notes.begin(), m_notes.end(),
                                  [&topic](const auto& note) { return note.first == topic; });
  if (text.empty()) {
    if (found != m_notes.end()) m_notes.erase(found);
  } else if (found != m_notes.end()) {
    found->second = text;
  } else {
    m_notes.emplace_back(topic, text);
  }
  Refresh();
}

void Tray::Refresh() {
  m_refreshQueued = false;
  const bool shown = m_window.isVisible() && !m_window.isMinimized();
  const WindowTexts::TrayTexts& texts = Texts().tray;
  m_showHide->setText(shown ? texts.hideWindow : texts.showWindow);
  m_startStop->setText(m_window.Button().text());
  m_startStop->setEnabled(m_window.Button().isEnabled());

  const int count = m_window.Model().OpenRowCount();
  QString tip = m_window.windowTitle() + QLatin1Char('\n') +
                (count > 0 ? texts.openBoxes.arg(count) : texts.noOpenBoxes);
  for (const auto& note : m_notes) tip += QLatin1Char('\n') + adapters::FromAnsi(note.second);
  if (tip != m_toolTip) {
    m_toolTip = tip;
    if (m_icon != nullptr) m_icon->setToolTip(tip);
  }
  if (count != m_count) {
    m_count = count;
    UpdateIcon();
  }
}

void Tray::QueueRefresh() {
  if (m_refreshQueued) return;
  m_refreshQueued = true;
  QMetaObject::invokeMethod(this, &Tray::Refresh, Qt::QueuedConnection);
}

void Tray::UpdateIcon() {
  m_currentIcon = CountedIcon(m_baseIcon, m_count);
  if (m_icon != nullptr) m_icon->setIcon(m_currentIcon);
}

void Tray::ToggleWindow() {
  if (m_window.isVisible() && !m_window.isMinimized()) {
    m_window.hide();
  } else {
    m_window.showNormal();
    m_window.raise();
    m_window.activateWindow();
  }
  Refresh();
}

}  // namespace kestrova::window
