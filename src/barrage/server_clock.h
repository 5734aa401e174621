#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "ports/ports.h"
#include "ports/types.h"

// The platform's clock, as far as its servers tell it. A box opens and closes at the server's
// moments, so a countdown or a reminder computed on a computer whose clock is off by half a
// minute is off by as much. The links report the moments the servers give (pingreq's tick,
// loginres's now); this clock is the computer's corrected by the offset they show.
namespace kestrova::barrage {

// Samples kept for the estimate. A moment reaches us late by the network's delay, and now and
// then by much more (a frame stuck behind a flood); the median of the last few is not moved by
// one such.
inline constexpr std::size_t kClockSamples = 9;
// A sample farther off than this is not the platform's clock: a computer is never set a day
// wrong, a hostile or broken server may say anything.
inline constexpr std::int64_t kLargestOffsetMs = std::int64_t{24} * 3600 * 1000;

// Beyond this the offset is said in --verbose, and beyond the second beside the status.
inline constexpr std::int64_t kClockTraceMs = 1000;
inline constexpr std::int64_t kClockNoteMs = 10000;

// The note beside the status for an offset (server minus computer) beyond kClockNoteMs, in whole
// seconds: "电脑时间比服务器快 23 秒" when the computer is ahead; empty within it.
AnsiText ClockNote(std::int64_t offsetMs);
// The --verbose line for an offset beyond kClockTraceMs: "the computer's clock is 23.4 s ahead
// of the server's"; empty within it.
std::string ClockLine(std::int64_t offsetMs);

// Reads are safe on any thread (the history and push workers stamp rows too); Observe is the
// GUI thread's, where the links run. Holds a reference to the local clock, which must outlive it.
class ServerClock final : public ports::Clock {
 public:
  explicit ServerClock(const ports::Clock& local) : m_local(local) {}

  // The local clock plus the current offset.
  std::chrono::system_clock::time_point Now() const override;
  // The uncorrected computer clock: what the links' timers and the back-off measure with, since
  // a correction arriving between two readings must not look like time passing.
  const ports::Clock& Local() const { return m_local; }

  // A moment the server gave, in Unix milliseconds, and the local moment it arrived. False when
  // the sample is refused (beyond kLargestOffsetMs).
  bool Observe(std::int64_t serverMs, std::chrono::system_clock::time_point arrivedAt);
  // Server minus computer, in milliseconds: positive when the server is ahead. 0 before any
  // sample.
  std::int64_t OffsetMs() const { return m_offsetMs.load(std::memory_order_relaxed); }
  // Told the new offset each time a sample changes it; GUI thread.
  void SetOffsetSink(std::function<void(std::int64_t offsetMs)> sink) { m_sink = std::move(sink); }

 private:
  const ports::Clock& m_local;
  std::array<std::int64_t, kClockSamples> m_samples{};
  std::size_t m_count = 0;
  std::size_t m_next = 0;
  std::atomic<std::int64_t> m_offsetMs{0};
  std::function<void(std::int64_t offsetMs)> m_sink;
};

}  // namespace kestrova::barrage
