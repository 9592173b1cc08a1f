// The allocator's side of the daemon's memory: freed memory must go back to
// the system, not stay in per-thread arenas where RSS only ever grows.
#pragma once

#include <cstddef>
#include <string>

namespace vorn::daemon {

// Bounds the arenas and fixes the thresholds at which large blocks are
// mapped on their own and the heap top is returned. Once, before threads start.
void memory_tune_allocator();

// Returns free pages of every arena to the system, the top of the calling
// thread's heap included; after large frees only (it walks every arena).
void memory_give_back();

// Reserves room for `size` bytes in `out`: megabytes in huge pages, each
// faulted in whole when first written; less in small pages, all mapped in
// one call. A whole snapshot fills megabytes of fresh memory, and taking
// the faults one small page at a time costs many times the copying itself.
void memory_reserve_mapped(std::string& out, size_t size);

}  // namespace vorn::daemon
