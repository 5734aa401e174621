#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "rows/rocket_row.h"
#include "rows/row_sink.h"

// --log-rows: every new row as one line of text for tools and people watching a terminal.
namespace kestrova::rows {

enum class RowLogFormat {
  Tsv,   // the eight cells as shown
  Json,  // named fields and Unix times, for tools
};

// The eight cells in UTF-8, separated by tabs, ending in a line break. A tab or line break
// inside a cell becomes a space, so that a row is always exactly one line of eight cells, and
// every other control (text::ControlAt: C0, DEL, C1, U+2028, U+2029, the bidirectional
// controls) U+FFFD, so that nothing a sender
// put in a name acts on the terminal the row is printed on.
std::string RowLogLine(const RocketRow& row);
// The same line appended to a buffer the caller keeps, for writers of many rows.
void AppendRowLogLine(const RocketRow& row, std::string& out);

// One JSON object on one line: giver, anchor, gift, count, room, giftTime and grabEnds (Unix
// seconds, null when the gift had no time of its own or none the list can show), giftTimeText
// and grabEndsText (the cells as shown), url (the room's page, null unless the room is decimal
// digits), receivedAt (Unix seconds with milliseconds), id (the rocket's name among rows) and
// boxOpens and boxCloses (the box's own moments in Unix seconds, null until its room has told
// them), giftId (the broadcast's gfid) and category (its cl2), each empty when it had none,
// value (one gift's worth in 鱼翅, null when the gift table does not know it) and alert (false
// when the filters keep the row quiet). Texts are UTF-8.
std::string RowJsonLine(const RocketRow& row);

// The same object, for outputs that add fields of their own (a webhook's event and id), and the
// one way every output writes such an object: on one line, invalid UTF-8 replaced rather than
// refused, every control (text::ControlAt) written as a \u escape,
// so that no reader that splits lines and no terminal sees one raw; ending in a line break.
nlohmann::ordered_json RowJsonObject(const RocketRow& row);
std::string JsonLine(const nlohmann::ordered_json& object);

// Writes each row's line to a stream and flushes it at once, so a reader sees the row as the
// window does. The stream must outlive the sink; write errors are ignored (a closed pipe must
// not stop monitoring). GUI thread only.
class RowLog final : public RowSink {
 public:
  explicit RowLog(std::FILE* out, RowLogFormat format = RowLogFormat::Tsv)
      : m_out(out), m_format(format) {}
  void OnRow(const RocketRow& row) override;
  // JSON only: the row's object once more, with what it has learnt (its box's moments), on a
  // line of its own; a reader pairs it with the first by id. The tab-separated log shows the
  // cells, which never change, so it writes nothing.
  void OnRowUpdated(const RocketRow& row) override;

 private:
  void Write(const std::string& line);

  std::FILE* m_out;
  RowLogFormat m_format;
};

}  // namespace kestrova::rows
