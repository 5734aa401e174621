#include "history/history_sink.h"

#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <utility>

#include "history/history_texts.h"
#include "text/code_page.h"

namespace kestrova::history {
namespace {

constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr int kWriterNice = 10;

std::int64_t UnixMs(std::chrono::system_clock::time_point moment) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

}  // namespace

HistorySink::HistorySink(HistorySettings settings, rows::OutputPorts ports,
                         ports::Timer& dailyTimer)
    : m_settings(std::move(settings)),
      m_ports(std::move(ports)),
      m_dailyTimer(dailyTimer),
      // The rows already queued are kept in order; a flood beyond the bound loses its newest.
      m_pending(m_settings.queueBound, rows::WhenFull::DropNewest),
      m_alive(std::make_shared<bool>(true)) {
  const std::int64_t startMs = UnixMs(m_ports.clock.Now());
  // The start's own retention is the writer's first job; the timer takes the days after it.
  m_dailyTimer.SetTick([this] { PruneDaily(); });
  m_dailyTimer.SetPeriod(static_cast<int>(kDayMs));
  m_writer = std::thread([this, startMs] { Run(startMs); });
}

HistorySink::~HistorySink() {
  m_dailyTimer.SetPeriod(0);
  m_dailyTimer.SetTick({});
  HandOver(Wait::Yes);
  {
    const std::lock_guard lock(m_mutex);
    m_stopping = true;
  }
  m_wake.notify_one();
  m_writer.join();
  // Whatever the writer said on its way out is not for a sink that has gone.
  m_alive.reset();
}

void HistorySink::Post(std::function<void()> task) {
  if (!m_ports.post) return;
  m_ports.post([alive = std::weak_ptr<bool>(m_alive), task = std::move(task)] {
    if (alive.lock()) task();
  });
}

std::int64_t HistorySink::RetentionCutoffMs(std::int64_t nowMs) const {
  return nowMs - static_cast<std::int64_t>(m_settings.keepDays) * kDayMs;
}

void HistorySink::OnRow(const rows::RocketRow& row) {
  if (m_off) return;
  if (Queue({.kind = Job::Kind::Row, .row = row})) return;
  ++m_dropped;
  SayDropped();
}

void HistorySink::OnRowUpdated(const rows::RocketRow& row) {
  if (m_off || !row.boxOpens || !row.boxCloses || row.id.empty()) return;
  rows::RocketRow times;
  times.id = row.id;
  times.receivedAt = row.receivedAt;
  times.boxOpens = row.boxOpens;
  times.boxCloses = row.boxCloses;
  if (!Queue({.kind = Job::Kind::BoxTimes, .row = std::move(times)})) {
    ++m_dropped;
    SayDropped();
  }
}

void HistorySink::PruneDaily() {
  if (m_off) return;
  Job job;
  job.kind = Job::Kind::Prune;
  job.pruneBeforeMs = RetentionCutoffMs(UnixMs(m_ports.clock.Now()));
  // The retention is one small job a day and is never the one dropped.
  m_pending.PushAlways(std::move(job));
  HandOver(Wait::No);
}

bool HistorySink::Queue(Job&& job) {
  // What the writer was handed and has not taken yet counts against the bound too.
  const rows::QueueLoad handed =
      m_writerTook.load(std::memory_order_relaxed) ? rows::QueueLoad{} : m_handedOver;
  if (m_pending.Push(std::move(job), handed)) return false;
  HandOver(Wait::No);
  return true;
}

void HistorySink::HandOver(Wait wait) {
  if (m_pending.Empty()) return;
  std::unique_lock lock(m_mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The writer holds the queue for a moment; should it be preempted right then, the window
    // would wait for it. The rows wait instead, for the next row or the loop's next turn.
    if (wait == Wait::No && m_ports.post) {
      if (!m_handOverQueued) {
        m_handOverQueued = true;
        Post([this] {
          m_handOverQueued = false;
          HandOver(Wait::No);
        });
      }
      return;
    }
    lock.lock();
  }
  // An empty writer's queue has been taken whole since the last hand-over.
  if (m_queue.empty()) m_handedOver = {};
  m_handedOver += m_pending.Load();
  m_pending.MoveAllTo(m_queue);
  m_writerTook.store(false, std::memory_order_relaxed);
  lock.unlock();
  m_wake.notify_one();
}

void HistorySink::ShowRestoredOn(std::function<void(std::vector<rows::RocketRow>)> show) {
  m_showRestored = std::move(show);
  if (!m_restored || !m_showRestored) return;
  std::vector<rows::RocketRow> rows = std::move(*m_restored);
  m_restored.reset();
  m_showRestored(std::move(rows));
}

void HistorySink::WaitWritten() {
  HandOver(Wait::Yes);
  std::unique_lock lock(m_mutex);
  m_written.wait(lock, [this] { return m_queue.empty() && !m_writing; });
}

void HistorySink::SayDropped() {
  // One note per turn of the loop, however many rows a flood drops in it.
  if (m_dropNoteQueued) return;
  m_dropNoteQueued = true;
  Post([this] {
    m_dropNoteQueued = false;
    if (!m_off && m_ports.notes) m_ports.notes(kNoteTopic, DroppedNote(m_dropped));
  });
}

void HistorySink::SayOff(StoreStatus status, const std::string& detail) {
  if (m_off) return;
  m_off = true;
  if (m_ports.trace) m_ports.trace("history: off: " + detail);
  if (m_ports.notes) m_ports.notes(kNoteTopic, OffNote(status));
}

void HistorySink::GoOff(const StoreError& error) {
  {
    const std::lock_guard lock(m_mutex);
    m_writerOff = true;
  }
  Post([this, status = error.status, detail = error.detail] { SayOff(status, detail); });
}

void HistorySink::Say(std::string line) {
  Post([this, line = std::move(line)] {
    if (m_ports.trace) m_ports.trace(line);
  });
}

void HistorySink::Run(std::int64_t startMs) {
  // The writer gives way to the window: on a busy machine rows wait in the queue, not the window
  // for the writer. (Linux gives each thread a nice value of its own.)
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kWriterNice);
  HistoryStore::Opened opened =
      HistoryStore::Open(m_settings.file, Access::Write, m_settings.store);
  m_store = std::move(opened.store);
  if (opened.error) {
    GoOff(opened.error);
  } else {
    Say("history: " + m_settings.file + ", schema version " +
        std::to_string(m_store->SchemaVersion()) + ", rows kept " +
        std::to_string(m_settings.keepDays) + " days");
    Start(startMs);
  }

