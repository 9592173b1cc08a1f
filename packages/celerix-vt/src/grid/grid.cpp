// Grid operations: line access, scrolling through the ring, line and full
// resets, and the repack that keeps far history rows in packed form.
#include "vorn/celerix_vt/grid/grid.hpp"

#include <algorithm>
#include <limits>

#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

Grid grid_new(uint64_t lines, uint64_t columns, uint64_t history_limit) {
  Grid g;
  g.storage.slots.resize(lines);
  for (Slot& s : g.storage.slots) s.row_cache.emplace(columns);
  g.storage.view_lines = lines;
  g.storage.len = lines;
  g.storage.full_repack = true;
  g.columns = columns;
  g.lines = lines;
  g.history_limit = history_limit;
  return g;
}

const Row& grid_line(const Grid& grid, int32_t line) {
  size_t idx = storage_slot_index(grid.storage, line);
  Slot& slot = grid.storage.slots[idx];
  if (!slot.row_cache) {
    storage_note_unpacked(grid.storage, idx);
    storage_slot_unpack(slot);
  }
  return *slot.row_cache;
}

namespace {

// The pools hold no more than the grid has rows: more could only come from
// rows packed at once, and the lines that follow take them again.
size_t pool_max(const Grid& grid) { return grid.history_limit + grid.lines; }

// An emptied buffer goes to the pool, or back to the allocator when the pool
// is full or the buffer wider than the screen.
void pool_cells(Grid& grid, CellBuffer& cells) {
  if (cells.capacity() == 0) return;
  cells.clear();
  if (cells.capacity() <= grid.columns && grid.cell_pool.size() < pool_max(grid))
    grid.cell_pool.push_back(std::move(cells));
  else
    CellBuffer().swap(cells);
}

// The room a row of the grid is given when it takes a buffer: the longest
// line lately, in steps of a cache line's worth of cells (a slightly longer
// line then needs no new buffer), never past the screen's width.
uint64_t row_room(const Grid& grid) {
  constexpr uint64_t step = 4;
  return std::min((grid.row_room + step - 1) / step * step, grid.columns);
}

// Where new rows and buffers take their room: the slab once output has
// taken many since the last quiet.
CellSlab* slab_for(Grid& grid) { return grid.buffers_made > SLAB_AFTER_BUFFERS ? &grid.slab : nullptr; }

}  // namespace

Row& grid_line_mut_slow(Grid& grid, int32_t line) {
  size_t idx = storage_slot_index(grid.storage, line);
  Slot& slot = grid.storage.slots[idx];
  if (slot.packed || slot.no_pack) storage_note_unpacked(grid.storage, idx);
  storage_slot_make_mut(slot);
  Row& row = *slot.row_cache;
  if (row.cells.capacity() == 0) {
    if (grid.spare_cells.capacity() != 0) {
      // The spare is kept empty; the row's buffer has no room to give back.
      row.cells.swap(grid.spare_cells);
    } else if (!grid.cell_pool.empty()) {
      row.cells = std::move(grid.cell_pool.back());
      grid.cell_pool.pop_back();
    }
    // Widened once to the longest line lately: the buffer circulates through
    // the history, and whatever line it holds next then fits.
    const uint64_t room = row_room(grid);
    if (room > row.cells.capacity()) {
      ++grid.buffers_made;
      if (CellSlab* slab = slab_for(grid))
        row.cells.reserve_in(*slab, room);
      else
        row.cells.reserve(room);
    }
  }
  return row;
}

namespace {

// The region's slots as one ascending, non-wrapping index range [lo, hi].
bool contiguous(const Storage& s, int32_t start, int32_t end, size_t& lo, size_t& hi) {
  hi = storage_slot_index(s, start);
  lo = storage_slot_index(s, end - 1);
  return lo <= hi && hi - lo == size_t(end - 1 - start);
}

// Past a full style table the erase template's style lives in its extra:
// a row's template made from it takes that along, or it would hold the
// overflow id without a style.
void template_keep_extra_style(Row& row, const Cell& erase) {
  if (erase.style_id == OVERFLOW_ID) row.template_cell.extra = erase.extra;
}

void reset_row_with_erase(Grid& grid, int32_t line) {
  Row& row = grid_line_mut(grid, line);
  row_reset(row, grid.cursor.erase.style_id, grid.cursor.erase.flags);
  template_keep_extra_style(row, grid.cursor.erase);
}

}  // namespace

