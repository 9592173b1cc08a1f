// The allocator's side of the daemon's memory: freed memory must go back to
// the system, not stay in per-thread arenas where RSS only ever grows.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "vorn/base/clock.hpp"

namespace vorn::daemon {

// Bounds the arenas and fixes the thresholds at which large blocks are
// mapped on their own and the heap top is returned. Once, before threads start.
void memory_tune_allocator();

// Returns free pages of every arena to the system; after large frees only
// (it walks every arena).
void memory_give_back();

// Reserves room for `size` bytes in `out`: megabytes in huge pages, each
// faulted in whole when first written; less in small pages, all mapped in
// one call. A snapshot fills megabytes of fresh memory, and taking the
// faults one small page at a time costs many times the copying itself.
void memory_reserve_mapped(std::string& out, size_t size);

// Large buffers (a snapshot, its base64 text, the frame that carries it) are
// kept a few seconds after use and handed out again. On a virtual machine
// the first write to each fresh page traps to the host, ten microseconds or
// more a page even when the pages were mapped in one call, so an attach that
// fills three such buffers afresh spends most of its time there. At most
// `buffer_pool_max` bytes are kept, none longer than `buffer_pool_keep`.
inline constexpr size_t buffer_pool_min = 1 << 20;
inline constexpr size_t buffer_pool_max = 32 << 20;
inline constexpr std::chrono::seconds buffer_pool_keep{5};

// An empty string with room for `size` bytes: a kept buffer when one is
// large enough, else a fresh one reserved with memory_reserve_mapped.
std::string memory_buffer_take(size_t size);
// Keeps a buffer of at least `buffer_pool_min` bytes of room (emptied), for
// the next taker; smaller ones are just freed.
void memory_buffer_give(std::string&& buffer, MonotonicTime now = std::chrono::steady_clock::now());
// Frees the kept buffers given back longer ago than `buffer_pool_keep`.
void memory_buffers_expire(MonotonicTime now = std::chrono::steady_clock::now());
// The bytes of room kept now.
size_t memory_buffers_kept();

}  // namespace vorn::daemon
