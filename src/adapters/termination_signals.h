#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>

namespace kestrova::adapters {

// Turns SIGINT and SIGTERM into a call on the GUI thread, so that a terminal's Ctrl+C, a
// session's logout or a `kill` end the run the way closing the window does: the destroy handler
// and the exit hook still run. The handler itself only writes a byte to a pipe, which is all a
// signal handler may safely do. One instance at a time; the previous handlers come back when it
// goes away. GUI thread only.
class TerminationSignals final : public QObject {
 public:
  explicit TerminationSignals(std::function<void()> onSignal);
  ~TerminationSignals() override;
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

 private:
  void OnReadable();

  std::function<void()> m_onSignal;
  int m_readFd = -1;
  int m_writeFd = -1;
  QSocketNotifier* m_notifier = nullptr;
};

}  // namespace kestrova::adapters
