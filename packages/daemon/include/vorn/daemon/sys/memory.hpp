// The allocator's side of the daemon's memory: freed memory must go back to
// the system, not stay in per-thread arenas where RSS only ever grows.
#pragma once

namespace vorn::daemon {

// Bounds the arenas and fixes the thresholds at which large blocks are
// mapped on their own and the heap top is returned. Once, before threads start.
void memory_tune_allocator();

// Returns free pages of every arena to the system; after large frees only
// (it walks every arena).
void memory_give_back();

}  // namespace vorn::daemon
