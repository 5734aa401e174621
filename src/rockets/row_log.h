#pragma once

#include <cstdio>
#include <string>

#include "rockets/rocket_rows.h"

// --log-rows: every new row as one line of text for tools and people watching a terminal.
namespace kestrova::rockets {

// The eight cells in UTF-8, separated by tabs, ending in a line break. A tab or line break
// inside a cell becomes a space, so that a row is always exactly one line.
std::string RowLogLine(const RocketRow& row);

// Writes each row's line to a stream and flushes it at once, so a reader sees the row as the
// window does. The stream must outlive the sink; write errors are ignored (a closed pipe must
// not stop monitoring). GUI thread only.
class RowLog final : public RowSink {
 public:
  explicit RowLog(std::FILE* out) : m_out(out) {}
  void OnRow(const RocketRow& row) override;

 private:
  std::FILE* m_out;
};

}  // namespace kestrova::rockets
