// One screen with its scrollback and cursors. Lines are signed: 0 is the top
// screen line, -1 the newest history line. The term operations act through
// the functions here; resize lives in resize.hpp.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "vorn/celerix_vt/cell/cell.hpp"
#include "vorn/celerix_vt/cell/cell_slab.hpp"
#include "vorn/celerix_vt/grid/row.hpp"
#include "vorn/celerix_vt/grid/storage.hpp"

namespace vorn::celerix_vt {

struct Cursor {
  Cell pen;
  Cell erase;
  uint64_t column = 0;
  int32_t line = 0;
  std::array<uint8_t, 4> charset_state{};
  bool wrap_pending = false;
};

using GridClock = std::chrono::steady_clock;

struct Grid {
  // Before the storage, so that it outlives the rows it holds cells for.
  CellSlab slab;
  Storage storage;
  CellBuffer spare_cells;
  // The emptied cell buffers (none wider than the screen) of rows packed or
  // reset, and the Row records of rows packed, for the rows that need one
  // next: scrolling into a long history would otherwise free a buffer and
  // allocate another for every line. Let go when the grid goes quiet.
  std::vector<CellBuffer> cell_pool;
  std::vector<RowBox> row_pool;
  // The most cells a line that entered the history stored since the grid
  // was last quiet: a row of this grid that takes a buffer gets at least
  // this room, so a history recycled line by line stops regrowing buffers
  // after one pass, while a stream of short lines keeps short ones.
  uint64_t row_room = 0;
  // Buffers made for rows since the grid was last quiet: past
  // SLAB_AFTER_BUFFERS they come from the slab.
  uint64_t buffers_made = 0;
  Cursor cursor;
  Cursor cursor_saved;
  std::optional<GridClock::time_point> pack_time;
  uint64_t columns = 0;
  uint64_t lines = 0;
  uint64_t view_offset = 0;
  uint64_t history_limit = 0;
  // Lines scrolled into the history since the last scheduled repack.
  uint64_t scroll_repack_counter = 0;
  // Bytes of rows and cell buffers that packing let go; the owner reads and
  // resets it to decide whether the allocator has memory worth returning.
  uint64_t released_bytes = 0;
  // The monotonic clock; tests inject their own.
  GridClock::time_point (*now)() = &GridClock::now;

  uint64_t history() const { return storage.len > storage.view_lines ? storage.len - storage.view_lines : 0; }
};

constexpr uint64_t REPACK_EVERY_LINES = 256;
// A burst of output that takes fewer buffers than this keeps to the
// allocator: a chunk is worth mapping for a history's worth, not for a
// screenful.
constexpr uint64_t SLAB_AFTER_BUFFERS = 256;
constexpr std::chrono::milliseconds REPACK_MIN_INTERVAL{200};

Grid grid_new(uint64_t lines, uint64_t columns, uint64_t history_limit);

// Reading access to a line: decodes a packed row into its cache (recorded
// for the next repack). Fatal for a line outside the grid.
const Row& grid_line(const Grid& grid, int32_t line);
// Writing access: the row becomes plain and is recorded for the next repack.
// A row without a cell buffer takes the grid's spare one, else one from the
// pool, with at least row_room cells.
Row& grid_line_mut_slow(Grid& grid, int32_t line);
// The common case, a plain row with a buffer, needs no call.
inline Row& grid_line_mut(Grid& grid, int32_t line) {
  Slot& slot = grid.storage.slots[storage_slot_index(grid.storage, line)];
  if (slot.row_cache && !slot.packed && !slot.no_pack && slot.row_cache->cells.capacity() != 0) return *slot.row_cache;
  return grid_line_mut_slow(grid, line);
}
// Convenience for cells: reading gives the template past the stored cells.
inline const Cell& grid_cell(const Grid& grid, int32_t line, size_t column) { return grid_line(grid, line).at(column); }

void grid_scroll_up(Grid& grid, int32_t start, int32_t end, uint64_t n);
void grid_scroll_down(Grid& grid, int32_t start, int32_t end, uint64_t n);
void grid_shift_region_up(Grid& grid, int32_t start, int32_t end, uint64_t n);
// Resets one line with the cursor's erase template.
void grid_reset_line(Grid& grid, int32_t line);
void grid_reset(Grid& grid);
void grid_save_cursor(Grid& grid);
void grid_swap(Grid& a, Grid& b);
void grid_clear_wrap_above(Grid& grid, int32_t line);
// Drops every history line (erase of saved lines).
void grid_clear_history(Grid& grid);

void storage_repack(Grid& grid);
// For a grid whose output has gone quiet: the repack, then also the newest
// history rows outside the hot window (kept plain while output flows); the
// pooled buffers and rows are let go, and the rows still plain move out of
// the slab so that its chunks go too. Output that resumes unpacks on demand.
void storage_pack_idle(Grid& grid);
// storage_pack_idle, and the history rows near the screen and the screen's
// own rows as well: for a grid nobody watches.
void storage_pack_history(Grid& grid);
// Packs one history line when it qualifies (called by storage_repack).
void storage_pack_row(Grid& grid, int32_t line, int32_t top, int32_t low, int32_t high);

}  // namespace vorn::celerix_vt
