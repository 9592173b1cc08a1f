// The growable array of a row's cells. It behaves like std::vector<Cell> for
// what rows need, and also knows when none of its cells holds an extra: then
// emptying it needs no per-cell destructor. Scrolling recycles one row per
// line, from the far end of the history where its cells are long out of
// cache; reading every cell just to learn that nothing needs releasing would
// cost more than printing the line.
//
// The mark is kept conservatively: every way to write a cell (non-const
// access to an element, appending a cell with an extra) clears it; appending
// cells without extras keeps it; only emptying the buffer or a look at every
// cell (recheck_extras) sets it again.
//
// The cells live on the allocator, or in a grid's CellSlab (reserve_in);
// a buffer that grows past its slab room moves to the allocator.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>

#include "vorn/celerix_vt/cell/cell.hpp"
#include "vorn/celerix_vt/cell/cell_slab.hpp"
#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

class CellBuffer {
 public:
  using value_type = Cell;
  using size_type = size_t;
  using iterator = Cell*;
  using const_iterator = const Cell*;

  CellBuffer() = default;
  CellBuffer(std::initializer_list<Cell> cells) { append(cells.begin(), cells.end()); }
  CellBuffer(size_t n, const Cell& cell) { resize(n, cell); }
  CellBuffer(const CellBuffer& o) : no_extras_(true) { append(o.begin(), o.end()); }
  CellBuffer(CellBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        cap_(std::exchange(o.cap_, 0)),
        no_extras_(std::exchange(o.no_extras_, true)),
        in_slab_(std::exchange(o.in_slab_, false)) {}
  CellBuffer& operator=(const CellBuffer& o) {
    if (this != &o) {
      clear();
      append(o.begin(), o.end());
    }
    return *this;
  }
  CellBuffer& operator=(CellBuffer&& o) noexcept {
    CellBuffer(std::move(o)).swap(*this);
    return *this;
  }
  ~CellBuffer() {
    if (!data_) return;
    destroy_from(0);
    release_storage();
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  // True only when no cell holds an extra; false means "maybe".
  bool holds_no_extras() const { return no_extras_; }
  bool in_slab() const { return in_slab_; }

  const Cell* data() const { return data_; }
  const Cell* begin() const { return data_; }
  const Cell* end() const { return data_ + size_; }
  const Cell& operator[](size_t i) const { return data_[i]; }
  const Cell& front() const { return data_[0]; }
  const Cell& back() const { return data_[size_ - 1]; }

  // Writable access: the caller may give a cell an extra.
  Cell* data() { return written(); }
  Cell* begin() { return written(); }
  Cell* end() { return written() + size_; }
  Cell& operator[](size_t i) { return written()[i]; }
  Cell& front() { return written()[0]; }
  Cell& back() { return written()[size_ - 1]; }

  void reserve(size_t n) {
    if (n > cap_) reallocate(n);
  }
  // Room for n cells, taken from the slab when it has some.
  void reserve_in(CellSlab& slab, size_t n);
  // Moves the cells to the allocator, in room for just them (none for none).
  void leave_slab();
  void clear() {
    destroy_from(0);
    no_extras_ = true;
  }
  // Keeps the first n cells.
  void truncate(size_t n) {
    if (n < size_) destroy_from(n);
  }
  void pop_back() { truncate(size_ - 1); }
  // Removes the first n cells.
  void erase_front(size_t n);
  void push_front(Cell&& cell);
  void resize(size_t n) { resize(n, Cell{}); }
  void resize(size_t n, const Cell& cell);
  void push_back(const Cell& cell) {
    if (size_ == cap_) reallocate(grown(size_ + 1));
    new (data_ + size_) Cell(cell);
    ++size_;
    if (cell.extra) no_extras_ = false;
  }
  void push_back(Cell&& cell) {
    if (size_ == cap_) reallocate(grown(size_ + 1));
    if (cell.extra) no_extras_ = false;
    new (data_ + size_) Cell(std::move(cell));
    ++size_;
  }
  // Appends [first, last), copied or (with move iterators) moved.
  template <class It>
  void append(It first, It last) {
    const size_t n = size_t(std::distance(first, last));
    if (size_ + n > cap_) reallocate(grown(size_ + n));
    bool extras = false;
    for (; first != last; ++first, ++size_) {
      new (data_ + size_) Cell(*first);
      extras |= bool(data_[size_].extra);
    }
    if (extras) no_extras_ = false;
  }
  // Appends n cells sharing style, flags and extra, with characters
  // chars[0..n) (bytes or code points); capacity must already suffice.
  template <class Ch>
  void append_fill(const Ch* chars, size_t n, const Cell& pen, uint16_t flags) {
    if (size_ + n > cap_) vt_fault("CellBuffer::append_fill past capacity");
    Cell* out = data_ + size_;
    size_t k = 0;
    if constexpr (std::is_same_v<Ch, unsigned char>) {
      if (n >= 8) k = fill_bytes(out, chars, n, pen.style_id, flags);
    }
    // The rest, or a short run, a cell at a time: a null extra and one word
    // of character, style and flags.
    const uint64_t style_flags = (uint64_t(pen.style_id) | uint64_t(flags) << 16) << 32;
    for (; k < n; ++k) {
      const uint64_t words[2] = {0, uint64_t(char32_t(chars[k])) | style_flags};
      std::memcpy(static_cast<void*>(new (out + k) Cell), words, sizeof words);
    }
    if (pen.extra) {
      for (size_t k = 0; k < n; ++k) out[k].extra = pen.extra;
      no_extras_ = false;
    }
    size_ += uint32_t(n);
  }

  // Appends n wide characters, each a lead cell and a blank tail cell;
  // capacity must already suffice.
  void append_wide(const char32_t* chars, size_t n, const Cell& pen, uint16_t lead_flags, uint16_t tail_flags) {
    if (size_ + 2 * n > cap_) vt_fault("CellBuffer::append_wide past capacity");
    Cell* out = data_ + size_;
    const uint16_t style = pen.style_id;
    for (size_t k = 0; k < n; ++k) {
      new (out + 2 * k) Cell{ExtraRef(), chars[k], style, lead_flags};
      new (out + 2 * k + 1) Cell{ExtraRef(), U' ', style, tail_flags};
    }
    if (pen.extra) {
      for (size_t k = 0; k < 2 * n; ++k) out[k].extra = pen.extra;
      no_extras_ = false;
    }
    size_ += uint32_t(2 * n);
  }

  // Appends the cells build(out) constructs at out[0, k), k <= room, and
  // returns k; capacity must already suffice for room more. build makes
  // each cell without an extra (placement new); every one then takes
  // extra. For printing, which decodes text and writes its cells in one
  // pass.
  template <class Build>
  size_t append_built(size_t room, const ExtraRef& extra, Build&& build) {
    if (size_ + room > cap_) vt_fault("CellBuffer::append_built past capacity");
    Cell* out = data_ + size_;
    const size_t k = build(out);
    if (extra) {
      for (size_t i = 0; i < k; ++i) out[i].extra = extra;
      if (k != 0) no_extras_ = false;
    }
    size_ += uint32_t(k);
    return k;
  }

  // Sets flag bits of cell i without counting as a write that could give
  // it an extra (the soft-wrap mark of a full line).
  void add_flags(size_t i, uint16_t flags) { data_[i].flags |= flags; }

  // Looks for extras again in a buffer that lost its mark to a write.
  void recheck_extras() {
    if (no_extras_) return;
    for (size_t i = 0; i < size_; ++i)
      if (data_[i].extra) return;
    no_extras_ = true;
  }

  void swap(CellBuffer& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
    std::swap(no_extras_, o.no_extras_);
    std::swap(in_slab_, o.in_slab_);
  }

  friend bool operator==(const CellBuffer& a, const CellBuffer& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; ++i)
      if (!(a.data_[i] == b.data_[i])) return false;
    return true;
  }

 private:
  Cell* written() {
    no_extras_ = false;
    return data_;
  }
  size_t grown(size_t need) const { return std::max<size_t>({need, size_t(2) * cap_, 4}); }
  // Destroys the cells from n on; a buffer without extras just forgets them.
  void destroy_from(size_t n) {
    if (!no_extras_) {
      for (size_t i = n; i < size_; ++i) data_[i].~Cell();
    } else {
#ifdef VORN_CHECKS
      for (size_t i = n; i < size_; ++i)
        if (data_[i].extra) vt_fault("CellBuffer: a cell holds an extra in a buffer marked without");
#endif
    }
    size_ = uint32_t(n);
  }
  void reallocate(size_t n);
  // Moves the cells into fresh room of n cells (at least size_).
  void move_to(Cell* fresh, size_t n, bool in_slab);
  void release_storage() {
    if (in_slab_)
      cell_slab_free(data_);
    else
      ::operator delete(data_);
  }
  // Constructs cells for the leading bytes of chars[0..n), eight at a time,
  // each written whole (a null extra beside character, style and flags) with
  // one store: the buffer is usually a recycled one long out of cache.
  // Returns how many it made.
  static size_t fill_bytes(Cell* out, const unsigned char* chars, size_t n, uint16_t style, uint16_t flags);

  Cell* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t cap_ = 0;
  bool no_extras_ = true;
  bool in_slab_ = false;
};

inline void swap(CellBuffer& a, CellBuffer& b) noexcept { a.swap(b); }

}  // namespace vorn::celerix_vt
