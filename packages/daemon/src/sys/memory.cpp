// glibc's allocator, tuned for a long-lived daemon with a thread per session.
#include "vorn/daemon/sys/memory.hpp"

#include <malloc.h>

namespace vorn::daemon {

namespace {

// A thread per session would otherwise get an arena each (up to eight per
// core), each holding its own free memory.
constexpr int ARENAS_MAX = 4;
// Fixed, so glibc does not raise them after a large free: snapshots and
// spill buffers are then mapped on their own and unmapped when freed.
constexpr int MMAP_THRESHOLD = 1 << 20;
constexpr int TRIM_THRESHOLD = 1 << 20;

}  // namespace

void memory_tune_allocator() {
  mallopt(M_ARENA_MAX, ARENAS_MAX);
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
}

void memory_give_back() { malloc_trim(0); }

}  // namespace vorn::daemon
