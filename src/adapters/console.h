#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <cstdio>

#include "ports/ports.h"

// What Kestrova says on the terminal besides its rows: status lines in headless mode, --verbose
// troubleshooting, and Qt's own messages, each line with the local time in front. Any thread;
// lines are written whole.
namespace kestrova::adapters {

// "2026-12-12 20:44:00.123 <text>" on `stream`, flushed, as one line that a terminal only shows:
// a tab or line break in the text is written as a space, any other control character (C0, DEL,
// C1, U+2028, U+2029) as U+FFFD.
void PrintTimedLine(std::FILE* stream, const QString& text);

// The troubleshooting trace for --verbose, on standard error; empty when not verbose.
ports::Trace VerboseTrace(bool verbose);

// Times each turn of the event loop while it lives, for --verbose: a turn runs from the first
// event the loop delivers after it last looked for work to the moment it is about to look again
// (QAbstractEventDispatcher::aboutToBlock), and the longest turn is the longest the window could
// not react. Each turn of 50 ms or more is said when it ends, so that it can be laid beside the
// connection events around it. It only listens: nothing of its own runs while the loop waits, so
// it costs no wake-ups. Events of a loop nested in a turn count towards that turn. Main thread.
class StallWatch final : public QObject {
 public:
  StallWatch();
  ~StallWatch() override;
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;

  int LongestStallMs() const { return static_cast<int>(m_longestNs / 1'000'000); }
  // Turns of 50 ms or more.
  int NoticeableStalls() const { return m_noticeable; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void EndTurn();

  QElapsedTimer m_clock;
  // -1 between turns.
  qint64 m_turnStartNs = -1;
  qint64 m_longestNs = 0;
  int m_noticeable = 0;
  QMetaObject::Connection m_aboutToBlock;
};

// Qt's debug, info and warning messages are for troubleshooting: shown with --verbose only, so
// that a normal run keeps its terminal clean. Critical and fatal ones are always shown.
void InstallQtMessageFilter(bool verbose);

}  // namespace kestrova::adapters
