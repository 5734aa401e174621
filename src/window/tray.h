#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ports/types.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace kestrova::window {

class MainWindow;

// The program in the system tray: an icon that shows how many gift boxes can still be grabbed
// (or are about to open), as a number on the icon and in its tooltip together with the standing
// notes, and a menu: show or hide the window, start or stop monitoring (按钮1, with its caption
// and its enabled state), what the program adds (settings, statistics), quit. A click on the
// icon shows or hides the window as well.
//
// The menu and the texts exist whether or not an icon is shown, so that they can be driven where
// the desktop has no tray (offscreen). Holds the window by reference; it must outlive this. GUI
// thread only.
class Tray final : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY_MOVE(Tray)

 public:
  enum class Icon {
    // Shown only where the desktop has a system tray.
    IfAvailable,
    // Shown whatever the desktop says (for tests; Qt leaves it unseen where there is no tray).
    Always,
  };

  // `extra`: actions the program owns, put between start/stop and quit (a null one is skipped).
  Tray(MainWindow& window, Icon icon, const std::vector<QAction*>& extra,
       QObject* parent = nullptr);
  ~Tray() override;

  // Whether the tray shows an icon: only then can a hidden window be found again.
  bool IconShown() const { return m_icon != nullptr; }

  // A standing note by topic, as the window's status bar shows it; an empty text withdraws it.
  void SetNote(const std::string& topic, const AnsiText& text);

  QMenu& Menu() { return *m_menu; }
  QAction& ShowHideAction() { return *m_showHide; }
  QAction& StartStopAction() { return *m_startStop; }
  QAction& QuitAction() { return *m_quit; }
  // What the icon says: its tooltip and the count drawn on it.
  QString ToolTip() const { return m_toolTip; }
  int Count() const { return m_count; }
  QIcon CurrentIcon() const { return m_currentIcon; }

  // A balloon from the icon, where the desktop shows them; the last one said, for tests.
  void ShowMessage(const QString& title, const QString& text);
  QString LastMessage() const { return m_lastMessage; }

  // Reads the window again (the count, 按钮1's caption and state, the window shown or hidden);
  // runs by itself when any of them may have changed.
  void Refresh();

 Q_SIGNALS:
  // The menu's 退出: the program decides how it ends.
  void QuitRequested();

 private:
  void ToggleWindow();
  void QueueRefresh();
  void UpdateIcon();

  MainWindow& m_window;
  QString m_lastMessage;
  std::unique_ptr<QMenu> m_menu;
  QAction* m_showHide = nullptr;
  QAction* m_startStop = nullptr;
  QAction* m_quit = nullptr;
  QSystemTrayIcon* m_icon = nullptr;
  QIcon m_baseIcon;
  QIcon m_currentIcon;
  QString m_toolTip;
  int m_count = -1;
  bool m_refreshQueued = false;
  std::vector<std::pair<std::string, AnsiText>> m_notes;
};

}  // namespace kestrova::window