void grid_reset_line(Grid& grid, int32_t line) {
  size_t idx = storage_slot_index(grid.storage, line);
  Slot& slot = grid.storage.slots[idx];
  if (slot.packed || slot.no_pack) storage_note_unpacked(grid.storage, idx);
  if (!slot.row_cache && slot.packed) {
    const uint64_t columns = packed_row_columns(slot.packed);
    if (!grid.row_pool.empty()) {
      slot.row_cache = std::move(grid.row_pool.back());
      grid.row_pool.pop_back();
      slot.row_cache.emplace(columns);
    } else if (CellSlab* slab = slab_for(grid)) {
      slot.row_cache.emplace_in(*slab, columns);
    } else {
      slot.row_cache.emplace(columns);
    }
  }
  storage_slot_make_mut(slot);
  Row& row = *slot.row_cache;
  row.cells.clear();
  row.written_len = 0;
  row.template_cell = Cell{};
  row.template_cell.style_id = grid.cursor.erase.style_id;
  row.template_cell.flags = grid.cursor.erase.flags & cellflag::VISIBLE_STYLE;
  template_keep_extra_style(row, grid.cursor.erase);
  // The emptied buffer becomes the spare when it is the larger; the one it
  // replaces, or the buffer itself, goes to the pool.
  const size_t cap = row.cells.capacity();
  if (cap != 0 && cap <= row.columns && cap > grid.spare_cells.capacity()) row.cells.swap(grid.spare_cells);
  pool_cells(grid, row.cells);
}

void grid_shift_region_up(Grid& grid, int32_t start, int32_t end, uint64_t n) {
  if (end <= start || n >= uint64_t(end - start)) return;
  Storage& s = grid.storage;
  size_t lo, hi;
  if (contiguous(s, start, end, lo, hi)) {
    auto first = s.slots.begin() + ptrdiff_t(lo);
    auto last = s.slots.begin() + ptrdiff_t(hi) + 1;
    std::rotate(first, last - ptrdiff_t(n), last);
    return;
  }
  for (int32_t i = start; i < end - int32_t(n); ++i) storage_swap_lines(s, i, i + int32_t(n));
}

// With the history full, each scroll reuses the oldest line, whose slot,
// row and cells were last touched a whole history ago. They are fetched
// ahead in three steps, a few scrolls apart: the slot, then the row it
// points to, then the cells the row points to, each step reading only what
// the one before brought in, so that neither printing nor the fetching
// waits on memory.
constexpr int32_t PREFETCH_SLOT_AHEAD = 12;
constexpr int32_t PREFETCH_ROW_AHEAD = 6;
constexpr int32_t PREFETCH_CELLS_AHEAD = 2;

static void prefetch_next_recycled(const Grid& grid) {
  const Storage& s = grid.storage;
  const int32_t oldest = -int32_t(grid.history());
  auto slot_ahead = [&](int32_t ahead) -> const Slot* {
    const int32_t line = oldest + ahead;
    return line < 0 ? &s.slots[storage_slot_index(s, line)] : nullptr;
  };
  if (const Slot* slot = slot_ahead(PREFETCH_SLOT_AHEAD)) __builtin_prefetch(slot, 1, 3);
  if (const Slot* slot = slot_ahead(PREFETCH_ROW_AHEAD)) {
    if (slot->row_cache) {
      __builtin_prefetch(&*slot->row_cache, 1, 3);
    } else if (const void* packed = slot->packed.address()) {
      // Its header gives the reset row's width; the row is freed then.
      __builtin_prefetch(packed, 1, 3);
      __builtin_prefetch(static_cast<const char*>(packed) + 64, 0, 3);
    }
  }
  if (const Slot* slot = slot_ahead(PREFETCH_CELLS_AHEAD)) {
    if (!slot->row_cache) return;
    const CellBuffer& cells = slot->row_cache->cells;
    const char* p = reinterpret_cast<const char*>(cells.data());
    // The room the next line will write, as far as the buffer has it.
    const size_t bytes = std::min<size_t>(std::max<size_t>(cells.size(), row_room(grid)), cells.capacity()) *
                         sizeof(Cell);
    for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off, 1, 3);
  }
}

