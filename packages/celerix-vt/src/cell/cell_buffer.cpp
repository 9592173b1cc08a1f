// CellBuffer's out-of-line parts: reallocation and the moves that keep the
// cells contiguous.
#include "vorn/vt/cell/cell_buffer.hpp"

#include <algorithm>
#include <limits>

namespace vorn::vt {

void CellBuffer::reallocate(size_t n) {
  if (n > std::numeric_limits<uint32_t>::max()) vt_fault("CellBuffer: more cells than a row can hold");
  if (n < size_) n = size_;
  auto* fresh = static_cast<Cell*>(::operator new(n * sizeof(Cell)));
  // Moved-from cells hold no extra, so their storage is released without
  // running their destructors.
  for (size_t i = 0; i < size_; ++i) new (fresh + i) Cell(std::move(data_[i]));
  if (data_) ::operator delete(data_);
  data_ = fresh;
  cap_ = uint32_t(n);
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

}  // namespace vorn::vt
