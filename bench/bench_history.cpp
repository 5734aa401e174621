// The history's costs: what keeping a row costs the window (one OnRow) and the writer (its share
// of a batch's transaction), the bytes a row takes on disk, the export of a million rows in each
// format, and the longest the window is held by the history while a flood of 200,000 rows goes
// through it. Files live in a temporary folder that goes away at the end; the million-row file is
// made once, outside the timing.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bench_main.h"
#include "fakes/fakes.h"
#include "history/history_export.h"
#include "history/history_sink.h"
#include "history/history_store.h"
#include "text/code_page.h"

namespace {

using namespace kestrova;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kStartMs = 1'700'000'000'000;

class Folder {
 public:
  Folder() {
    std::string pattern = std::filesystem::temp_directory_path() / "kestrova-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
  }
  std::string File(const char* name) const { return (m_path / name).string(); }

 private:
  std::filesystem::path m_path;
};

Folder& Scratch() {
  static Folder folder;
  return folder;
}

// A typical rocket row: Chinese names, a bid id, a worth, the cells as the list shows them.
rows::RocketRow Row(int n) {
  static const AnsiText kMark = text::Utf8ToGbk("[有礼包]");
  static const AnsiText kGivers[] = {text::Utf8ToGbk("飞天小仙女123"), text::Utf8ToGbk("隔壁老王"),
                                     text::Utf8ToGbk("小猫😀")};
  static const AnsiText kAnchors[] = {text::Utf8ToGbk("主播大人物"), text::Utf8ToGbk("冯提莫")};
  static const AnsiText kGifts[] = {text::Utf8ToGbk("火箭"), text::Utf8ToGbk("超级火箭")};
  rows::RocketRow row;
  row.cells = {
      kMark, kGivers[n % 3],        kAnchors[n % 2],       kGifts[n % 2],
      "1",   "2023-11-15 06:13:20", "2023-11-15 06:15:20", std::to_string(1000000 + n % 5000)};
  const std::int64_t ms = kStartMs + n;
  row.giftSeconds = ms / 1000;
  row.receivedAt = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  row.giftId = n % 2 == 0 ? "196" : "197";
  row.category = "0";
  row.id = "42027_" + std::to_string(ms / 1000) + "_" + std::to_string(n);
  row.value = n % 2 == 0 ? 50000 : 200000;
  return row;
}

std::uintmax_t FileBytes(const std::string& file) {
  std::uintmax_t bytes = 0;
  std::error_code error;
  for (const char* suffix : {"", "-wal"}) {
    const std::uintmax_t size = std::filesystem::file_size(file + suffix, error);
    if (!error) bytes += size;
  }
  return bytes;
}

// The writer's cost: rows converted and inserted in batches of state.range(0), one transaction
// each, into a file that grows as it would; reported per row, with the file's bytes per row.
void BM_WriterInsert(benchmark::State& state) {
  const auto batch = static_cast<int>(state.range(0));
  const std::string file = Scratch().File(("insert-" + std::to_string(batch)).c_str());
  std::filesystem::remove(file);
  auto opened = history::HistoryStore::Open(file, history::Access::Write);
  if (opened.error) return bench::Fail(state, opened.error.detail);
  int n = 0;
  std::vector<rows::RocketRow> rows;
  for (int i = 0; i < batch; ++i) rows.push_back(Row(i));
  for (auto _ : state) {
    std::vector<history::WriteOp> ops;
    ops.reserve(rows.size());
    for (rows::RocketRow& row : rows) {
      row.id = std::to_string(n++);
      ops.emplace_back(history::ToStoredRow(row));
    }
    if (history::StoreError error = opened.store->Write(ops)) {
      return bench::Fail(state, error.detail);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  opened.store.reset();  // the last connection folds the WAL into the file
  state.counters["bytes_per_row"] = static_cast<double>(FileBytes(file)) / n;
  state.counters["rows"] = n;
}
BENCHMARK(BM_WriterInsert)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// The million-row file the exports read, made once.
const std::string& MillionRowFile() {
  static const std::string file = [] {
    const std::string path = Scratch().File("million.sqlite");
    auto opened = history::HistoryStore::Open(path, history::Access::Write);
    if (opened.error) return std::string();
    std::vector<history::WriteOp> ops;
    for (int n = 0; n < 1'000'000; ++n) {
      ops.emplace_back(history::ToStoredRow(Row(n)));
      if (ops.size() == 10000) {
        if (opened.store->Write(ops)) return std::string();
        ops.clear();
      }
    }
    return path;
  }();
  return file;
}

// `kestrova history --format F` over a million rows, as the command does it, to a discarded
// buffer flushed every megabyte.
void BM_ExportMillion(benchmark::State& state) {
  const auto format = static_cast<history::ExportFormat>(state.range(0));
  const std::string& file = MillionRowFile();
  if (file.empty()) return bench::Fail(state, "could not make the million-row file");
  std::size_t bytes = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto opened = history::HistoryStore::Open(file, history::Access::Read);
    if (opened.error) return bench::Fail(state, opened.error.detail);
    std::string out;
    if (format == history::ExportFormat::Csv) history::AppendCsvHeader(out);
    rows = 0;
    const history::StoreError error =
        opened.store->ReadRows({}, [&](const history::StoredRow& row) {
          history::AppendExportRow(row, format, out);
          ++rows;
          if (out.size() >= (1u << 20)) {
            bytes += out.size();
            benchmark::DoNotOptimize(out.data());
            out.clear();
          }
          return true;
        });
    if (error) return bench::Fail(state, error.detail);
    bytes += out.size();
  }
  if (rows != 1'000'000) return bench::Fail(state, "the export did not read a million rows");
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["rows"] = static_cast<double>(rows);
}
// `kestrova history --stats` over a million rows, as the command reads them: one pass that
// counts by day and gift, ranks rooms, anchors and givers, and totals; the hourly counts of the
// statistics window come from the same pass (Arg 1). Formatting the text is left out.
void BM_StatsMillion(benchmark::State& state) {
  const std::string& file = MillionRowFile();
  if (file.empty()) return bench::Fail(state, "could not make the million-row file");
  const bool hourly = state.range(0) != 0;
  history::HistoryStats stats;
  std::vector<history::HourGiftCount> hours;
  for (auto _ : state) {
    auto opened = history::HistoryStore::Open(file, history::Access::Read);
    if (opened.error) return bench::Fail(state, opened.error.detail);
    if (const history::StoreError error =
            opened.store->ReadStats({}, stats, hourly ? &hours : nullptr)) {
      return bench::Fail(state, error.detail);
    }
    benchmark::DoNotOptimize(stats.total.rockets);
  }
  if (stats.total.rockets != 1'000'000) return bench::Fail(state, "the statistics missed rows");
  state.counters["rows"] = static_cast<double>(stats.total.rockets);
}
BENCHMARK(BM_StatsMillion)->Arg(0)->Arg(1)->ArgName("hourly")->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ExportMillion)
    ->Arg(static_cast<int>(history::ExportFormat::Csv))
    ->Arg(static_cast<int>(history::ExportFormat::Json))
    ->Arg(static_cast<int>(history::ExportFormat::Tsv))
    ->ArgName("format(csv,json,tsv)")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// A flood of 200,000 rows through the sink as the window's thread hands them over: turns of 1,000
// rows back to back, as a read of many frames gives them, while the writer commits behind; and,
// for comparison on the same machine at the same moment, the same rows only copied into a list,
// which is the least any output does. Reported: the longest single call, the 99.9th percentile,
// the longest turn, the calls over a millisecond, and the rows the bounded queue dropped. The
// rows come far faster than the program's road can make them, so drops here say how far a
// writer this fast falls behind such a flood, not what a real one does.
void BM_Flood(benchmark::State& state) {
  constexpr int kRows = 200'000;
  constexpr int kPerTurn = 1000;
  const bool history = state.range(0) == 1;
  std::vector<rows::RocketRow> rows;
  rows.reserve(kRows);
  for (int n = 0; n < kRows; ++n) rows.push_back(Row(n));
  std::vector<double> callsUs;
  callsUs.reserve(static_cast<std::size_t>(kRows) * 3);
  double longestTurnUs = 0;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    const std::string file = Scratch().File("flood.sqlite");
    std::filesystem::remove(file);
    fakes::FakeClock clock(kStartMs / 1000);
    fakes::FakeTimer daily;
    std::optional<history::HistorySink> sink;
    std::deque<rows::RocketRow> copies;
    if (history) {
      sink.emplace(history::HistorySettings{.file = file},
                   rows::OutputPorts{.clock = clock, .notes = {}, .trace = {}, .post = {}}, daily);
      sink->WaitWritten();  // the file is open long before a flood comes
    }
    for (int first = 0; first < kRows; first += kPerTurn) {
      const auto turnStart = SteadyClock::now();
      for (int n = first; n < std::min(kRows, first + kPerTurn); ++n) {
        const auto start = SteadyClock::now();
        if (sink) {
          sink->OnRow(rows[static_cast<std::size_t>(n)]);
        } else {
          copies.push_back(rows[static_cast<std::size_t>(n)]);
        }
        callsUs.push_back(
            std::chrono::duration<double, std::micro>(SteadyClock::now() - start).count());
      }
      longestTurnUs = std::max(
          longestTurnUs,
          std::chrono::duration<double, std::micro>(SteadyClock::now() - turnStart).count());
    }
    state.PauseTiming();
    if (sink) {
      dropped += sink->Dropped();
      sink->WaitWritten();
      sink.reset();
    }
    copies.clear();
    state.ResumeTiming();
  }
  std::sort(callsUs.begin(), callsUs.end());
  state.counters["longest_call_us"] = callsUs.back();
  state.counters["p999_call_us"] = callsUs[callsUs.size() * 999 / 1000];
  state.counters["p99999_call_us"] = callsUs[callsUs.size() * 99999 / 100000];
  state.counters["mean_call_us"] =
      std::accumulate(callsUs.begin(), callsUs.end(), 0.0) / static_cast<double>(callsUs.size());
  state.counters["calls_over_1ms"] =
      static_cast<double>(callsUs.end() - std::lower_bound(callsUs.begin(), callsUs.end(), 1000.0));
  state.counters["longest_turn_us"] = longestTurnUs;
  state.counters["dropped_per_flood"] = static_cast<double>(dropped) / state.iterations();
}
BENCHMARK(BM_Flood)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("history")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

KESTROVA_BENCHMARK_MAIN()
