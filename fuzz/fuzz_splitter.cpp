// Splitter and recognition over arbitrary byte streams, cut into arbitrary reads: every frame
// yielded must be whole, or cut short at the first zero byte of its body, and within bounds;
// memory must stay bounded, nothing may crash. The splitter runs with the program's own limit, so
// frames up to 128 KiB are reached (see fuzz_splitter.options for the input length that takes).
// How the stream was cut must not matter: the same stream fed in one block gives the same frames,
// drops the same bytes and keeps the same tail, and every byte fed is in a whole frame, dropped
// or still pending (a cut frame's bytes are dropped once it has been judged). Nor may the body
// reader matter: the cut stream goes through the raw-byte test as the program's links read it, the
// whole one through the splitter's own zero-byte search, and a frame recognised with the
// reader's pass is recognised as without it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "barrage/frame_splitter.h"
#include "recognition/broadcast.h"
#include "rockets/rocket_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova;
  if (size < 1) return 0;
  constexpr std::size_t kLargestFrame = barrage::kMaxFrameLength + 4;
  // The first byte seeds the read sizes, so the fuzzer explores the chunking too.
  std::uint32_t state = data[0] | 1u;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  // Fixed, so that the arrival time of a rocket without one cannot change between two calls.
  struct FixedClock final : ports::Clock {
    std::chrono::system_clock::time_point Now() const override {
      return std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    }
  };
  static const FixedClock clock;
  barrage::FrameSplitter splitter(recognition::ReadRocketBody);
  // The frames back to back, and where each ends; the bytes of the whole ones.
  std::vector<std::uint8_t> frames;
  std::vector<std::size_t> frameEnds;
  std::size_t wholeBytes = 0;
  std::size_t at = 0;
  while (at < stream.size()) {
    state = state * 1103515245u + 12345u;
    const std::size_t take = std::min<std::size_t>(1 + (state >> 16) % 64, stream.size() - at);
    splitter.Feed(stream.subspan(at, take), [&](std::span<const std::uint8_t> frame,
                                                const barrage::BodyPass& pass) {
      if (frame.size() < 13 || frame.size() > kLargestFrame) std::abort();
      if (pass.reader != recognition::ReadRocketBody || pass.firstZero != frame.size() - 13) {
        std::abort();
      }
      // The body has no zero byte; a frame cut short ends in the one that cut it.
      if (std::memchr(frame.data() + 12, 0, frame.size() - 13) != nullptr) std::abort();
      const std::size_t claimed = std::size_t{frame[0]} | std::size_t{frame[1]} << 8 |
                                  std::size_t{frame[2]} << 16 | std::size_t{frame[3]} << 24;
      if (frame.size() > claimed + 4 || (frame.size() < claimed + 4 && frame.back() != 0)) {
        std::abort();
      }
      if (frame.size() == claimed + 4) wholeBytes += frame.size();
      frames.insert(frames.end(), frame.begin(), frame.end());
      frameEnds.push_back(frames.size());
      auto broadcast = recognition::RecognizeRocket(frame, clock, pass);
      if (broadcast != recognition::RecognizeRocket(frame, clock)) std::abort();
      if (recognition::RecognizeBroadcast(frame, clock, pass) !=
          recognition::RecognizeBroadcast(frame, clock)) {
        std::abort();
      }
      if (broadcast) {
        const rows::RocketRow row =
            rockets::MakeRocketRow(std::move(*broadcast), text::ClockStyle::TwelveHour);
        (void)rows::RoomPageUrl(row.Cell(rows::Column::Room));
        (void)rows::GrabEnds(row);
      }
    });
    if (splitter.PendingBytes() > kLargestFrame) std::abort();
    at += take;
    if (wholeBytes + splitter.DroppedBytes() + splitter.PendingBytes() != at) std::abort();
  }

  barrage::FrameSplitter whole;
  std::vector<std::uint8_t> wholeFrames;
  std::vector<std::size_t> wholeEnds;
  whole.Feed(stream, [&](std::span<const std::uint8_t> frame) {
    wholeFrames.insert(wholeFrames.end(), frame.begin(), frame.end());
    wholeEnds.push_back(wholeFrames.size());
  });
  if (wholeFrames != frames || wholeEnds != frameEnds ||
      whole.DroppedBytes() != splitter.DroppedBytes() ||
      whole.PendingBytes() != splitter.PendingBytes()) {
    std::abort();
  }
  return 0;
}
