#pragma once

#include <QString>
#include <QStringList>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "app/option_table.h"
#include "history/history_export.h"

// `kestrova history`: the kept rows written to standard output, or counted (--stats). It runs
// without a display and without Qt's GUI, and reads the file while a running Kestrova writes it.
namespace kestrova::app {

struct HistoryCommandOptions {
  QString file;  // the default history unless --history
  std::optional<std::int64_t> sinceMs;
  std::optional<std::int64_t> untilMs;
  std::optional<std::int64_t> minValue;
  history::ExportFormat format = history::ExportFormat::Csv;
  bool stats = false;
};

// The subcommand's option table, through the same machinery as the program's (its docs are held
// to it as well). `nowMs` is the moment "24h" and "7d" count back from.
CommandLine HistoryCommandLine(HistoryCommandOptions& options, std::int64_t nowMs);

// `arguments` as the program got them, without the word "history": the program's name first.
// Returns the exit status: 0 done, 1 the history could not be read, 2 a mistake on the command
// line.
int RunHistoryCommand(const QStringList& arguments, std::FILE* out = stdout,
                      std::FILE* err = stderr);

}  // namespace kestrova::app
