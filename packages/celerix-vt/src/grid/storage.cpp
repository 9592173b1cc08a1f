// The slot ring: line-to-slot addressing, slot decoding, growth and
// truncation, and the record of touched slots for the next repack.
#include "vorn/celerix_vt/grid/storage.hpp"

#include <algorithm>

#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

void storage_line_fault() { vt_fault("line outside the grid"); }

void storage_note_unpacked(const Storage& storage, size_t slot_index) {
  if (storage.full_repack) return;
  if (storage.unpacked_slots.size() >= UNPACKED_SLOTS_MAX) {
    std::vector<size_t>().swap(storage.unpacked_slots);
    storage.full_repack = true;
    return;
  }
  storage.unpacked_slots.push_back(slot_index);
}

static void no_row() { vt_fault("slot holds neither a row nor a packed row"); }

void storage_slot_make_mut_slow(Slot& slot) {
  if (!slot.row_cache) {
    if (!slot.packed) no_row();
    slot.row_cache.emplace(packed_row_decode(slot.packed));
  }
  slot.packed.reset();
  slot.no_pack = false;
}

void storage_slot_unpack(Slot& slot) {
  if (slot.row_cache) return;
  if (!slot.packed) no_row();
  slot.row_cache.emplace(packed_row_decode(slot.packed));
}

void storage_rezero(Storage& storage) {
  if (storage.ring_start == 0) return;
  const size_t count = storage.slots.size();
  const size_t rs = storage.ring_start % count;
  std::rotate(storage.slots.begin(), storage.slots.begin() + ptrdiff_t(rs), storage.slots.end());
  for (size_t& i : storage.unpacked_slots) i = (count + i - rs) % count;
  storage.ring_start = 0;
}

void storage_initialize(Storage& storage, uint64_t n, uint64_t columns, CellSlab* slab) {
  if (storage.slots.size() < storage.len + n) {
    storage_rezero(storage);
    const size_t add = std::max<uint64_t>(n, SLOT_STEP);
    // Geometric growth: an exact reserve would move every slot again each
    // time the history grows by another step.
    if (storage.slots.capacity() < storage.slots.size() + add)
      storage.slots.reserve(std::max(storage.slots.size() + add, 2 * storage.slots.capacity()));
    for (size_t i = 0; i < add; ++i) {
      Slot s;
      if (slab)
        s.row_cache.emplace_in(*slab, columns);
      else
        s.row_cache.emplace(columns);
      storage.slots.push_back(std::move(s));
    }
  }
  storage.len += n;
}

void storage_truncate(Storage& storage) {
  storage_rezero(storage);
  if (storage.slots.size() >= storage.len)
    storage.slots.erase(storage.slots.begin() + ptrdiff_t(storage.len), storage.slots.end());
  // A history cut to a fraction (spilled, cleared) gives its slot array back too.
  if (storage.slots.capacity() > 2 * storage.slots.size() + SLOT_STEP) storage.slots.shrink_to_fit();
  auto& list = storage.unpacked_slots;
  list.erase(std::remove_if(list.begin(), list.end(), [&](size_t i) { return i >= storage.len; }), list.end());
}

void storage_compact_packed(Storage& storage) {
  // Copies are carved one after another; the blocks the rows leave go once
  // they are empty.
  for (Slot& slot : storage.slots)
    if (slot.packed) slot.packed = PackedRow(slot.packed);
}

void storage_swap_lines(Storage& storage, int32_t a, int32_t b) {
  if (std::min(a, b) < -PACK_DEPTH) {
    std::vector<size_t>().swap(storage.unpacked_slots);
    storage.full_repack = true;
  }
  size_t ia = storage_slot_index(storage, a);
  size_t ib = storage_slot_index(storage, b);
  swap(storage.slots[ia], storage.slots[ib]);
}

}  // namespace vorn::celerix_vt
