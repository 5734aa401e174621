// The rocket list's storage: a top insert must cost the same with ten rows or a full list (at
// the row cap every insert lets the oldest row go), and a row must stay small, even one whose
// name was sent to fill memory (the cell cap holds it). The grab window's one-second tick must
// cost the same too: it walks the few open rows, never the list.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_main.h"
#include "window/row_store.h"

namespace {

using kestrova::window::kMaxListRows;
using kestrova::window::OpenRows;
using kestrova::window::RowStore;

// A typical rocket row in code page 936: mark, two nicknames, gift, count, two times, room.
void FillRow(RowStore& rows, int index) {
  rows.SetCell(index, 0, "[\xD3\xD0\xC0\xF1\xB0\xFC]");
  rows.SetCell(index, 1,
               "\xB7\xC9\xCC\xEC\xD0\xA1\xCF\xC9\xC5\xAE"
               "123");
  rows.SetCell(index, 2, "\xD6\xF7\xB2\xA5\xB4\xF3\xC8\xCB\xCE\xEF");
  rows.SetCell(index, 3, "\xBB\xF0\xBC\xFD");
  rows.SetCell(index, 4, "1");
  rows.SetCell(index, 5, "2017-7-14 10:40:00");
  rows.SetCell(index, 6, "2017-7-14 10:42:00");
  rows.SetCell(index, 7, "1234567");
}

// One row inserted at the top and filled, with exactly state.range(0) rows present before it.
// Each case builds its own stores, outside the timing; an iteration times a batch of kBatch
// inserts and reports the time of one. Up to kBatch rows, the batch goes into kBatch stores of
// that many rows each, one insert apiece, and the stores are built anew for every batch; above,
// into one store filled to the row cap, where every insert lets the oldest row go, so the store
// stays at the cap.
constexpr int kBatch = 1000;

void BM_TopInsert(benchmark::State& state) {
  const auto present = static_cast<int>(state.range(0));
  const bool onePerStore = present <= kBatch;
  if (!onePerStore && present != kMaxListRows) {
    kestrova::bench::Fail(state, "a large case must be the full list");
    return;
  }
  std::vector<std::unique_ptr<RowStore>> stores;
  auto build = [&] {
    stores.clear();
    for (int s = 0; s < (onePerStore ? kBatch : 1); ++s) {
      RowStore& store = *stores.emplace_back(std::make_unique<RowStore>());
      for (int i = 0; i < present; ++i) FillRow(store, store.Insert(0));
    }
  };
  if (!onePerStore) build();
  for (auto _ : state) {
    if (onePerStore) build();
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      RowStore& store = *stores[onePerStore ? static_cast<std::size_t>(i) : 0];
      FillRow(store, store.Insert(0));
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    state.SetIterationTime(took.count() / kBatch);
    if (!onePerStore && stores[0]->Count() != present) {
      kestrova::bench::Fail(state, "the full list did not stay at the cap");
      break;
    }
  }
  state.SetLabel(std::to_string(present) + " rows present");
}
// Counts of iterations are fixed: the small case builds its thousand stores anew for every
// batch (outside the timing, but not outside the run's length).
BENCHMARK(BM_TopInsert)
    ->ArgName("rows")
    ->Arg(10)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond);
BENCHMARK(BM_TopInsert)
    ->ArgName("rows")
    ->Arg(kMaxListRows)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kNanosecond);

// Heap bytes per row, measured from the allocator's own books over a full list (the row cap):
// ordinary rows, and rows whose giver is a 100 KB name, which the cell cap cuts.
void BM_BytesPerRow(benchmark::State& state) {
  const bool hugeNames = state.range(0) != 0;
  const std::string huge(100 * 1024, 'x');
  double perRow = 0;
  int rowsKept = 0;
  for (auto _ : state) {
    const std::size_t before = mallinfo2().uordblks + mallinfo2().hblkhd;
    {
      RowStore rows;
      for (int i = 0; i < kMaxListRows + 1000; ++i) {
        const int row = rows.Insert(0);
        FillRow(rows, row);
        rows.SetId(row, "1234567890123");
        if (hugeNames) rows.SetCell(row, 1, huge);
      }
      rowsKept = rows.Count();
      perRow = static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd - before) / rowsKept;
      benchmark::DoNotOptimize(rows.Count());
    }
  }
  if (rowsKept != kMaxListRows) kestrova::bench::Fail(state, "the list went past its cap");
  state.counters["bytes_per_row"] = perRow;
  state.counters["rows"] = rowsKept;
  state.counters["list_mb"] = perRow * rowsKept / 1e6;
  state.SetLabel(hugeNames ? "100 KB giver names" : "ordinary rows");
}
BENCHMARK(BM_BytesPerRow)
    ->ArgName("huge_names")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// One tick of the grab window's timer with state.range(0) rows in the list, all but the top
// three long closed and those three open for the whole run. The touch stands in for the
// model's repaint of a run of rows; what is measured is finding the rows to repaint and deciding
// which are still open, which the model does with the same store and open rows.
void BM_GrabTick(benchmark::State& state) {
  constexpr std::int64_t kNow = 1'800'000'000;
  constexpr int kOpen = 3;
  const auto rowCount = static_cast<int>(state.range(0));
  RowStore rows;
  OpenRows open;
  for (int i = 0; i < rowCount; ++i) {
    const int row = rows.Insert(0);
    FillRow(rows, row);
    const bool isOpen = i >= rowCount - kOpen;
    rows.SetMoments(row, {.opens = std::nullopt, .ends = isOpen ? kNow + 120 : kNow - 3600 - i});
    if (isOpen) open.Add(rows.SerialOf(row));
  }
  const std::chrono::system_clock::time_point now{std::chrono::seconds(kNow)};
  std::int64_t touched = 0;
  for (auto _ : state) {
    open.Tick(rows, now, [&](int first, int last) {
      benchmark::DoNotOptimize(first);
      touched += last - first + 1;
    });
  }
  state.counters["open_rows"] = open.Count();
  state.counters["rows_touched_per_tick"] =
      static_cast<double>(touched) / static_cast<double>(state.iterations());
  state.SetLabel(std::to_string(kOpen) + " open of " + std::to_string(rowCount) + " rows");
}
BENCHMARK(BM_GrabTick)->ArgName("rows")->Arg(10)->Arg(kMaxListRows)->Unit(benchmark::kNanosecond);

}  // namespace

KESTROVA_BENCHMARK_MAIN()