  std::unique_lock lock(m_mutex);
  m_writing = false;
  m_written.notify_all();
  for (;;) {
    m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
    if (m_queue.empty()) break;  // stopping, and everything is written
    // Taken whole in constant time: the GUI thread never waits for a batch to be moved.
    std::deque<Job> jobs;
    jobs.swap(m_queue);
    m_writerTook.store(true, std::memory_order_relaxed);
    const bool off = m_writerOff;
    m_writing = true;
    lock.unlock();
    if (!off) Write(jobs);
    jobs.clear();
    lock.lock();
    m_writing = false;
    if (m_queue.empty()) m_written.notify_all();
  }
  lock.unlock();
  m_store.reset();
}

void HistorySink::Start(std::int64_t startMs) {
  if (m_settings.restoreSpan.count() > 0) {
    std::vector<StoredRow> stored;
    const std::int64_t sinceMs =
        startMs -
        std::chrono::duration_cast<std::chrono::milliseconds>(m_settings.restoreSpan).count();
    if (StoreError error =
            m_store->ReadRecent(sinceMs, startMs / 1000, m_settings.restoreMost, stored)) {
      GoOff(error);
      return;
    }
    std::vector<rows::RocketRow> rows;
    rows.reserve(stored.size());
    for (const StoredRow& row : stored) {
      rows.push_back(ToRocketRow(row));
      rows.back().replayed = true;
    }
    Post([this, rows = std::move(rows)]() mutable {
      if (m_showRestored) {
        m_showRestored(std::move(rows));
      } else {
        m_restored = std::move(rows);
      }
    });
  }
  Prune(RetentionCutoffMs(startMs));
}

void HistorySink::Prune(std::int64_t beforeMs) {
  std::int64_t removed = 0;
  if (StoreError error = m_store->Prune(beforeMs, &removed)) {
    GoOff(error);
    return;
  }
  if (removed > 0)
    Say("history: " + std::to_string(removed) + " rows past their retention removed");
}

void HistorySink::Write(std::deque<Job>& jobs) {
  std::vector<WriteOp> ops;
  ops.reserve(jobs.size());
  std::optional<std::int64_t> pruneBeforeMs;
  for (Job& job : jobs) {
    switch (job.kind) {
      case Job::Kind::Row:
        ops.emplace_back(ToStoredRow(job.row));
        break;
      case Job::Kind::BoxTimes:
        ops.emplace_back(BoxTimes{text::GbkToUtf8(job.row.id), UnixMs(job.row.receivedAt),
                                  *job.row.boxOpens, *job.row.boxCloses});
        break;
      case Job::Kind::Prune:
        pruneBeforeMs = job.pruneBeforeMs;
        break;
    }
  }
  if (StoreError error = m_store->Write(ops)) {
    GoOff(error);
    return;
  }
  if (pruneBeforeMs) Prune(*pruneBeforeMs);
}

}  // namespace kestrova::history
