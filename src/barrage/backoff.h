#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>

namespace kestrova::barrage {

// The wait before each reconnect attempt: first, twice that, four times, ... never more than
// the cap, each drawn up to `jitter` shorter or longer so that many clients that lost the same
// server do not all come back in the same instant. A short cap matters more than a gentle
// curve: the platform does not replay, so every second spent waiting after the server is back
// may be a rocket missed. A pure value; whoever owns a timer applies it.
class ExponentialBackoff {
 public:
  // A number in [-1, 1] for each wait; the program draws them at random, tests fix them.
  using Draw = std::function<double()>;

  explicit ExponentialBackoff(std::chrono::milliseconds first = std::chrono::seconds(1),
                              std::chrono::milliseconds cap = std::chrono::seconds(4),
                              double jitter = 0.2, Draw draw = {})
      : m_first(first), m_cap(cap), m_jitter(jitter), m_draw(std::move(draw)), m_next(first) {
    if (!m_draw) m_draw = RandomDraw();
  }

  // The delay to wait now; the one after it doubles, up to the cap.
  std::chrono::milliseconds Next() {
    const std::chrono::milliseconds base = std::min(m_next, m_cap);
    m_next = std::min(m_next * 2, m_cap);
    const double share = std::clamp(m_draw(), -1.0, 1.0) * m_jitter;
    const auto jittered = static_cast<std::chrono::milliseconds::rep>(
        static_cast<double>(base.count()) * (1.0 + share));
    return std::chrono::milliseconds(std::max<std::chrono::milliseconds::rep>(jittered, 1));
  }

  // After a connection has come up, the next failure starts from the first delay again.
  void Reset() { m_next = m_first; }

 private:
  static Draw RandomDraw() {
    return [engine = std::minstd_rand(std::random_device{}()),
            spread = std::uniform_real_distribution<double>(-1.0, 1.0)]() mutable {
      return spread(engine);
    };
  }

  std::chrono::milliseconds m_first;
  std::chrono::milliseconds m_cap;
  double m_jitter;
  Draw m_draw;
  std::chrono::milliseconds m_next;
};

}  // namespace kestrova::barrage