// Rows that just entered the history are still in cache: one whose
// no-extras mark a write cleared is looked at again now, so that recycling
// it a whole history later need not read its cells; and their lengths give
// the room of the buffers rows take.
static void recheck_entering_rows(Grid& grid, uint64_t n) {
  const uint64_t count = std::min({n, grid.lines, grid.history()});
  for (int32_t l = -int32_t(count); l < 0; ++l) {
    Slot& slot = grid.storage.slots[storage_slot_index(grid.storage, l)];
    if (!slot.row_cache) continue;
    CellBuffer& cells = slot.row_cache->cells;
    cells.recheck_extras();
    grid.row_room = std::max<uint64_t>(grid.row_room, cells.size());
  }
}

static void maybe_repack_after_scroll(Grid& grid, uint64_t n) {
  grid.scroll_repack_counter += n;
  if (grid.scroll_repack_counter < REPACK_EVERY_LINES) return;
  grid.scroll_repack_counter = 0;
  if (grid.pack_time) {
    auto now = grid.now();
    if (now < *grid.pack_time || now - *grid.pack_time < REPACK_MIN_INTERVAL) return;
  }
  Storage& s = grid.storage;
  if (grid.history() >= grid.history_limit && s.scrolled_since_repack >= grid.history()) {
    // Output fast enough to replace the whole history since the last repack:
    // rows packed now would mostly be recycled before the next one, each
    // costing a pack and a buffer for its next line. The next repack (at the
    // next chance, or when output goes quiet) looks at every row instead.
    grid.pack_time = grid.now();
    s.scrolled_since_repack = 0;
    std::vector<size_t>().swap(s.unpacked_slots);
    s.full_repack = true;
    return;
  }
  storage_repack(grid);
}

// The most slots the first growth of a history reserves (3 MiB of slots).
constexpr uint64_t SLOTS_RESERVED_MAX = 1 << 17;

void grid_scroll_up(Grid& grid, int32_t start, int32_t end, uint64_t n) {
  if (n == 0 || end <= start) return;
  Storage& s = grid.storage;
  if (start != 0 && uint64_t(end - start) <= n) {
    for (int32_t i = start; i < end; ++i) reset_row_with_erase(grid, i);
    return;
  }
  if (grid.view_offset != 0) grid.view_offset = std::min(grid.view_offset + n, grid.history_limit);
  if (start != 0) {
    grid_shift_region_up(grid, start, end, n);
  } else {
    uint64_t history = grid.history();
    uint64_t room = grid.history_limit > history ? grid.history_limit - history : 0;
    if (room != 0) {
      const uint64_t add = std::min(room, n);
      // The first growth reserves the slots of the whole history (up to a
      // bound): the array is then not copied again as the history fills,
      // and room nothing uses yet is not memory the process holds.
      const uint64_t full = std::min<uint64_t>(grid.history_limit + grid.lines + SLOT_STEP, SLOTS_RESERVED_MAX);
      if (s.slots.size() < s.len + add && s.slots.capacity() < full) s.slots.reserve(full);
      storage_initialize(s, add, grid.columns, slab_for(grid));
    }
    s.scrolled_since_repack = s.scrolled_since_repack > std::numeric_limits<uint64_t>::max() - n
                                  ? std::numeric_limits<uint64_t>::max()
                                  : s.scrolled_since_repack + n;
    // ring_start - n modulo the slot count (ring_start is always below it),
    // without a division per line.
    const uint64_t count = s.slots.size();
    const uint64_t back = n < count ? n : n % count;
    s.ring_start = s.ring_start >= back ? s.ring_start - back : s.ring_start + count - back;
    for (int32_t i = int32_t(grid.lines) - 1; i >= end; --i) storage_swap_lines(s, i, i - int32_t(n));
  }
  // Only lines that still exist are reset: a scroll by more lines than the
  // screen and history hold has nothing further to clear.
  const int32_t oldest = -int32_t(grid.history());
  for (int32_t i = std::max<int64_t>(int64_t(end) - int64_t(n), oldest); i < end; ++i) grid_reset_line(grid, i);
  if (start == 0 && grid.history_limit != 0) {
    recheck_entering_rows(grid, n);
    if (grid.history() >= grid.history_limit) prefetch_next_recycled(grid);
    maybe_repack_after_scroll(grid, n);
  }
}

