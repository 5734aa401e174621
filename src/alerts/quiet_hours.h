#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ports/ports.h"

// --quiet: hours of the day in which the desk keeps still. No sound, no page and no desktop
// notification inside them; rows are still listed, kept and pushed (a phone is what a viewer
// asleep may still want). Pure values; any thread.
namespace kestrova::alerts {

class QuietHours {
 public:
  // From `from` up to, not including, `to`, in minutes after local midnight; a span whose end
  // is before its start runs over midnight (23:00-08:00).
  struct Span {
    int from = 0;
    int to = 0;
    bool operator==(const Span&) const = default;
  };

  // None: never quiet.
  QuietHours() = default;

  // "HH:MM-HH:MM[,HH:MM-HH:MM...]" (hours 0 to 23, "24:00" as an end, so 00:00-24:00 is the
  // whole day); nothing, with the reason in `why`, for anything else or a span that starts where
  // it ends.
  static std::optional<QuietHours> Parse(std::string_view text, std::string* why = nullptr);

  bool Empty() const { return m_spans.empty(); }
  const std::vector<Span>& Spans() const { return m_spans; }
  // `minute` after local midnight, 0 to 1439.
  bool ContainsMinute(int minute) const;
  // The machine's local time: the hours a viewer sleeps are those of the clock on the wall,
  // wherever the list's Beijing times are.
  bool Contains(std::chrono::system_clock::time_point moment) const;

  bool operator==(const QuietHours&) const = default;

 private:
  std::vector<Span> m_spans;
};

// The quiet hours on the run's clock, for the outputs that keep still inside them. The clock
// must outlive it; without one it is never quiet.
class QuietClock {
 public:
  QuietClock() = default;
  QuietClock(const ports::Clock& clock, QuietHours hours)
      : m_clock(&clock), m_hours(std::move(hours)) {}
  bool QuietNow() const { return m_clock != nullptr && m_hours.Contains(m_clock->Now()); }

 private:
  const ports::Clock* m_clock = nullptr;
  QuietHours m_hours;
};

}  // namespace kestrova::alerts
