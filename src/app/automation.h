#pragma once

#include <QObject>
#include <functional>

#include "app/options.h"
#include "ports/ports.h"

namespace kestrova::app {

// What the command line asks of a run beyond the described program, the same for the window and
// for --headless: --start presses 按钮1 once, as soon as the configuration gate has enabled it;
// --quit-after closes the run normally after a while; --screenshot saves a picture just before
// the close. Holds the window by reference; it must outlive this. GUI thread only.
class Automation final : public QObject {
 public:
  struct Actions {
    // Presses 按钮1 as the user would.
    std::function<void()> press;
    // Ends the run as closing the window does.
    std::function<void()> close;
    // Saves the picture to the file; empty where there is nothing to picture.
    std::function<void(const QString& file)> screenshot;
  };

  Automation(const Options& options, const ports::Window& window, Actions actions);

  // Call whenever 按钮1 becomes enabled or disabled.
  void OnButtonEnabled(bool enabled);
  // Call when the run has accepted its close, before anything of it is torn down, so that the
  // picture shows the window as the user last saw it. Nothing is pressed after this.
  void BeforeClose();

 private:
  bool m_start;
  QString m_screenshotFile;
  const ports::Window& m_window;
  Actions m_actions;
  bool m_startPressed = false;
  bool m_closing = false;
};

}  // namespace kestrova::app
