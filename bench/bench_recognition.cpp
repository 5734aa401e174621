// The rocket path in rockets per second, over 16 MiB of generated gift-box rockets with the
// server's full bodies: Chinese and ASCII names, "@S" and "@A" escapes, and one name in eight
// with every non-ASCII byte percent-escaped (about a quarter of the bodies). Measured whole, and
// recognition alone as its share. The intake of streams that are mostly not rockets is
// bench_intake_stream.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <string>

#include "bench_main.h"
#include "streams.h"

namespace {

using namespace kestrova;

const bench::Stream& GiftBoxRockets() {
  static const bench::Stream stream = bench::MakeStream(bench::kGiftBoxRockets);
  return stream;
}

void ReportRockets(benchmark::State& state, const bench::Stream& stream, std::size_t found) {
  if (found != stream.giftBoxRockets) {
    bench::Fail(state, "found " + std::to_string(found) + " rockets of " +
                           std::to_string(stream.giftBoxRockets));
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.giftBoxRockets));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.bytes.size()));
  state.counters["rockets_per_pass"] = static_cast<double>(stream.giftBoxRockets);
  state.counters["escaped_share"] = stream.EscapedShare();
}

// Frame to output line: random reads through the splitter, recognition, the eight cells and
// the UTF-8 line kestrova-scan and --log-rows print (rows::RowLogLine). items_per_second is
// rockets per second.
void BM_GiftBoxRockets(benchmark::State& state) {
  const bench::Stream& stream = GiftBoxRockets();
  const ports::SystemClock clock;
  bench::IntakeResult result;
  for (auto _ : state) {
    result = bench::Intake(stream, clock);
    benchmark::DoNotOptimize(result.lineBytes);
  }
  ReportRockets(state, stream, result.rows);
}
BENCHMARK(BM_GiftBoxRockets)->Unit(benchmark::kMillisecond);

// Recognition's share of that path: the same frames, already whole, to their broadcasts only.
void BM_GiftBoxRecognitionOnly(benchmark::State& state) {
  const bench::Stream& stream = GiftBoxRockets();
  const ports::SystemClock clock;
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::size_t i = 0; i < stream.Frames(); ++i) {
      const auto broadcast = recognition::RecognizeRocket(bench::FrameAt(stream, i), clock);
      if (broadcast) ++found;
      benchmark::DoNotOptimize(broadcast);
    }
  }
  ReportRockets(state, stream, found);
}
BENCHMARK(BM_GiftBoxRecognitionOnly)->Unit(benchmark::kMillisecond);

}  // namespace

KESTROVA_BENCHMARK_MAIN()
