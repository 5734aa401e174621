#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "rows/rocket_row.h"
#include "rows/row_queue.h"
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

// Writes each row's line to a stream as soon as it can, so a reader sees the row as the window
// does, from a writer thread of its own: the stream is often a pipe into another program, and a
// reader that stops reading must never hold the window, the hub or the pushes. The GUI thread
// only formats the line and queues it (kRowLogQueueBound); when the reader falls so far behind
// that the queue is full, the oldest lines go, and `complaints` (standard error in the program)
// is told so once, and of the count at the end. A reader that has gone (a closed pipe) ends the
// writing, said once too; monitoring goes on. Destruction writes what is queued, for at most
// kDrainLimit, and lets the rest go.
//
// The streams must outlive the sink. GUI thread only, but for the writer.
class RowLog final : public RowSink {
 public:
  static constexpr std::chrono::milliseconds kDrainLimit{2000};

  explicit RowLog(std::FILE* out, RowLogFormat format = RowLogFormat::Tsv,
                  std::FILE* complaints = stderr, QueueBound bound = kRowLogQueueBound,
                  std::chrono::milliseconds drainLimit = kDrainLimit);
  ~RowLog();
  RowLog(const RowLog&) = delete;
  RowLog& operator=(const RowLog&) = delete;
  RowLog(RowLog&&) = delete;
  RowLog& operator=(RowLog&&) = delete;

  void OnRow(const RocketRow& row) override;
  // JSON only: the row's object once more, with what it has learnt (its box's moments), on a
  // line of its own; a reader pairs it with the first by id. The tab-separated log shows the
  // cells, which never change, so it writes nothing.
  void OnRowUpdated(const RocketRow& row) override;

  // Blocks until every line queued so far is written or let go. For tests and benchmarks; the
  // program never waits for its reader.
  void WaitWritten();
  // Lines let go because the reader fell behind, or had gone.
  std::uint64_t Dropped() const;

 private:
  void Queue(std::string line);
  void Run();
  // Writes one line whole; false once the reader has gone or the end has come.
  bool WriteLine(const std::string& line);
  // The reader has gone: nothing is written any more, said once. Always false.
  bool GoneReader();
  void Complain(const std::string& line);

  std::FILE* m_out;
  RowLogFormat m_format;
  std::FILE* m_complaints;
  // The stream's descriptor when it has one (a file, a pipe, a terminal): written with write(2)
  // after poll(2), so that the end can give up on a reader that reads nothing. -1 for a stream
  // in memory, which is written through stdio and never waits.
  int m_fd;

  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_written;
  BoundedQueue<std::string, &LineBytes> m_queue;
  bool m_writing = false;
  bool m_stopping = false;
  bool m_readerGone = false;
  std::chrono::milliseconds m_drainLimit;
  std::chrono::steady_clock::time_point m_giveUpAt{};
  std::uint64_t m_dropped = 0;
  bool m_saidBehind = false;
  std::thread m_writer;
};

}  // namespace kestrova::rows
