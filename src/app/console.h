#pragma once

#include <QString>
#include <cstdio>

#include "ports/ports.h"

// What Kestrova says on the terminal besides its rows: status lines in headless mode, --verbose
// troubleshooting, and Qt's own messages, each line with the local time in front. Any thread;
// lines are written whole.
namespace kestrova::app {

// "2026-12-12 20:44:00.123 <text>" on `stream`, flushed.
void PrintTimedLine(std::FILE* stream, const QString& text);

// The troubleshooting trace for --verbose, on standard error; empty when not verbose.
ports::Trace VerboseTrace(bool verbose);

// Qt's debug, info and warning messages are for troubleshooting: shown with --verbose only, so
// that a normal run keeps its terminal clean. Critical and fatal ones are always shown.
void InstallQtMessageFilter(bool verbose);

}  // namespace kestrova::app
