// Memory of a long coloured history, scrolling into it, and reflowing it.
#include <benchmark/benchmark.h>

#include "vorn/celerix_vt/grid/grid.hpp"
#include "vorn/celerix_vt/grid/resize.hpp"

namespace vorn::celerix_vt {
namespace {

// Writes one line of the given width in runs of eight cells per style.
void write_colored_line(Grid& g, int32_t line, size_t width, size_t seed) {
  Row& r = grid_line_mut(g, line);
  auto cells = row_cells_mut(r, 0, width);
  for (size_t i = 0; i < width; ++i) {
    cells[i].ch = char32_t(U'!' + (i * 7 + seed) % 90);
    cells[i].style_id = uint16_t(1 + ((i / 8 + seed) % 6));
  }
}

Grid colored_history(size_t lines, size_t width, size_t history, size_t limit = 0) {
  Grid g = grid_new(lines, width, limit ? limit : history);
  for (size_t n = 0; n < history + lines; ++n) {
    write_colored_line(g, int32_t(lines) - 1, width, n);
    grid_scroll_up(g, 0, int32_t(lines), 1);
  }
  storage_repack(g);
  return g;
}

size_t grid_bytes(const Grid& g) {
  size_t bytes = g.storage.slots.capacity() * sizeof(Slot);
  for (const Slot& s : g.storage.slots) {
    if (s.row_cache) bytes += s.row_cache->cells.capacity() * sizeof(Cell);
    if (s.row_cache) bytes += sizeof(Row);
    if (s.packed) bytes += 8 + s.packed.bytes().size() + s.packed.extras().size() * sizeof(PackedExtra);
  }
  return bytes;
}

void BM_HistoryMemory(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    Grid g = colored_history(50, 200, 10000);
    bytes = grid_bytes(g);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
  state.counters["bytes_per_line"] = double(bytes) / 10050.0;
}
BENCHMARK(BM_HistoryMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ScrollIntoFullHistory(benchmark::State& state) {
  Grid g = colored_history(50, 200, 10000);
  size_t n = 0;
  for (auto _ : state) {
    write_colored_line(g, 49, 200, n++);
    grid_scroll_up(g, 0, 50, 1);
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_ScrollIntoFullHistory);

// One round trip per iteration: 120 columns down to 80 and back, on the
// calling thread alone (processors 1) or on reflow workers (0: all).
void BM_ReflowLargeHistory(benchmark::State& state) {
  const size_t history = size_t(state.range(0));
  const size_t processors = size_t(state.range(1));
  // Room for the rows the narrower width adds, so each round trip reflows
  // the same history.
  Grid g = colored_history(50, 120, history, 2 * history);
  for (auto _ : state) {
    auto shrink = grid_resize(g, true, 50, 80, ReflowOptions{processors});
    auto grow = grid_resize(g, true, 50, 120, ReflowOptions{processors});
    benchmark::DoNotOptimize(shrink);
    benchmark::DoNotOptimize(grow);
  }
  state.counters["rows"] = double(g.history() + g.lines);
}
BENCHMARK(BM_ReflowLargeHistory)
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({100000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4);

}  // namespace
}  // namespace vorn::celerix_vt

BENCHMARK_MAIN();
