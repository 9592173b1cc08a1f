// One line of the screen or the history. Only the prefix of cells that
// differs from the row's template is stored; every later position reads as
// the template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vorn/celerix_vt/cell/cell.hpp"
#include "vorn/celerix_vt/cell/cell_buffer.hpp"

namespace vorn::celerix_vt {

struct Row {
  CellBuffer cells;
  Cell template_cell;
  uint64_t written_len = 0;
  uint64_t columns = 0;

  Row() = default;
  explicit Row(uint64_t cols) : columns(cols) {}

  // Reading position i never extends the row.
  const Cell& at(size_t i) const { return i < cells.size() ? cells[i] : template_cell; }
  bool is_short() const { return cells.size() < columns; }
  // Length not 0 and SOFT_WRAP on the last column.
  bool wraps() const { return columns != 0 && at(columns - 1).has(cellflag::SOFT_WRAP); }

  friend void swap(Row& a, Row& b) noexcept {
    a.cells.swap(b.cells);
    std::swap(a.template_cell.extra, b.template_cell.extra);
    std::swap(a.template_cell.ch, b.template_cell.ch);
    std::swap(a.template_cell.style_id, b.template_cell.style_id);
    std::swap(a.template_cell.flags, b.template_cell.flags);
    std::swap(a.written_len, b.written_len);
    std::swap(a.columns, b.columns);
  }
};

// Writable cells [a, b), growing the stored prefix (and columns) as needed.
// Cells already stored are the common case and need no call.
std::span<Cell> row_cells_grow(Row& row, size_t a, size_t b);
inline std::span<Cell> row_cells_mut(Row& row, size_t a, size_t b) {
  if (a > b || b > row.cells.size()) return row_cells_grow(row, a, b);
  if (row.written_len < b) row.written_len = b;
  if (row.columns < b) row.columns = b;
  return std::span<Cell>(row.cells.data() + a, b - a);
}
inline Cell& row_cell_mut(Row& row, size_t i) { return row_cells_mut(row, i, i + 1)[0]; }
// row_cell_mut(row, i).flags |= flags, without counting as a write that
// could give the cell an extra: a line's soft-wrap mark.
inline void row_add_flags(Row& row, size_t i, uint16_t flags) {
  if (i >= row.cells.size()) {
    row_cell_mut(row, i).flags |= flags;
    return;
  }
  row.cells.add_flags(i, flags);
  if (row.written_len < i + 1) row.written_len = i + 1;
  if (row.columns < i + 1) row.columns = i + 1;
}
// Empties the row for reuse; only VISIBLE_STYLE of flags survives.
void row_reset(Row& row, uint16_t style_id, uint16_t flags);
// Positions [a, b) become copies of cell; a range to the end of the row cuts
// it and makes the cell the template.
void row_fill(Row& row, size_t a, size_t b, Cell cell);
// Makes the stored prefix exactly n cells long.
void cells_resize(Row& row, size_t n, const Cell& cell);

// Resize helpers.
bool row_is_clear(const Row& row);
bool row_is_clear_any_style(const Row& row);
// The cell new columns of the row show, when it is not the template.
std::optional<Cell> row_fill_cell(const Row& row);
// Cuts the row to n columns; the cut cells without their clear tail.
std::optional<CellBuffer> row_shrink(Row& row, size_t n);
// Removes and returns the first n cells.
CellBuffer row_front_split_off(Row& row, size_t n);
void row_append_cells(Row& row, CellBuffer&& cells);
void row_prepend_cells(Row& row, CellBuffer&& cells);
// Stores cells up to n (copies of the template).
void row_materialize(Row& row, size_t n);

}  // namespace vorn::celerix_vt