void grid_scroll_down(Grid& grid, int32_t start, int32_t end, uint64_t n) {
  if (n == 0 || end <= start) return;
  Storage& s = grid.storage;
  if (uint64_t(end - start) <= n) {
    for (int32_t i = start; i < end; ++i) reset_row_with_erase(grid, i);
    return;
  }
  const int32_t k = int32_t(n);
  if (grid.history_limit != 0) {
    size_t lo, hi;
    if (contiguous(s, start, end, lo, hi)) {
      auto first = s.slots.begin() + ptrdiff_t(lo);
      std::rotate(first, first + k, s.slots.begin() + ptrdiff_t(hi) + 1);
    } else {
      for (int32_t i = end - 1; i >= start + k; --i) storage_swap_lines(s, i, i - k);
    }
    for (int32_t i = start; i < start + k; ++i) grid_reset_line(grid, i);
    return;
  }
  for (int32_t i = end; i < int32_t(grid.lines); ++i) storage_swap_lines(s, i, i - k);
  std::vector<size_t>().swap(s.unpacked_slots);
  s.full_repack = true;
  const uint64_t count = s.slots.size();
  s.ring_start = (s.ring_start + n) % count;
  for (int32_t i = 0; i < k; ++i) grid_reset_line(grid, i);
  for (int32_t i = 0; i < start; ++i) storage_swap_lines(s, i, i + k);
}

void grid_reset(Grid& grid) {
  Storage& s = grid.storage;
  s.len = grid.lines;
  if (s.slots.size() > s.len + SLOT_STEP) storage_truncate(s);
  grid.view_offset = 0;
  grid.cursor = Cursor{};
  grid.cursor_saved = Cursor{};
  for (int32_t i = 0; i < int32_t(grid.lines); ++i) row_reset(grid_line_mut(grid, i), 0, 0);
}

void grid_clear_history(Grid& grid) {
  Storage& s = grid.storage;
  if (grid.history() == 0) return;
  s.len = grid.lines;
  if (s.slots.size() > s.len + SLOT_STEP) storage_truncate(s);
  grid.view_offset = 0;
}

void grid_save_cursor(Grid& grid) { grid.cursor_saved = grid.cursor; }

void grid_swap(Grid& a, Grid& b) { std::swap(a, b); }

void grid_clear_wrap_above(Grid& grid, int32_t line) {
  if (int64_t(line) - 1 < -int64_t(grid.history()) || grid.columns == 0) return;
  Cell& c = row_cell_mut(grid_line_mut(grid, line - 1), grid.columns - 1);
  c.flags &= uint16_t(~cellflag::SOFT_WRAP);
}

namespace {

int32_t sat32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

}  // namespace

namespace {

// Packs one slot's row; false when it stays as it is (not packable or already packed).
bool pack_slot(Grid& grid, Slot& slot) {
  if (slot.no_pack) return false;
  if (slot.packed) {
    slot.row_cache.reset();
    return false;
  }
  if (!slot.row_cache) {
    slot.no_pack = true;
    return false;
  }
  auto packed = packed_row_encode(*slot.row_cache);
  if (!packed) {
    slot.no_pack = true;
    return false;
  }
  slot.packed = std::move(*packed);
  grid.released_bytes += slot.row_cache->cells.capacity() * sizeof(Cell) + sizeof(Row);
  pool_cells(grid, slot.row_cache->cells);
  if (grid.row_pool.size() < pool_max(grid)) grid.row_pool.push_back(std::move(slot.row_cache));
  slot.row_cache.reset();
  return true;
}

}  // namespace

