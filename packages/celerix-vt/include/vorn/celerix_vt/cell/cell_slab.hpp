// Room for the rows of one grid and their cell buffers, cut from chunks of 2 MiB
// that the kernel may back with huge pages. A history that fills with ten
// thousand lines of a wide screen takes megabytes of fresh memory at once;
// taken a small page at a time, every first touch is a fault (on a virtual
// machine a trip to the host as well), which costs more than printing the
// line. A chunk serves buffers of one size; it stays while the grid's output
// flows, also once empty, and goes back when the grid goes quiet. A slab
// that goes leaves its empty chunks to the next one made on its thread.
#pragma once

#include <cstddef>

namespace vorn::celerix_vt {

class CellSlab {
 public:
  CellSlab() = default;
  // A copy starts empty: copied rows take their cells from the allocator.
  CellSlab(const CellSlab&) {}
  CellSlab& operator=(const CellSlab&) { return *this; }
  CellSlab(CellSlab&& o) noexcept;
  CellSlab& operator=(CellSlab&& o) noexcept;
  // Chunks that still hold buffers stay mapped until their last one goes.
  ~CellSlab();

  // Uninitialised room of `bytes` bytes, aligned to a cache line, released
  // with cell_slab_free; null when none can be had (too large for a chunk, or
  // no memory to map one).
  void* allocate(size_t bytes);
  // Unmaps the chunks that hold no buffer.
  void release_free();
  // Chunks mapped now.
  size_t chunk_count() const;

  struct State;

 private:
  State* state_ = nullptr;
};

// Gives room from a slab back to it; from any thread.
void cell_slab_free(void* room);

// A slab that goes leaves its empty chunks to the next slab made on the
// same thread. This lets go of them: for a thread whose grids went quiet.
void cell_slab_release_spare();
// The empty chunks this thread keeps now.
size_t cell_slab_spare_count();

// Maps `size` bytes, a power of two, at a multiple of `size`; null when it
// cannot.
void* memory_map_aligned(size_t size);

}  // namespace vorn::celerix_vt
