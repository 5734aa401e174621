#include "adapters/alsa_sound_player.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

namespace kestrova::adapters {

namespace {

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// ALSA writes its complaints (no card, no such device) to stderr by default; a machine without
// sound is normal for this program, so they are silenced.
void QuietAlsaError(const char* /*file*/, int /*line*/, const char* /*function*/, int /*error*/,
                    const char* /*format*/, ...) {}

std::string AlsaError(const char* what, int error) {
  return std::string(what) + ": " + snd_strerror(error);
}

// A chime is written in small pieces, so that the end of the program need not wait for it.
constexpr snd_pcm_uframes_t kPieceFrames = 1024;

std::string WriteAll(snd_pcm_t* pcm, const WaveView& wave, const std::atomic<bool>& stop) {
  const std::size_t frameBytes =
      static_cast<std::size_t>(wave.channels) * static_cast<std::size_t>(wave.bitsPerSample / 8);
  const std::uint8_t* cursor = wave.data.data();
  snd_pcm_uframes_t framesLeft = wave.data.size() / frameBytes;
  int recoveries = 0;
  while (framesLeft > 0 && !stop.load()) {
    const snd_pcm_sframes_t written =
        snd_pcm_writei(pcm, cursor, std::min(framesLeft, kPieceFrames));
    if (written < 0) {
      // An underrun or a suspend can be recovered a few times; anything else ends the chime.
      if (++recoveries > 4 || snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0) {
        return AlsaError("write", static_cast<int>(written));
      }
      continue;
    }
    cursor += static_cast<std::size_t>(written) * frameBytes;
    framesLeft -= static_cast<snd_pcm_uframes_t>(written);
  }
  return {};
}

}  // namespace

std::optional<WaveView> ReadWave(std::span<const std::uint8_t> wave) {
  if (wave.size() < 12 || std::memcmp(wave.data(), "RIFF", 4) != 0 ||
      std::memcmp(wave.data() + 8, "WAVE", 4) != 0) {
    return std::nullopt;
  }
  WaveView view;
  bool haveFormat = false;
  std::size_t at = 12;
  while (wave.size() - at >= 8) {
    const std::uint8_t* chunk = wave.data() + at;
    const std::uint32_t size = Le32(chunk + 4);
    const std::size_t bodyAt = at + 8;
    if (size > wave.size() - bodyAt) return std::nullopt;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) return std::nullopt;
      const std::uint8_t* body = chunk + 8;
      if (Le16(body) != 1) return std::nullopt;  // PCM only
      view.channels = Le16(body + 2);
      view.sampleRate = static_cast<int>(Le32(body + 4));
      view.bitsPerSample = Le16(body + 14);
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return std::nullopt;
      view.data = wave.subspan(bodyAt, size);
      if (view.channels < 1 || view.channels > 8 || view.sampleRate < 1000 ||
          view.sampleRate > 192000 || (view.bitsPerSample != 8 && view.bitsPerSample != 16)) {
        return std::nullopt;
      }
      return view;
    }
    // Chunks are padded to an even length.
    const std::size_t next = bodyAt + size + (size & 1U);
    if (next <= at || next > wave.size()) break;
    at = next;
  }
  return std::nullopt;
}

AlsaPcmDevice::AlsaPcmDevice(std::string name) : m_name(std::move(name)) {
  static const bool quieted = [] {
    snd_lib_error_set_handler(&QuietAlsaError);
    return true;
  }();
  static_cast<void>(quieted);
}

std::string AlsaPcmDevice::Play(const WaveView& wave, const std::atomic<bool>& stop) {
  snd_pcm_t* pcm = nullptr;
  if (const int error = snd_pcm_open(&pcm, m_name.c_str(), SND_PCM_STREAM_PLAYBACK, 0); error < 0) {
    return AlsaError(m_name.c_str(), error);
  }
  const snd_pcm_format_t format =
      wave.bitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
  if (const int error = snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED,
                                           static_cast<unsigned>(wave.channels),
                                           static_cast<unsigned>(wave.sampleRate), 1, 500000);
      error < 0) {
    snd_pcm_close(pcm);
    return AlsaError("format", error);
  }
  std::string failure = WriteAll(pcm, wave, stop);
  if (stop.load()) {
    snd_pcm_drop(pcm);
  } else {
    snd_pcm_drain(pcm);
  }
  snd_pcm_close(pcm);
  return failure;
}

AlsaSoundPlayer::AlsaSoundPlayer(std::string device, Complaint complain)
    : AlsaSoundPlayer(std::make_unique<AlsaPcmDevice>(std::move(device)), std::move(complain),
                      [] { return std::chrono::steady_clock::now(); }) {}

AlsaSoundPlayer::AlsaSoundPlayer(std::unique_ptr<PcmDevice> device, Complaint complain, Now now)
    : m_device(std::move(device)), m_complain(std::move(complain)), m_now(std::move(now)) {}

AlsaSoundPlayer::~AlsaSoundPlayer() {
  {
    const std::lock_guard lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void AlsaSoundPlayer::Play(std::span<const std::uint8_t> wave) {
  const std::optional<WaveView> view = ReadWave(wave);
  if (!view) return;
  {
    const std::lock_guard lock(m_mutex);
    const bool waiting =
        std::any_of(m_waiting.begin(), m_waiting.end(),
                    [&view](const WaveView& w) { return w.data.data() == view->data.data(); });
    if (waiting || m_waiting.size() >= kMostWaiting || m_stop) return;
    m_waiting.push_back(*view);
    // Started with the first chime: a run that never chimes has no thread for it.
    if (!m_thread.joinable()) {
      try {
        m_thread = std::thread([this] { Run(); });
        ++m_threads;
      } catch (const std::system_error&) {
        // No thread to spare means no sound, nothing worse.
        m_waiting.clear();
        return;
      }
    }
  }
  m_wake.notify_one();
}

void AlsaSoundPlayer::Run() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || !m_waiting.empty(); });
    if (m_stop) break;
    const WaveView wave = m_waiting.front();
    m_waiting.pop_front();
    m_playing = true;
    lock.unlock();
    PlayOne(wave);
    lock.lock();
    m_playing = false;
    if (m_waiting.empty()) m_idle.notify_all();
  }
  m_waiting.clear();
  m_playing = false;
  m_idle.notify_all();
}

void AlsaSoundPlayer::PlayOne(const WaveView& wave) {
  // A device that failed is not asked again for every rocket.
  if (m_retryAt && m_now() < *m_retryAt) return;
  const std::string failure = m_device->Play(wave, m_stop);
  if (failure.empty() || m_stop) {
    m_retryAt.reset();
    m_said = false;
    return;
  }
  m_retryAt = m_now() + kRetryAfter;
  if (m_said) return;
  m_said = true;
  if (m_complain) m_complain(failure);
}

void AlsaSoundPlayer::WaitIdle() {
  std::unique_lock lock(m_mutex);
  m_idle.wait(lock, [this] { return m_stop || (m_waiting.empty() && !m_playing); });
}

int AlsaSoundPlayer::ThreadsStarted() const {
  const std::lock_guard lock(m_mutex);
  return m_threads;
}

}  // namespace kestrova::adapters
