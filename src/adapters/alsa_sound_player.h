#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "ports/ports.h"

namespace kestrova::adapters {

// The PCM layout read from a RIFF/WAVE image; `data` points into the image.
struct WaveView {
  int channels = 0;
  int sampleRate = 0;
  int bitsPerSample = 0;
  std::span<const std::uint8_t> data;
};

// The "fmt " and "data" chunks of a PCM wave, or nothing when the image is not one we can play
// (truncated, another encoding, chunks running past the end).
std::optional<WaveView> ReadWave(std::span<const std::uint8_t> wave);

// Where the chimes sound: one wave at a time, from the player's thread.
class PcmDevice {
 public:
  virtual ~PcmDevice() = default;
  // Plays the wave to its end, or until `stop` turns true; empty when it played, else why it
  // could not.
  virtual std::string Play(const WaveView& wave, const std::atomic<bool>& stop) = 0;
};

// An ALSA device by ALSA's name ("default"; "null" is a device-free sink for tests).
class AlsaPcmDevice final : public PcmDevice {
 public:
  explicit AlsaPcmDevice(std::string name);
  std::string Play(const WaveView& wave, const std::atomic<bool>& stop) override;

 private:
  std::string m_name;
};

// Plays the waves one after another on one thread of its own, so the window never waits. A
// flood of rockets is a few chimes, not a thread each: at most kMostWaiting wait, and a wave
// already waiting is not queued again (one chime says as much as twenty). A device that fails
// is said once (`complain`, from the player's thread) and tried again kRetryAfter later; the
// chimes between are dropped. Otherwise silence is all a missing device means.
class AlsaSoundPlayer final : public ports::SoundPlayer {
 public:
  using Complaint = std::function<void(const std::string& why)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kMostWaiting = 2;
  static constexpr std::chrono::seconds kRetryAfter{60};

  explicit AlsaSoundPlayer(std::string device = "default", Complaint complain = {});
  AlsaSoundPlayer(std::unique_ptr<PcmDevice> device, Complaint complain, Now now);
  // Stops the thread; a chime still sounding is cut short.
  ~AlsaSoundPlayer() override;
  AlsaSoundPlayer(const AlsaSoundPlayer&) = delete;
  AlsaSoundPlayer& operator=(const AlsaSoundPlayer&) = delete;
  AlsaSoundPlayer(AlsaSoundPlayer&&) = delete;
  AlsaSoundPlayer& operator=(AlsaSoundPlayer&&) = delete;

  void Play(std::span<const std::uint8_t> wave) override;

  // Returns once nothing waits or sounds; for tests.
  void WaitIdle();
  // Threads the player has started: one at most, ever.
  int ThreadsStarted() const;

 private:
  void Run();
  void PlayOne(const WaveView& wave);

  std::unique_ptr<PcmDevice> m_device;
  Complaint m_complain;
  Now m_now;
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  std::condition_variable m_idle;
  std::deque<WaveView> m_waiting;
  bool m_playing = false;
  std::atomic<bool> m_stop{false};
  int m_threads = 0;
  // Only the player's thread reads and writes these.
  std::optional<std::chrono::steady_clock::time_point> m_retryAt;
  bool m_said = false;
  std::thread m_thread;
};

}  // namespace kestrova::adapters
