// glibc's allocator, tuned for a long-lived daemon with a thread per session.
#include "vorn/daemon/sys/memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace vorn::daemon {

namespace {

// A thread per session would otherwise get an arena each (up to eight per
// core), each holding its own free memory.
constexpr int ARENAS_MAX = 4;
// Fixed, so glibc does not raise them after a large free: snapshots and
// spill buffers are then mapped on their own and unmapped when freed.
constexpr int MMAP_THRESHOLD = 1 << 20;
constexpr int TRIM_THRESHOLD = 1 << 20;
// Room a heap keeps at its top when a free would shrink it: a snapshot's
// pieces are made by the VT worker and freed by the poll loop as they are
// sent, and a heap shrunk after every attach would fault the next
// snapshot's few megabytes in again, page by page. What a quiet gives
// back (memory_give_back) goes all the same.
constexpr int TOP_PAD = 8 << 20;
// A free of at least this much looks at whether the heap's top can shrink.
constexpr size_t TRIMMING_FREE = 64 << 10;
// Below this the faults cost little and the room is often resident already.
constexpr size_t MAP_AHEAD_MIN = 256 << 10;
// Buffers of megabytes are mapped in huge pages: a fault, and on a virtual
// machine a trap to the host, for each 2 MiB instead of for each 4 KiB.
constexpr size_t HUGE_PAGE = 2 << 20;
// What glibc adds to a request it maps on its own (chunk header, rounding),
// with the string's terminating byte.
constexpr size_t MALLOC_OVERHEAD = 64;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;
#endif
#ifndef MADV_COLLAPSE
constexpr int MADV_COLLAPSE = 25;
#endif

// Whether the kernel gives huge pages to a mapping that asks for them.
bool huge_pages_on_request() {
  static const bool on = [] {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(in, line);
    return line.find("[always]") != std::string::npos || line.find("[madvise]") != std::string::npos;
  }();
  return on;
}

// Room for `size` bytes in huge pages. The request is rounded up so that
// the allocator maps a whole number of them, which the kernel places on a
// huge page boundary; what the advice cannot get falls back to small pages.
void reserve_huge(std::string& out, size_t size, uintptr_t page) {
  out.reserve(((size + MALLOC_OVERHEAD + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1)) - MALLOC_OVERHEAD);
  const uintptr_t first = reinterpret_cast<uintptr_t>(out.data()) & ~(page - 1);
  const uintptr_t last = (reinterpret_cast<uintptr_t>(out.data() + out.capacity()) + page) & ~(page - 1);
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  // The allocator has written its header into the first huge page's room,
  // which would then be filled a small page at a time: it becomes one huge
  // page now. The others fault in whole when they are first written.
  const uintptr_t head = std::min((first + HUGE_PAGE) & ~(HUGE_PAGE - 1), last);
  if (first % HUGE_PAGE != 0 || madvise(reinterpret_cast<void*>(first), head - first, MADV_COLLAPSE) != 0)
    (void)madvise(reinterpret_cast<void*>(first), head - first, MADV_POPULATE_WRITE);
}

}  // namespace

void memory_tune_allocator() {
  mallopt(M_ARENA_MAX, ARENAS_MAX);
  mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD);
  mallopt(M_TRIM_THRESHOLD, TRIM_THRESHOLD);
  mallopt(M_TOP_PAD, TOP_PAD);
}

void memory_give_back() {
  // malloc_trim shrinks the main heap's top but not a thread heap's: that
  // is trimmed by a free of a large enough chunk in it, down to the pad. One
  // such free on this thread with no pad gives its top back too.
  mallopt(M_TOP_PAD, 0);
  // Through a volatile pointer: a pair the compiler sees whole it drops.
  void* volatile chunk = malloc(TRIMMING_FREE);
  free(chunk);
  malloc_trim(0);
  mallopt(M_TOP_PAD, TOP_PAD);
}

void memory_reserve_mapped(std::string& out, size_t size) {
  static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  if (size > out.capacity() && size >= HUGE_PAGE && huge_pages_on_request()) {
    reserve_huge(out, size, page);
    return;
  }
  out.reserve(size);
  const size_t room = out.capacity() - out.size();
  if (room < MAP_AHEAD_MIN) return;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(out.data() + out.size()) + page - 1) & ~(page - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(out.data() + out.capacity()) & ~(page - 1);
  // Advice only: an older kernel without it leaves the faults to the writes.
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}

}  // namespace vorn::daemon
