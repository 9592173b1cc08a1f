// The scrollback ring: slots of rows addressed so that scrolling the whole
// screen is a change of ring_start, with history rows packed far above the
// screen and a record of which slots need a look at the next repack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vorn/celerix_vt/grid/packed_row.hpp"
#include "vorn/celerix_vt/grid/row.hpp"

namespace vorn::celerix_vt {

// A plain row, on its own allocation or none: far history is nearly all
// packed rows, and a slot holding room for a whole Row beside its packed
// form would cost more than the row's bytes. Behaves as an optional Row.
class RowBox {
 public:
  RowBox() = default;
  RowBox(const RowBox& o) : p_(o.p_ ? std::make_unique<Row>(*o.p_) : nullptr) {}
  RowBox& operator=(const RowBox& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<Row>(*o.p_) : nullptr;
    return *this;
  }
  RowBox(RowBox&&) noexcept = default;
  RowBox& operator=(RowBox&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  Row& operator*() const { return *p_; }
  Row* operator->() const { return p_.get(); }
  // Reuses the allocation a row already has.
  template <class... A>
  Row& emplace(A&&... args) {
    if (p_)
      *p_ = Row(std::forward<A>(args)...);
    else
      p_ = std::make_unique<Row>(std::forward<A>(args)...);
    return *p_;
  }
  void reset() noexcept { p_.reset(); }
  void swap(RowBox& o) noexcept { p_.swap(o.p_); }

 private:
  std::unique_ptr<Row> p_;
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
void storage_initialize(Storage& storage, uint64_t n, uint64_t columns);
void storage_truncate(Storage& storage);
// Copies every packed row afresh: after most of a history went, the rows
// left sit in blocks the others shared, which stay mapped for them; copied
// one after another they fill few blocks.
void storage_compact_packed(Storage& storage);
// Swaps the slots of two lines (full-repack rule for lines below -256).
void storage_swap_lines(Storage& storage, int32_t a, int32_t b);

}  // namespace vorn::celerix_vt
