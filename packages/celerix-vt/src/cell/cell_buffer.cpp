// CellBuffer's out-of-line parts: reallocation, the moves that keep the
// cells contiguous, and the wide fill of a run of bytes.
#include "vorn/celerix_vt/cell/cell_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vorn::celerix_vt {

void CellBuffer::reallocate(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) vt_fault("CellBuffer: more cells than a row can hold");
  if (n < size_) n = size_;
  move_to(static_cast<Cell*>(::operator new(n * sizeof(Cell))), n, false);
}

void CellBuffer::move_to(Cell* fresh, size_t n, bool in_slab) {
  // Moved-from cells hold no extra, so their storage is released without
  // running their destructors.
  for (size_t i = 0; i < size_; ++i) new (fresh + i) Cell(std::move(data_[i]));
  if (data_) release_storage();
  data_ = fresh;
  cap_ = uint32_t(n);
  in_slab_ = in_slab;
}

void CellBuffer::reserve_in(CellSlab& slab, size_t n) {
  if (n <= cap_) return;
  if (n > std::numeric_limits<uint32_t>::max()) vt_fault("CellBuffer: more cells than a row can hold");
  if (void* room = slab.allocate(n * sizeof(Cell)))
    move_to(static_cast<Cell*>(room), n, true);
  else
    reallocate(n);
}

void CellBuffer::leave_slab() {
  if (!in_slab_) return;
  if (size_ == 0) {
    release_storage();
    data_ = nullptr;
    cap_ = 0;
    in_slab_ = false;
    return;
  }
  reallocate(size_);
}

void CellBuffer::erase_front(size_t n) {
  if (n == 0) return;
  if (n >= size_) {
    clear();
    return;
  }
  // Move-assignment releases the overwritten cells' extras itself.
  for (size_t i = n; i < size_; ++i) data_[i - n] = std::move(data_[i]);
  destroy_from(size_ - n);
}

void CellBuffer::push_front(Cell&& cell) {
  push_back(std::move(cell));
  std::rotate(data_, data_ + size_ - 1, data_ + size_);
}

void CellBuffer::resize(size_t n, const Cell& cell) {
  if (n <= size_) {
    destroy_from(n);
    return;
  }
  if (n > cap_) reallocate(grown(n));
  for (size_t i = size_; i < n; ++i) new (data_ + i) Cell(cell);
  size_ = uint32_t(n);
  if (cell.extra) no_extras_ = false;
}

size_t CellBuffer::fill_bytes(Cell* out, const unsigned char* chars, size_t n, uint16_t style, uint16_t flags) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i style_flags = _mm_set1_epi32(int(uint32_t(style) | uint32_t(flags) << 16));
  const __m128i high_half = _mm_set_epi32(-1, -1, 0, 0);
  // Two cells from [c0, sf, c1, sf]: [0, 0, c0, sf] shifted up and
  // [0, 0, c1, sf] masked.
  auto store_two = [&](Cell* c, __m128i pair) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c), _mm_slli_si128(pair, 8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(c + 1), _mm_and_si128(pair, high_half));
  };
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(chars + k));
    const __m128i words = _mm_unpacklo_epi8(bytes, zero);
    const __m128i ch_lo = _mm_unpacklo_epi16(words, zero), ch_hi = _mm_unpackhi_epi16(words, zero);
    // Placement-new starts each cell's life; the stores then set all of it.
    Cell* c = out + k;
    for (int j = 0; j < 8; ++j) new (c + j) Cell;
    store_two(c, _mm_unpacklo_epi32(ch_lo, style_flags));
    store_two(c + 2, _mm_unpackhi_epi32(ch_lo, style_flags));
    store_two(c + 4, _mm_unpacklo_epi32(ch_hi, style_flags));
    store_two(c + 6, _mm_unpackhi_epi32(ch_hi, style_flags));
  }
  return k;
#else
  (void)out, (void)chars, (void)n, (void)style, (void)flags;
  return 0;
#endif
}

}  // namespace vorn::celerix_vt
