#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ports/ports.h"
#include "rows/output_ports.h"
#include "rows/rocket_row.h"
#include "text/code_page.h"

// What the push tests share: a stand-in for the GUI thread's queue and a wait that turns it, a
// clock that runs faster than the wall clock, and rows to push.
namespace kestrova::push::testing {

// The sinks post their notes and trace lines here from their own threads; the test runs them on
// its own thread, as the program's event loop would, and keeps what they said (as UTF-8).
class GuiThread {
 public:
  rows::Post MakePost() {
    return [this](std::function<void()> task) {
      const std::lock_guard lock(m_mutex);
      m_tasks.push_back(std::move(task));
    };
  }
  ports::Notes MakeNotes() {
    return [this](const std::string& topic, const AnsiText& text) {
      notes.emplace_back(topic, text::GbkToUtf8(text));
    };
  }
  ports::Trace MakeTrace() {
    return [this](const std::string& line) { traces.push_back(line); };
  }
  // Runs what has been posted so far.
  void Run() {
    std::vector<std::function<void()>> tasks;
    {
      const std::lock_guard lock(m_mutex);
      tasks.swap(m_tasks);
    }
    for (const auto& task : tasks) task();
  }
  // Every note and trace line so far, one per line, for looking for what must not be there.
  std::string Everything() {
    Run();
    std::string all;
    for (const auto& [topic, text] : notes) all += topic + " " + text + "\n";
    for (const std::string& line : traces) all += line + "\n";
    return all;
  }
  // The last text noted, empty when none or withdrawn.
  std::string LastNote() {
    Run();
    return notes.empty() ? std::string() : notes.back().second;
  }

  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::string> traces;

 private:
  std::mutex m_mutex;
  std::vector<std::function<void()>> m_tasks;
};

// Waits until `done` holds, within `bound`, turning the stand-in GUI thread meanwhile (so that
// `done` may look at what the sink said). Whether it came to hold.
template <typename Done>
bool WaitUntil(GuiThread& gui, Done done,
               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  gui.Run();
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gui.Run();
  }
  return true;
}

// A wall clock that runs `speed` times as fast from `start`: the sinks' view of time in tests
// that would otherwise wait for minutes of it. Thread-safe.
class FastClock final : public ports::Clock {
 public:
  FastClock(std::int64_t startUnixSeconds, int speed)
      : m_start(std::chrono::seconds(startUnixSeconds)),
        m_realStart(std::chrono::steady_clock::now()),
        m_speed(speed) {}
  std::chrono::system_clock::time_point Now() const override {
    return m_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                         (std::chrono::steady_clock::now() - m_realStart) * m_speed);
  }
  // Seconds on this clock since its start.
  double SecondsAt(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration<double>(at - m_realStart).count() * m_speed;
  }
  // Real time for `seconds` on this clock.
  std::chrono::milliseconds Real(double seconds) const {
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000 / m_speed));
  }

 private:
  std::chrono::system_clock::time_point m_start;
  std::chrono::steady_clock::time_point m_realStart;
  int m_speed;
};

// A gift-box row as recognition makes it, with ASCII texts where the cells are 936.
inline rows::RocketRow Row(const std::string& id, std::int64_t giftSeconds,
                           const std::string& room = "5201314") {
  rows::RocketRow row;
  row.cells = {"[有礼包]", "giver " + id, "anchor", "rocket", "1", "12:00:00", "12:02:00", room};
  for (AnsiText& cell : row.cells) cell = text::Utf8ToGbk(cell);
  row.giftSeconds = giftSeconds;
  row.receivedAt = std::chrono::system_clock::time_point(std::chrono::seconds(giftSeconds));
  row.bid = id;
  row.id = id;
  return row;
}

}  // namespace kestrova::push::testing
