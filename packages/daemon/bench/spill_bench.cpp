// Spill and restore speed of a session with 100,000 lines of history: the
// output spill (tail cut into chunks, then every byte read back from offset
// 0 as the output pump does) and the VT worker's history spill (rows rendered
// into chunks, then read back for a snapshot).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/session/snapshot.hpp"
#include "vorn/daemon/session/spill.hpp"
#include "vorn/daemon/session/vt_history_spill.hpp"
#include "vorn/quillon/processor.hpp"
#include "vorn/celerix_vt/term/ansi.hpp"

namespace vorn::daemon {
namespace {

constexpr int history_lines = 100000;

// A shell's listing-like output: varied text with some colour.
std::string session_output(int lines) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "\x1b[32m" + std::to_string(i) + "\x1b[0m drwxr-xr-x 2 user user 4096 Dec 15 20:";
    out += std::to_string(i % 60) + " build-" + std::to_string(i * 7919 % 100003) + "/objects/file.o\r\n";
  }
  return out;
}

const std::string& output() {
  static const std::string s = session_output(history_lines);
  return s;
}

// Raw bytes per second in MiB, beside Google Benchmark's own rate.
void report_mib(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["MiB/s"] = benchmark::Counter(double(bytes) / 1048576.0, benchmark::Counter::kIsRate);
}

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/vorn-spill-bench-XXXXXX";
    path = mkdtemp(tmpl) ? tmpl : "/tmp";
  }
  ~TempDir() {
    if (path != "/tmp") std::filesystem::remove_all(path);
  }
};

Spill spill_output(const std::string& dir) {
  auto spill = spill_create(dir, 0);
  if (!spill) std::abort();
  std::string_view rest = output();
  while (!rest.empty()) {
    const size_t n = std::min<size_t>(rest.size(), 4096);  // PTY reads
    spill->tail.append(rest.substr(0, n));
    rest.remove_prefix(n);
    if (spill->tail.size() >= spill_chunk_bytes && !spill_cut_chunk(*spill)) std::abort();
  }
  if (!spill_cut_chunk(*spill)) std::abort();
  return std::move(*spill);
}

void BM_OutputSpill(benchmark::State& state) {
  TempDir dir;
  for (auto _ : state) {
    Spill spill = spill_output(dir.path);
    benchmark::DoNotOptimize(spill.file_end);
    state.counters["ratio"] = double(output().size()) / double(spill.file_end);
  }
  report_mib(state, uint64_t(state.iterations()) * output().size());
}
BENCHMARK(BM_OutputSpill)->Unit(benchmark::kMillisecond);

void BM_OutputRestore(benchmark::State& state) {
  TempDir dir;
  Spill spill = spill_output(dir.path);
  for (auto _ : state) {
    uint64_t at = 0;
    for (;;) {
      auto got = spill_read_at(spill, at, 32768);
      if (!got || !*got || (*got)->empty()) break;
      at += (*got)->size();
    }
    if (at != output().size()) state.SkipWithError("restore stopped early");
  }
  report_mib(state, uint64_t(state.iterations()) * output().size());
}
BENCHMARK(BM_OutputRestore)->Unit(benchmark::kMillisecond);

celerix_vt::Term filled_term() {
  celerix_vt::Term term(120, 40, history_lines + 100);
  quillon::Processor processor;
  celerix_vt::TermPerformer perf{term};
  processor.advance(perf, output(), system_clock().monotonic());
  return term;
}

// Rows are rendered, compressed and written: history_lines - keep rows.
void BM_HistorySpill(benchmark::State& state) {
  TempDir dir;
  uint64_t raw = 0;
  for (auto _ : state) {
    state.PauseTiming();
    celerix_vt::Term term = filled_term();
    HistorySpill hs;
    state.ResumeTiming();
    history_spill_start(hs, term, history_lines + 100, dir.path, 1000, 1000000);
    state.PauseTiming();
    for (const auto& e : hs.spill->index) raw += e.raw_len;
    state.counters["rows"] = double(history_spill_rows_held(hs));
    state.ResumeTiming();
  }
  report_mib(state, raw);
}
BENCHMARK(BM_HistorySpill)->Unit(benchmark::kMillisecond)->Iterations(3);

// Reading the spilled rows back for a snapshot (held to its 6 MiB budget).
void BM_HistoryRestore(benchmark::State& state) {
  TempDir dir;
  celerix_vt::Term term = filled_term();
  HistorySpill hs;
  history_spill_start(hs, term, history_lines + 100, dir.path, 1000, 1000000);
  const std::string screen = snapshot_render(term);
  uint64_t bytes = 0;
  for (auto _ : state) {
    const std::vector<std::string> part = history_spill_part(hs, screen.size(), 40);
    for (const auto& p : part) bytes += p.size();
    benchmark::DoNotOptimize(part.data());
  }
  report_mib(state, bytes);
}
BENCHMARK(BM_HistoryRestore)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::daemon

BENCHMARK_MAIN();
