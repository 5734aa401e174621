#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>
#include <cstdint>
#include <span>

#include "ports/ports.h"

// What the benchmarks that drive the real window share: outputs that stay silent, and a way to
// let the event loop run until something has happened.
namespace kestrova::bench {

struct SilentSound final : ports::SoundPlayer {
  void Play(std::span<const std::uint8_t> /*wave*/) override {}
};

struct NoBrowser final : ports::UrlOpener {
  void Open(const AnsiText& /*url*/) override {}
};

// Turns the event loop until done(), looked at every checkMs, or the deadline; true when done()
// became true.
template <typename Done>
bool RunEventLoopUntil(Done&& done, int deadlineMs, int checkMs) {
  QElapsedTimer elapsed;
  elapsed.start();
  QEventLoop loop;
  QTimer check;
  bool met = false;
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    met = done();
    if (met || elapsed.elapsed() > deadlineMs) loop.quit();
  });
  check.start(checkMs);
  loop.exec();
  return met;
}

}  // namespace kestrova::bench
