#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <utility>

namespace kestrova::ports {

// The shape of the waits between reconnect attempts. Two needs pull against each other: the
// platform does not replay, so every second spent waiting after a server is back may be a rocket
// missed; and the platform turns away addresses that open many connections in a short time, so a
// long outage must not cost it an attempt every few seconds. So the waits stay short while the
// failures are young (a proxy restarting, a connection rotated away), which brings a server that
// was away for half a minute back within five seconds, and only failures that have gone on longer
// than that let the waits grow on, to about a minute.
struct BackoffSchedule {
  std::chrono::milliseconds first{1000};      // after the first failure
  std::chrono::milliseconds youngCap{4000};   // the longest wait while the failures are young
  std::chrono::milliseconds youngFor{30000};  // how long failures count as young
  std::chrono::milliseconds cap{60000};       // the longest wait of all
  double jitter = 0.2;                        // each wait up to this share shorter or longer
};

// The wait before each reconnect attempt: first, twice that, four times, ... up to the young cap
// while the failures are young, then on up to the cap; each drawn up to `jitter` shorter or
// longer, so that many clients that lost the same server do not all come back in the same
// instant. A pure value: the caller passes the moment of each failure and applies the wait on a
// timer of its own.
class ReconnectBackoff {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  // A number in [-1, 1] for each wait; the program draws them at random, tests fix them.
  using Draw = std::function<double()>;

  explicit ReconnectBackoff(BackoffSchedule schedule = {}, Draw draw = {})
      : m_schedule(schedule), m_draw(std::move(draw)), m_next(schedule.first) {
    if (!m_draw) m_draw = RandomDraw();
  }

  // The wait after a failure at `now`. The failures count as young from the first one since the
  // last Reset, LoggedIn or Held.
  std::chrono::milliseconds Next(TimePoint now) {
    if (!m_failingSince) m_failingSince = now;
    if (m_immediate) {
      m_immediate = false;
      return std::chrono::milliseconds(0);
    }
    const bool young = now - *m_failingSince < m_schedule.youngFor;
    const std::chrono::milliseconds base =
        std::min(m_next, young ? std::min(m_schedule.youngCap, m_schedule.cap) : m_schedule.cap);
    // Doubled from the wait actually used, so that old failures grow on from the young cap
    // rather than jumping to the cap at once.
    m_next = std::min(base * 2, m_schedule.cap);
    const double share = std::clamp(m_draw(), -1.0, 1.0) * m_schedule.jitter;
    const auto jittered = static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(base.count()) * (1.0 + share));
    return std::chrono::milliseconds(std::max<std::chrono::milliseconds::rep>(jittered, 1));
  }

  // A fresh start: the next failure waits the first wait, and failures are young again.
  void Reset() {
    m_next = m_schedule.first;
    m_failingSince.reset();
    m_immediate = false;
  }
  // A connection got the server's answer to its login: the server is there, so failures after
  // it start afresh.
  void LoggedIn() { Reset(); }
  // A connection stayed logged in long enough to show the server works: its end is routine (a
  // proxy rotating its connections), so the first retry comes at once, and then the waits as
  // after any fresh start.
  void Held() {
    Reset();
    m_immediate = true;
  }

  const BackoffSchedule& Schedule() const { return m_schedule; }

 private:
  static Draw RandomDraw() {
    return [engine = std::minstd_rand(std::random_device{}()),
            spread = std::uniform_real_distribution<double>(-1.0, 1.0)]() mutable {
      return spread(engine);
    };
  }

  BackoffSchedule m_schedule;
  Draw m_draw;
  std::chrono::milliseconds m_next;
  std::optional<TimePoint> m_failingSince;
  bool m_immediate = false;
};

}  // namespace kestrova::ports
