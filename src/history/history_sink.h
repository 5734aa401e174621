#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "history/history_store.h"
#include "ports/ports.h"
#include "rows/output_ports.h"
#include "rows/row_queue.h"
#include "rows/row_sink.h"

// --history: every row the program lists, kept in the history file.
namespace kestrova::history {

// What the history is given by the program.
struct HistorySettings {
  std::string file = {};
  // Rows older than this go, at start and once a day.
  int keepDays = 90;
  // The rows received this long before the start are read back for the window to show again;
  // zero reads none (--headless has no list).
  std::chrono::seconds restoreSpan{0};
  // At most this many of them, the newest.
  int restoreMost = 1000;
  // What waits for the writer. A full queue drops new rows (rows::WhenFull::DropNewest), counts
  // them and says so.
  rows::QueueBound queueBound = rows::kHistoryQueueBound;
  StoreSettings store = {};
};

// A row sink that keeps every row in the history file. The GUI thread only copies each row into
// a bounded queue, and never waits for the writer to let go of it; a writer thread of the sink's
// own, at a lower priority than the window, opens the file (creating it and bringing its schema
// up to date), reads the rows to show again, removes rows past their retention, and then writes
// whatever the queue holds in one transaction per batch, so that a flood costs the window a copy
// per row and the file one commit per batch. A row is in the file within moments of OnRow.
//
// When the file cannot be used (locked, read-only, corrupt, full, ...) the history is off for the
// rest of the run: a note under the topic "history" says so and why, rows are no longer queued,
// and everything else goes on. Destruction writes what is still queued and closes the file.
//
// `ports.post` hands the writer's words and the restored rows to the GUI thread; empty, nothing is
// said there and OnRow may wait for the writer (benchmarks). `dailyTimer` wakes once a day for
// the retention; the sink sets its period. Holds references to the clock and the timer, which
// must outlive it. GUI thread only, except where a comment says otherwise.
class HistorySink final : public rows::RowSink {
 public:
  HistorySink(HistorySettings settings, rows::OutputPorts ports, ports::Timer& dailyTimer);
  ~HistorySink();
  HistorySink(const HistorySink&) = delete;
  HistorySink& operator=(const HistorySink&) = delete;
  HistorySink(HistorySink&&) = delete;
  HistorySink& operator=(HistorySink&&) = delete;

  void OnRow(const rows::RocketRow& row) override;
  void OnRowUpdated(const rows::RocketRow& row) override;

  // The rows read back at start, newest first, handed to `show` once they are read: at once when
  // they already are, else on a later turn of the GUI thread's loop. Each row goes to one `show`
  // only; an empty function takes none.
  void ShowRestoredOn(std::function<void(std::vector<rows::RocketRow> rows)> show);

  // Blocks until the writer has written (or dropped) everything queued so far. For tests and
  // benchmarks; the program never waits for the disk.
  void WaitWritten();

  // Whether the history has been turned off, as the GUI thread knows it.
  bool Off() const { return m_off; }
  // Rows not kept because the queue was full.
  std::uint64_t Dropped() const { return m_dropped; }

 private:
  struct Job {
    enum class Kind { Row, BoxTimes, Prune } kind = Kind::Row;
    rows::RocketRow row;
    std::int64_t pruneBeforeMs = 0;
  };
  // A job's bytes for the bound: its row's (a prune's empty row is the fixed size alone).
  static std::size_t JobBytes(const Job& job) { return rows::RowBytes(job.row); }
  using JobQueue = rows::BoundedQueue<Job, &JobBytes>;

  enum class Wait { No, Yes };
  // Queues a row's job within the bound and hands it over; false when the bound let it go.
  bool Queue(Job&& job);
  // Moves the rows the GUI thread holds to the writer's queue. Wait::No never waits for the
  // writer: when it holds the queue, the rows are handed over later.
  void HandOver(Wait wait);
  void PruneDaily();
  std::int64_t RetentionCutoffMs(std::int64_t nowMs) const;
  // Runs `task` on the GUI thread later, unless the sink has gone by then. Any thread.
  void Post(std::function<void()> task);
  void SayDropped();
  // GUI thread, on the writer's word.
  void SayOff(StoreStatus status, const std::string& detail);

  // The writer thread.
  void Run(std::int64_t startMs);
  void Start(std::int64_t startMs);
  void Prune(std::int64_t beforeMs);
  void Write(std::deque<Job>& jobs);
  void GoOff(const StoreError& error);
  void Say(std::string line);

  HistorySettings m_settings;
  rows::OutputPorts m_ports;
  ports::Timer& m_dailyTimer;

  std::mutex m_mutex;
  std::condition_variable m_wake;     // the writer: jobs, or the end
  std::condition_variable m_written;  // WaitWritten: the queue is empty and nothing is writing
  std::deque<Job> m_queue;
  // True while the writer works: first opening the file, then each batch.
  bool m_writing = true;
  bool m_stopping = false;
  // Set by the writer when the file is unusable; the GUI thread learns it through m_off.
  bool m_writerOff = false;

  // Set by the writer when it takes its queue, cleared at each hand-over: what was handed over
  // is no longer waiting.
  std::atomic<bool> m_writerTook{false};

  // GUI thread only.
  // Rows not yet handed to the writer, within the bound together with m_handedOver.
  JobQueue m_pending;
  // What the writer's queue held at the last hand-over; nothing once m_writerTook is set.
  rows::QueueLoad m_handedOver;
  bool m_handOverQueued = false;
  bool m_off = false;
  std::uint64_t m_dropped = 0;
  bool m_dropNoteQueued = false;
  std::optional<std::vector<rows::RocketRow>> m_restored;
  std::function<void(std::vector<rows::RocketRow>)> m_showRestored;
  // Tasks posted to the GUI thread hold it weakly: gone, they do nothing.
  std::shared_ptr<bool> m_alive;

  // The writer thread only.
  std::unique_ptr<HistoryStore> m_store;
  std::thread m_writer;
};

}  // namespace kestrova::history
