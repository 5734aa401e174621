#include "rockets/row_log.h"

#include "text/text.h"

namespace kestrova::rockets {

std::string RowLogLine(const RocketRow& row) {
  std::string line;
  for (int column = 0; column < kColumnCount; ++column) {
    if (column > 0) line += '\t';
    const std::size_t start = line.size();
    line += text::GbkToUtf8(row.cells[static_cast<std::size_t>(column)]);
    for (std::size_t i = start; i < line.size(); ++i) {
      if (line[i] == '\t' || line[i] == '\n' || line[i] == '\r') line[i] = ' ';
    }
  }
  line += '\n';
  return line;
}

void RowLog::OnRow(const RocketRow& row) {
  const std::string line = RowLogLine(row);
  std::fwrite(line.data(), 1, line.size(), m_out);
  std::fflush(m_out);
}

}  // namespace kestrova::rockets
