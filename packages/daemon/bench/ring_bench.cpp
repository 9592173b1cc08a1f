// The output ring: PTY-sized writes into a full plain ring (a flood), packing
// a quiet 4 MiB ring piece by piece (what the poll loop spends after output
// stops) and reading a packed ring back whole (a client resuming from its
// oldest offset).
#include <benchmark/benchmark.h>

#include <string>

#include "vorn/daemon/session/ring.hpp"

namespace vorn::daemon {
namespace {

// Coloured compiler-like output, as in the memory benchmark of the sessions.
std::string colored_output(size_t bytes) {
  std::string out;
  for (int i = 0; out.size() < bytes; ++i) {
    out += "\x1b[1;38;5;" + std::to_string(17 + i % 230) + "m" + std::to_string(i) + "\x1b[0m \x1b[4;38;5;";
    out += std::to_string(17 + (i * 7) % 230) + "mwarning:\x1b[0m unused variable 'x" + std::to_string(i % 977);
    out += "' in \x1b[3;38;5;99msrc/session/ring.cpp\x1b[0m\r\n";
  }
  out.resize(bytes);
  return out;
}

const std::string& output() {
  static const std::string s = colored_output(ring_awake_capacity + ring_awake_capacity / 3);
  return s;
}

OutputRing full_ring() {
  OutputRing ring;
  ring_write(ring, output());
  return ring;
}

void BM_RingFloodWrite(benchmark::State& state) {
  OutputRing ring = full_ring();
  const std::string_view chunk = std::string_view(output()).substr(0, 65536);
  for (auto _ : state) ring_write(ring, chunk);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(chunk.size()));
}
BENCHMARK(BM_RingFloodWrite);

void BM_RingPackQuiet(benchmark::State& state) {
  uint64_t pieces = 0, before = 0, after = 0;
  for (auto _ : state) {
    state.PauseTiming();
    OutputRing ring = full_ring();
    before = ring.reserved();
    state.ResumeTiming();
    while (size_t n = ring_pack(ring, 4)) pieces += n;
    after = ring.reserved();
  }
  state.SetItemsProcessed(int64_t(pieces));  // pieces deflated per second
  state.counters["MiB_before"] = double(before) / 1048576.0;
  state.counters["MiB_after"] = double(after) / 1048576.0;
}
BENCHMARK(BM_RingPackQuiet)->Unit(benchmark::kMillisecond);

void BM_RingReadPacked(benchmark::State& state) {
  OutputRing ring = full_ring();
  while (ring_pack(ring, 64) > 0) {
  }
  for (auto _ : state) benchmark::DoNotOptimize(ring_read_from(ring, ring.oldest()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(ring.held()));
}
BENCHMARK(BM_RingReadPacked)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorn::daemon
