// The scrollback ring: slots of rows addressed so that scrolling the whole
// screen is a change of ring_start, with history rows packed far above the
// screen and a record of which slots need a look at the next repack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "vorn/celerix_vt/grid/packed_row.hpp"
#include "vorn/celerix_vt/grid/row.hpp"

namespace vorn::celerix_vt {

// A plain row, on its own allocation or none: far history is nearly all
// packed rows, and a slot holding room for a whole Row beside its packed
// form would cost more than the row's bytes. Behaves as an optional Row.
// The row lives on the allocator or in the grid's slab (the low bit of the
// pointer says which).
class RowBox {
 public:
  RowBox() = default;
  RowBox(const RowBox& o) : p_(o ? tag(new Row(*o)) : 0) {}
  RowBox& operator=(const RowBox& o) {
    if (this != &o) RowBox(o).swap(*this);
    return *this;
  }
  RowBox(RowBox&& o) noexcept : p_(std::exchange(o.p_, 0)) {}
  RowBox& operator=(RowBox&& o) noexcept {
    RowBox(std::move(o)).swap(*this);
    return *this;
  }
  ~RowBox() { reset(); }

  explicit operator bool() const { return p_ != 0; }
  Row& operator*() const { return *row(); }
  Row* operator->() const { return row(); }
  // Reuses the allocation a row already has.
  template <class... A>
  Row& emplace(A&&... args) {
    if (p_) return *row() = Row(std::forward<A>(args)...);
    p_ = tag(new Row(std::forward<A>(args)...));
    return *row();
  }
  // The same, a new row taking its room from the slab when it has some.
  template <class... A>
  Row& emplace_in(CellSlab& slab, A&&... args) {
    if (p_) return emplace(std::forward<A>(args)...);
    if (void* room = slab.allocate(sizeof(Row))) {
      p_ = tag(new (room) Row(std::forward<A>(args)...), true);
      return *row();
    }
    return emplace(std::forward<A>(args)...);
  }
  bool in_slab() const { return (p_ & 1) != 0; }
  // Moves the row, and its cells, to the allocator.
  void leave_slab() {
    if (!p_) return;
    row()->cells.leave_slab();
    if (in_slab()) RowBox(std::move(*row())).swap(*this);
  }
  void reset() noexcept {
    if (!p_) return;
    Row* r = row();
    r->~Row();
    if (in_slab())
      cell_slab_free(r);
    else
      ::operator delete(r);
    p_ = 0;
  }
  void swap(RowBox& o) noexcept { std::swap(p_, o.p_); }

 private:
  explicit RowBox(Row&& r) : p_(tag(new Row(std::move(r)))) {}
  static uintptr_t tag(Row* r, bool in_slab = false) { return reinterpret_cast<uintptr_t>(r) | uintptr_t(in_slab); }
  Row* row() const { return reinterpret_cast<Row*>(p_ & ~uintptr_t(1)); }

  uintptr_t p_ = 0;
};

struct Slot {
  RowBox row_cache;
  PackedRow packed;
  bool no_pack = false;

  friend void swap(Slot& a, Slot& b) noexcept {
    a.row_cache.swap(b.row_cache);
    a.packed.swap(b.packed);
    std::swap(a.no_pack, b.no_pack);
  }
};

constexpr size_t UNPACKED_SLOTS_MAX = 4096;
// Slots are added at least this many at a time and returned only when more
// than this many are unused.
constexpr size_t SLOT_STEP = 1000;
// Lines at or below -(PACK_DEPTH + 1) may be packed.
constexpr int32_t PACK_DEPTH = 256;

struct HotWindow {
  int32_t low = 0;
  int32_t high = 0;
};

// Reading access changes the caches and the touched-slot list through a
// grid that is otherwise only read, hence the mutable members.
struct Storage {
  mutable std::vector<Slot> slots;
  uint64_t ring_start = 0;
  uint64_t view_lines = 0;
  uint64_t len = 0;
  mutable std::vector<size_t> unpacked_slots;
  uint64_t scrolled_since_repack = 0;
  HotWindow hot_window;
  mutable bool full_repack = true;
};

[[noreturn]] void storage_line_fault();

// Slot index of line L; an out-of-range index is fatal. Inline: every cell
// access goes through it.
inline size_t storage_slot_index(const Storage& storage, int32_t line) {
  const int64_t history = storage.len > storage.view_lines ? int64_t(storage.len - storage.view_lines) : 0;
  if (line >= int64_t(storage.view_lines) || line < -history) storage_line_fault();
  const int64_t count = int64_t(storage.slots.size());
  int64_t idx = int64_t(storage.ring_start) + int64_t(storage.view_lines) - 1 - int64_t(line);
  if (idx >= count) idx -= count;
  if (idx < 0 || idx >= count) storage_line_fault();
  return size_t(idx);
}
void storage_note_unpacked(const Storage& storage, size_t slot_index);
void storage_slot_make_mut_slow(Slot& slot);
// Every written line comes through here: a plain row only loses its mark.
inline void storage_slot_make_mut(Slot& slot) {
  if (slot.row_cache && !slot.packed) {
    slot.no_pack = false;
    return;
  }
  storage_slot_make_mut_slow(slot);
}
void storage_slot_unpack(Slot& slot);
// Rotates the ring so ring_start is 0, keeping unpacked_slots pointing at
// the same rows.
void storage_rezero(Storage& storage);
// New rows take their room from `slab` when one is given.
void storage_initialize(Storage& storage, uint64_t n, uint64_t columns, CellSlab* slab = nullptr);
void storage_truncate(Storage& storage);
// Copies every packed row afresh: after most of a history went, the rows
// left sit in blocks the others shared, which stay mapped for them; copied
// one after another they fill few blocks.
void storage_compact_packed(Storage& storage);
// Swaps the slots of two lines (full-repack rule for lines below -256).
void storage_swap_lines(Storage& storage, int32_t a, int32_t b);

}  // namespace vorn::celerix_vt
