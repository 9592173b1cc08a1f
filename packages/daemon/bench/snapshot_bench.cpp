// The snapshot an attach waits for: a 120x40 session holding 10,000 lines of
// 120 columns (plain and coloured), packed as an idle session is, measured,
// rendered and base64-encoded as the VT worker does for ATTACH_OK.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/session/snapshot.hpp"
#include "vorn/quillon/processor.hpp"
#include "vorn/celerix_vt/term/ansi.hpp"
#include "vorn/celerix_vt/grid/grid.hpp"

namespace vorn::daemon {
namespace {

std::string history(bool colored) {
  const std::string words = "the quick brown fox jumps over the lazy dog 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ ";
  std::string out;
  for (int i = 1; i <= 10000; ++i) {
    std::string text = std::to_string(1000000 + i).substr(1) + " " + words + words;
    text.resize(120);
    if (!colored) {
      out += text + "\r\n";
      continue;
    }
    size_t k = 0, from = 0;
    for (size_t at = 0; at <= text.size(); ++at) {
      if (at != text.size() && text[at] != ' ') continue;
      static const char* attrs[] = {"1;", "4;", "", "3;"};
      out += "\x1b[" + std::string(attrs[k % 4]) + "38;5;" + std::to_string((i + k) % 230 + 17) + "m" +
             text.substr(from, at - from) + "\x1b[0m" + (at != text.size() ? " " : "");
      from = at + 1;
      ++k;
    }
    out += "\r\n";
  }
  return out;
}

void BM_AttachSnapshot(benchmark::State& state) {
  celerix_vt::Term term(120, 40, 10000);
  quillon::Processor proc;
  celerix_vt::TermPerformer perf{term};
  proc.advance(perf, history(state.range(0) != 0), MonotonicTime{});
  celerix_vt::storage_pack_idle(term.grid);
  size_t bytes = 0;
  double head_ms = 0;
  for (auto _ : state) {
    // As the worker does for an attach: measured first (when the frame's
    // head can go), then rendered and encoded piece by piece.
    const auto start = std::chrono::steady_clock::now();
    const SnapshotLayout layout = snapshot_layout(term);
    benchmark::DoNotOptimize(snapshot_size(layout));
    head_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    bytes = 0;
    snapshot_base64_pieces(term, layout, [&](std::string text) {
      bytes += text.size();
      benchmark::DoNotOptimize(text.data());
      return true;
    });
  }
  state.counters["head_ms"] = head_ms / static_cast<double>(state.iterations());
  state.counters["base64_MiB"] = double(bytes) / 1048576.0;
  state.SetLabel(state.range(0) ? "coloured" : "plain");
}
BENCHMARK(BM_AttachSnapshot)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::daemon
