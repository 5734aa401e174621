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

// Watches the event loop for stalls while it lives: a timer asks to run every 10 ms, and the
// longest it was kept waiting beyond that is the longest time the window could not react. For
// --verbose, which reports it at the end and each stall of 50 ms or more as it ends; it costs a
// hundred wake-ups a second, so only then.
class StallWatch final : public QObject {
 public:
  StallWatch();
  int LongestStallMs() const { return m_longestMs; }

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  QElapsedTimer m_clock;
  qint64 m_lastMs = 0;
  int m_longestMs = 0;
};

// Qt's debug, info and warning messages are for troubleshooting: shown with --verbose only, so
// that a normal run keeps its terminal clean. Critical and fatal ones are always shown.
void InstallQtMessageFilter(bool verbose);

}  // namespace kestrova::adapters
