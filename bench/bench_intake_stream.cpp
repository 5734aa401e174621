// Stream intake as the link runs it, in bytes per second: a generated stream of 64 MiB delivered
// in random reads of 1 to 4096 bytes, through the frame splitter, and every whole frame through
// recognition to the row and its output line (kestrova-scan's path short of the write). Left out:
// the socket, the event loop and the window; bench_latency has those.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

#include "bench_main.h"
#include "streams.h"

namespace {

using namespace kestrova;

const bench::Stream& RealisticMix() {
  static const bench::Stream stream = bench::MakeStream(bench::kRealisticMix);
  return stream;
}

const bench::Stream& NoiseWithEscapes() {
  static const bench::Stream stream = bench::MakeStream(bench::kNoiseWithEscapes);
  return stream;
}

void RunIntake(benchmark::State& state, const bench::Stream& stream) {
  const ports::SystemClock clock;
  bench::IntakeResult result;
  for (auto _ : state) {
    result = bench::Intake(stream, clock);
    benchmark::DoNotOptimize(result.lineBytes);
  }
  // A figure for a path that lost frames or rockets would describe some other program.
  if (result.frames != stream.Frames() || result.rows != stream.giftBoxRockets) {
    bench::Fail(state, "intake found " + std::to_string(result.frames) + " frames and " +
                           std::to_string(result.rows) + " rows, the stream holds " +
                           std::to_string(stream.Frames()) + " and " +
                           std::to_string(stream.giftBoxRockets));
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.Frames()));
  state.counters["stream_mib"] = static_cast<double>(stream.bytes.size()) / (1 << 20);
  state.counters["rows_per_pass"] = static_cast<double>(result.rows);
  state.counters["escaped_share"] = stream.EscapedShare();
}

// 95 % chat, gifts and entries, 5 % broadcasts, half of the rockets with a gift box.
void BM_IntakeRealisticMix(benchmark::State& state) {
  RunIntake(state, RealisticMix());
}
BENCHMARK(BM_IntakeRealisticMix)->Unit(benchmark::kMillisecond);

// Nothing but chat, gifts and entries, about 16 % of them with "%" escapes: the rejection path.
void BM_IntakeNoiseWithEscapes(benchmark::State& state) {
  RunIntake(state, NoiseWithEscapes());
}
BENCHMARK(BM_IntakeNoiseWithEscapes)->Unit(benchmark::kMillisecond);

// The splitter's share of the intake: the same reads of the realistic mix, frames only counted.
// It includes the raw-byte test, which reads each body for the splitter in the same pass.
void BM_SplitterOnlyRealisticMix(benchmark::State& state) {
  const bench::Stream& stream = RealisticMix();
  std::size_t frames = 0;
  for (auto _ : state) {
    frames = 0;
    bench::Split(stream, [&](std::span<const std::uint8_t> frame) {
      benchmark::DoNotOptimize(frame.data());
      ++frames;
    });
  }
  if (frames != stream.Frames()) {
    bench::Fail(state, "the splitter lost frames");
    return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.bytes.size()));
}
BENCHMARK(BM_SplitterOnlyRealisticMix)->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVA_BENCHMARK_MAIN()
