#pragma once

// The barrage streams the benches measure, made by the barrage server's own generator with the
// same rates and seeds that scripts/bench gives `kestrova-barrage-server --generate`, so a
// figure from a bench and one from kestrova-scan over a generated file describe the same
// traffic. Each stream is made once per process, on first use, and is large enough that a pass
// over it does not run from the core's private caches.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "barrage/frame_splitter.h"
#include "ports/ports.h"
#include "ports/types.h"
#include "recognition/broadcast.h"
#include "rockets/rocket_rows.h"
#include "rows/rocket_row.h"
#include "rows/row_log.h"
#include "stream_generator.h"
#include "text/time_convert.h"

namespace kestrova::bench {

struct StreamKind {
  const char* name;
  tools::StreamRates rates;
  std::uint64_t seed;
  std::size_t bytes;
};

// 95 % chat, gifts and room entries; the rest noble broadcasts and rockets, half of those with
// a gift box. scripts/bench: --noise-rate 190 --rocket-rate 5 --broadcast-rate 5
// --giftbox-share 0.5 --seed 1.
inline const StreamKind kRealisticMix{"realistic mix",
                                      {.noisePerSecond = 190.0,
                                       .rocketsPerSecond = 5.0,
                                       .giftBoxShare = 0.5,
                                       .broadcastsPerSecond = 5.0},
                                      1,
                                      64u << 20};

// Chat, gifts and room entries only: every frame is rejected. The generator escapes every
// non-ASCII byte of a nickname in one message of eight and always escapes a literal "%", so
// about 16 % of the bodies carry "%XY" escapes; the type marker must stand in the raw bytes, so
// the rejection reads them as it reads any other byte. scripts/bench: --noise-rate 1
// --rocket-rate 0 --broadcast-rate 0 --seed 2.
inline const StreamKind kNoiseWithEscapes{"noise with escapes",
                                          {.noisePerSecond = 1.0,
                                           .rocketsPerSecond = 0.0,
                                           .giftBoxShare = 0.0,
                                           .broadcastsPerSecond = 0.0},
                                          2,
                                          64u << 20};

// Gift-box rockets only, Chinese and ASCII names, some of them escaped. scripts/bench:
// --noise-rate 0 --rocket-rate 1 --giftbox-share 1 --broadcast-rate 0 --seed 3.
inline const StreamKind kGiftBoxRockets{"gift-box rockets",
                                        {.noisePerSecond = 0.0,
                                         .rocketsPerSecond = 1.0,
                                         .giftBoxShare = 1.0,
                                         .broadcastsPerSecond = 0.0},
                                        3,
                                        16u << 20};

struct Stream {
  ByteBuffer bytes;
  // Where each frame starts, for the benches that look at frames without the splitter.
  std::vector<std::size_t> frameStarts;
  // The sizes of the reads that deliver the stream: random, 1 to 4096 bytes, so frames arrive
  // whole, several at once and cut anywhere, as a socket hands them over.
  std::vector<std::size_t> chunks;
  std::size_t giftBoxRockets = 0;
  std::size_t escapedBodies = 0;

  std::size_t Frames() const { return frameStarts.size(); }
  double EscapedShare() const {
    return frameStarts.empty()
               ? 0.0
               : static_cast<double>(escapedBodies) / static_cast<double>(frameStarts.size());
  }
};

// The messages as `--generate` writes them: gift times advance with the message count at the
// stream's rates, from the same start time.
inline Stream MakeStream(const StreamKind& kind) {
  tools::StreamGenerator generator(kind.seed);
  const tools::StreamRates& rates = kind.rates;
  const double total = rates.noisePerSecond + rates.rocketsPerSecond + rates.broadcastsPerSecond;
  constexpr std::int64_t kStart = 1500000000;
  Stream stream;
  stream.bytes.reserve(kind.bytes + 4096);
  while (stream.bytes.size() < kind.bytes) {
    const auto written = static_cast<double>(stream.frameStarts.size());
    const auto now = kStart + static_cast<std::int64_t>(total > 0 ? written / total : 0.0);
    const tools::GeneratedMessage message = generator.Next(now, rates);
    const ByteBuffer frame = tools::ServerFrame(message.body);
    stream.frameStarts.push_back(stream.bytes.size());
    stream.bytes.insert(stream.bytes.end(), frame.begin(), frame.end());
    if (message.giftBoxRocket) ++stream.giftBoxRockets;
    if (message.body.find('%') != std::string::npos) ++stream.escapedBodies;
  }
  std::mt19937_64 random(kind.seed);
  for (std::size_t at = 0; at < stream.bytes.size();) {
    const std::size_t size = std::min<std::size_t>(1 + random() % 4096, stream.bytes.size() - at);
    stream.chunks.push_back(size);
    at += size;
  }
  return stream;
}

inline std::span<const std::uint8_t> FrameAt(const Stream& stream, std::size_t index) {
  const std::size_t begin = stream.frameStarts[index];
  const std::size_t end =
      index + 1 < stream.frameStarts.size() ? stream.frameStarts[index + 1] : stream.bytes.size();
  return std::span<const std::uint8_t>(stream.bytes).subspan(begin, end - begin);
}

// Feeds the stream through a fresh splitter in its read sizes, as the link does.
template <typename OnFrame>
void Split(const Stream& stream, OnFrame&& onFrame) {
  barrage::FrameSplitter splitter(recognition::ReadRocketBody);
  std::size_t at = 0;
  for (const std::size_t size : stream.chunks) {
    splitter.Feed(std::span<const std::uint8_t>(stream.bytes).subspan(at, size), onFrame);
    at += size;
  }
}

struct IntakeResult {
  std::size_t frames = 0;
  std::size_t rows = 0;
  std::size_t lineBytes = 0;
};

// What kestrova-scan does with each whole frame, short of writing: recognition, the row's
// eight cells and the UTF-8 output line (the same line --log-rows prints).
inline void FrameToLine(std::span<const std::uint8_t> frame, const barrage::BodyPass& pass,
                        const ports::Clock& clock, IntakeResult& result) {
  ++result.frames;
  auto broadcast = recognition::RecognizeRocket(frame, clock, pass);
  if (!broadcast) return;
  ++result.rows;
  const std::string line = rows::RowLogLine(
      rockets::MakeRocketRow(std::move(*broadcast), text::ClockStyle::TwentyFourHour));
  result.lineBytes += line.size();
}

// The whole intake of one stream: random reads, the splitter, and every frame to its line.
inline IntakeResult Intake(const Stream& stream, const ports::Clock& clock) {
  IntakeResult result;
  Split(stream, [&](std::span<const std::uint8_t> frame, const barrage::BodyPass& pass) {
    FrameToLine(frame, pass, clock, result);
  });
  return result;
}

}  // namespace kestrova::bench
