// The cell slab: aligned chunks, each cut into slots of one size with a free
// list, found from a slot's address; one lock per slab, since the reflow
// workers of a resize free rows of the grid on their own threads.
#include "vorn/celerix_vt/cell/cell_slab.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <utility>

// Under the address sanitizer a slot that is not handed out is poisoned, so
// that a use after it was freed is caught as with the allocator's memory.
#if defined(__has_include) && __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace vorn::celerix_vt {

namespace {

// A huge page: the kernel backs the whole chunk with one fault.
constexpr size_t CHUNK_SIZE = 2 << 20;
constexpr size_t CHUNK_HEADER = 64;
// Slots are whole cache lines; a chunk holds at least this many.
constexpr size_t SLOT_ALIGN = 64;
constexpr size_t SLOTS_MIN = 8;

struct FreeSlot {
  FreeSlot* next;
};

struct Chunk {
  CellSlab::State* state;
  Chunk* next;
  uint32_t slot_bytes;
  uint32_t slots;  // how many fit
  uint32_t carved;  // handed out at least once; the rest were never touched
  uint32_t used;
  FreeSlot* free;
};
static_assert(sizeof(Chunk) <= CHUNK_HEADER);

Chunk* chunk_of(const void* p) {
  return reinterpret_cast<Chunk*>(reinterpret_cast<uintptr_t>(p) & ~uintptr_t(CHUNK_SIZE - 1));
}

// The empty chunks of the slabs that went on this thread, kept for the
// next: a terminal started over takes them at once, where fresh ones would
// each be faulted in and cleared again. Let go at the thread's next quiet
// (cell_slab_release_spare) or when it ends.
constexpr size_t SPARE_CHUNKS_MAX = 32;

struct SpareChunks {
  Chunk* list = nullptr;  // linked through next
  size_t count = 0;
  void release() {
    while (Chunk* c = list) {
      list = c->next;
      ::munmap(c, CHUNK_SIZE);
    }
    count = 0;
  }
  ~SpareChunks() { release(); }
};
thread_local SpareChunks spare_chunks;

void* map_chunk() {
  SpareChunks& spares = spare_chunks;
  if (Chunk* c = spares.list) {
    spares.list = c->next;
    --spares.count;
    return c;
  }
  void* p = memory_map_aligned(CHUNK_SIZE);
  // Advice only: without huge pages the chunk fills a small page at a time.
  if (p) (void)::madvise(p, CHUNK_SIZE, MADV_HUGEPAGE);
  return p;
}

}  // namespace

void* memory_map_aligned(size_t size) {
  // A kernel that gives huge pages places mappings of their size at their
  // boundary itself; smaller ones never come aligned.
  if (size >= CHUNK_SIZE) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (reinterpret_cast<uintptr_t>(p) % size == 0) return p;
    ::munmap(p, size);
  }
  // Twice the size, then the unaligned ends go back.
  void* raw = ::mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t start = (base + size - 1) & ~uintptr_t(size - 1);
  if (start != base) ::munmap(raw, start - base);
  const uintptr_t end = start + size;
  if (end != base + 2 * size) ::munmap(reinterpret_cast<void*>(end), base + 2 * size - end);
  return reinterpret_cast<void*>(start);
}

struct CellSlab::State {
  std::mutex mu;
  Chunk* chunks = nullptr;
  size_t count = 0;
  bool owned = true;  // the CellSlab still exists

  // Unmaps the empty chunks, or keeps them as this thread's spares; true
  // when none is left.
  bool unmap_empty(bool keep) {
    for (Chunk** link = &chunks; *link;) {
      Chunk* c = *link;
      if (c->used != 0) {
        link = &c->next;
        continue;
      }
      *link = c->next;
      --count;
      ASAN_UNPOISON_MEMORY_REGION(c, CHUNK_SIZE);
      SpareChunks& spares = spare_chunks;
      if (keep && spares.count < SPARE_CHUNKS_MAX) {
        c->next = spares.list;
        spares.list = c;
        ++spares.count;
      } else {
        ::munmap(c, CHUNK_SIZE);
      }
    }
    return chunks == nullptr;
  }
};

CellSlab::CellSlab(CellSlab&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}

CellSlab& CellSlab::operator=(CellSlab&& o) noexcept {
  if (this != &o) {
    CellSlab gone(std::move(*this));
    state_ = std::exchange(o.state_, nullptr);
  }
  return *this;
}

CellSlab::~CellSlab() {
  if (!state_) return;
  bool last;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->owned = false;
    last = state_->unmap_empty(true);
  }
  // Otherwise the last buffer to go takes the state with it.
  if (last) delete state_;
}

void* CellSlab::allocate(size_t size) {
  if (size == 0 || size > (CHUNK_SIZE - CHUNK_HEADER) / SLOTS_MIN) return nullptr;
  const size_t bytes = (size + SLOT_ALIGN - 1) & ~(SLOT_ALIGN - 1);
  if (!state_) state_ = new State;
  std::lock_guard<std::mutex> lock(state_->mu);
  Chunk* chunk = nullptr;
  Chunk* empty = nullptr;
  for (Chunk* c = state_->chunks; c; c = c->next) {
    if (c->slot_bytes == bytes && (c->free || c->carved < c->slots)) {
      chunk = c;
      break;
    }
    if (c->used == 0 && !empty) empty = c;
  }
  if (!chunk) {
    // An empty chunk takes the new size; else a new one.
    chunk = empty;
    if (!chunk) {
      void* p = map_chunk();
      if (!p) return nullptr;
      chunk = static_cast<Chunk*>(p);
      chunk->state = state_;
      chunk->next = state_->chunks;
      state_->chunks = chunk;
      ++state_->count;
    }
    chunk->slot_bytes = uint32_t(bytes);
    chunk->slots = uint32_t((CHUNK_SIZE - CHUNK_HEADER) / bytes);
    chunk->carved = 0;
    chunk->used = 0;
    chunk->free = nullptr;
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(chunk) + CHUNK_HEADER, CHUNK_SIZE - CHUNK_HEADER);
  }
  void* slot;
  if (chunk->free) {
    slot = chunk->free;
    ASAN_UNPOISON_MEMORY_REGION(slot, bytes);
    chunk->free = chunk->free->next;
  } else {
    slot = reinterpret_cast<char*>(chunk) + CHUNK_HEADER + size_t(chunk->carved++) * bytes;
    ASAN_UNPOISON_MEMORY_REGION(slot, bytes);
  }
  ++chunk->used;
  return slot;
}

void CellSlab::release_free() {
  if (!state_) return;
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->unmap_empty(false);
}

size_t CellSlab::chunk_count() const {
  if (!state_) return 0;
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->count;
}

void cell_slab_release_spare() { spare_chunks.release(); }

size_t cell_slab_spare_count() { return spare_chunks.count; }

void cell_slab_free(void* room) {
  Chunk* chunk = chunk_of(room);
  CellSlab::State* state = chunk->state;
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    auto* slot = static_cast<FreeSlot*>(room);
    slot->next = chunk->free;
    chunk->free = slot;
    // The link stays readable; the rest of the slot is poisoned.
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(slot) + sizeof(FreeSlot), chunk->slot_bytes - sizeof(FreeSlot));
    --chunk->used;
    // A slab whose grid is gone lets its chunks go as they empty.
    if (!state->owned && chunk->used == 0) last = state->unmap_empty(false);
  }
  if (last) delete state;
}

}  // namespace vorn::celerix_vt
