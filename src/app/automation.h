#pragma once

#include <QObject>

#include "window/main_window.h"
#include "app/options.h"

namespace kestrova::app {

// What the command line asks of a run beyond the described program: --start presses 按钮1 once,
// as soon as the configuration gate has enabled it; --quit-after closes the window normally
// after a while; --screenshot saves a picture of the window just before it closes. Holds the
// window by reference; it must outlive this. GUI thread only.
class Automation final : public QObject {
 public:
  Automation(const Options& options, window::MainWindow& window);

  // Call when the window has accepted its close, before anything of it is torn down, so that
  // the picture shows the window as the user last saw it.
  void BeforeClose();

 private:
  void OnButtonEnabledChanged(bool enabled);

  bool m_start;
  QString m_screenshotFile;
  window::MainWindow& m_window;
  bool m_startPressed = false;
  bool m_closing = false;
};

}  // namespace kestrova::app