void storage_pack_row(Grid& grid, int32_t line, int32_t top, int32_t low, int32_t high) {
  if (line < top || line > -(PACK_DEPTH + 1)) return;
  if (line >= low && line < high) return;
  pack_slot(grid, grid.storage.slots[storage_slot_index(grid.storage, line)]);
}

void storage_pack_idle(Grid& grid) {
  storage_repack(grid);
  const HotWindow hot = grid.storage.hot_window;
  const int64_t top = -int64_t(grid.history());
  for (int64_t l = std::max<int64_t>(top, -PACK_DEPTH); l < 0; ++l) {
    if (l >= hot.low && l < hot.high) continue;
    pack_slot(grid, grid.storage.slots[storage_slot_index(grid.storage, int32_t(l))]);
  }
  // The touched-slot list's room, kept between repacks while output flows.
  if (grid.storage.unpacked_slots.empty()) std::vector<size_t>().swap(grid.storage.unpacked_slots);
  // Counted already when their rows were packed.
  std::vector<CellBuffer>().swap(grid.cell_pool);
  std::vector<RowBox>().swap(grid.row_pool);
  grid.spare_cells = {};
  grid.row_room = 0;
  grid.buffers_made = 0;
  if (grid.slab.chunk_count() != 0) {
    for (Slot& slot : grid.storage.slots) slot.row_cache.leave_slab();
    grid.slab.release_free();
  }
  cell_slab_release_spare();
  packed_blocks_release_spare();
}

void storage_pack_history(Grid& grid) {
  const HotWindow hot = grid.storage.hot_window;
  const int64_t top = -int64_t(grid.history());
  for (int64_t l = std::max<int64_t>(top, hot.low); l < std::min<int64_t>(hot.high, 0); ++l)
    pack_slot(grid, grid.storage.slots[storage_slot_index(grid.storage, int32_t(l))]);
  // The screen too: a write or a read decodes a row again when it is needed.
  for (uint64_t l = 0; l < grid.lines; ++l)
    pack_slot(grid, grid.storage.slots[storage_slot_index(grid.storage, int32_t(l))]);
  // Last: it lets go of the buffers those rows gave to the pool.
  storage_pack_idle(grid);
}

void storage_repack(Grid& grid) {
  Storage& s = grid.storage;
  grid.pack_time = grid.now();
  const int32_t low = sat32(-(int64_t(grid.view_offset) + int64_t(grid.lines)));
  const int32_t high = sat32(2 * int64_t(grid.lines) - int64_t(grid.view_offset));
  std::vector<size_t> touched;
  touched.swap(s.unpacked_slots);
  const uint64_t scrolled = s.scrolled_since_repack;
  s.scrolled_since_repack = 0;
  const HotWindow old = s.hot_window;
  s.hot_window = HotWindow{low, high};
  const bool full = s.full_repack;
  s.full_repack = false;
  const int32_t top = sat32(-int64_t(grid.history()));
  const int32_t boundary = -(PACK_DEPTH + 1);

  auto pack_range = [&](int64_t from, int64_t to_inclusive) {
    for (int64_t l = from; l <= to_inclusive; ++l) storage_pack_row(grid, int32_t(l), top, low, high);
  };
  if (full) {
    pack_range(top, boundary);
    return;
  }
  const int64_t sp = int64_t(std::min<uint64_t>(scrolled, 0x7FFFFFFF));
  pack_range(std::max<int64_t>(sat32(-int64_t(PACK_DEPTH) - sp), top), boundary);
  pack_range(std::max<int64_t>(sat32(int64_t(old.low) - sp), top),
             int64_t(std::min<int32_t>(sat32(int64_t(old.high) - sp), -PACK_DEPTH)) - 1);
  const size_t count = s.slots.size();
  for (size_t i : touched) {
    if (i >= count) continue;
    size_t p = (i + count - s.ring_start % count) % count;
    if (p < s.len) storage_pack_row(grid, int32_t(int64_t(s.view_lines) - 1 - int64_t(p)), top, low, high);
  }
  // The list keeps its room for the touches until the next repack.
  touched.clear();
  if (s.unpacked_slots.empty()) s.unpacked_slots.swap(touched);
}

}  // namespace vorn::celerix_vt
