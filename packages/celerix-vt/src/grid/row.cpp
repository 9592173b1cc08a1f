// Rows: the stored prefix grows on demand (doubling from 4, capped at the
// row's width), and erasing to the end of a row cuts it and changes the
// template instead of writing cells.
#include "vorn/celerix_vt/grid/row.hpp"

#include <algorithm>
#include <utility>

#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

// Every function here keeps a row's stored cells as a prefix of its columns: positions past
// cells.size() read as template_cell, written_len records how far the prefix has been written, and
// columns is the row's width. row_cells_grow, cells_resize and row_materialize extend the prefix
// with template copies, so extending never changes what the row shows. row_shrink,
// row_front_split_off, row_append_cells and row_prepend_cells move cells between rows, keeping
// written_len and columns in step. The clear checks and row_fill_cell read the prefix and, for a
// short row, the template as well.
std::span<Cell> row_cells_grow(Row& row, size_t a, size_t b) {
  // a == b is allowed: the span is empty, but the prefix, written_len and columns still reach b.
  if (a > b) vt_fault("row_cells_mut: start past end");
  if (b > row.cells.size()) {
    size_t cap = row.cells.capacity();
    if (b > cap) {
      size_t grown = cap == 0 ? 4 : cap * 2;
      size_t limit = std::max<size_t>(row.columns, b);
      // Worked numbers: capacity 4, b 5, columns 80 gives grown 8 and reserve 8; capacity 64, b
      // 70, columns 80 gives grown 128, capped to 80. A b past columns raises the limit to b, so
      // the reserve is never below b.
      row.cells.reserve(std::max(std::min(limit, grown), b));
    }
    // New cells are copies of the template, so the columns they cover look the same as before they
    // were stored.
    cells_resize(row, b, row.template_cell);
  }
  row.written_len = std::max<uint64_t>(row.written_len, b);
  // A write past the current width widens the row to b.
  row.columns = std::max<uint64_t>(row.columns, b);
  return std::span<Cell>(row.cells.data() + a, b - a);
}

void row_reset(Row& row, uint16_t style_id, uint16_t flags) {
  // Swapping with a fresh buffer hands the old storage to the temporary, which goes with it.
  CellBuffer().swap(row.cells);
  row.written_len = 0;
  row.template_cell = Cell{};
  row.template_cell.style_id = style_id;
  // Only the VISIBLE_STYLE flag bits carry into the template.
  row.template_cell.flags = flags & cellflag::VISIBLE_STYLE;
}

void cells_resize(Row& row, size_t n, const Cell& cell) {
  // Shrinking, including n equal to the size, truncates in place and leaves capacity alone.
  if (n <= row.cells.size()) {
    row.cells.truncate(n);
    return;
  }
  if (n > row.cells.capacity()) row.cells.reserve(n);
  row.cells.resize(n, cell);
}

void row_fill(Row& row, size_t a, size_t b, Cell cell) {
  // Both ends are clamped to the width. With columns 80, a 90 gives s = e = 80 and the call
  // returns without change.
  size_t s = std::min<uint64_t>(a, row.columns);
  size_t e = std::min<uint64_t>(b, row.columns);
  if (s >= e) return;
  // A fill that stops before the last column writes real cells through row_cells_mut, which grows
  // the prefix up to b.
  if (b < row.columns) {
    for (Cell& c : row_cells_mut(row, s, b)) c = cell;
    return;
  }
  // A fill covering the whole row leaves nothing stored: every column then reads as the new
  // template.
  if (s == 0) {
    CellBuffer().swap(row.cells);
    row.written_len = 0;
  } else if (cell_eq(cell, row.template_cell)) {
    if (row.cells.size() > s) {
      row.cells.truncate(s);
      row.written_len = s;
    }
  } else {
    // A prefix shorter than s is padded with the old template, so columns before s keep their
    // look. Example: 3 stored cells, s 10: cells 3..9 become old-template copies, and 10..end read
    // as the new cell.
    if (row.cells.size() < s)
      cells_resize(row, s, row.template_cell);
    else
      row.cells.truncate(s);
    row.written_len = s;
  }
  // The template changes last, because the padding above must still copy the old one.
  row.template_cell = std::move(cell);
}

bool row_is_clear(const Row& row) {
  for (const Cell& c : row.cells)
    if (!cell_is_clear(c)) return false;
  // The template stands for columns past the prefix only when the row is short, so it counts only
  // then.
  return !row.is_short() || cell_is_clear(row.template_cell);
}

bool row_is_clear_any_style(const Row& row) {
  for (const Cell& c : row.cells)
    if (!cell_is_clear_any_style(c)) return false;
  return !row.is_short() || cell_is_clear_any_style(row.template_cell);
}

static Cell styled_space(uint16_t style_id) {
  Cell c;
  c.style_id = style_id;
  return c;
}

std::optional<Cell> row_fill_cell(const Row& row) {
  if (row.is_short()) {
    const Cell& t = row.template_cell;
    // A template with content, or with style 0, gives no fill cell.
    if (!cell_is_clear_any_style(t) || t.style_id == 0) return std::nullopt;
    if (row.cells.empty()) return styled_space(t.style_id);
    bool all_clear = std::all_of(row.cells.begin(), row.cells.end(),
                                 [](const Cell& c) { return cell_is_clear_any_style(c); });
    // A short row whose stored cells are all clear gives no fill cell, even when the template has
    // a style.
    if (all_clear) return std::nullopt;
    return styled_space(t.style_id);
  }
  if (row.cells.empty()) return std::nullopt;
  const Cell& last = row.cells.back();
  // The last stored cell must be clear and have a non-zero style to become the candidate.
  if (!cell_is_clear_any_style(last) || last.style_id == 0) return std::nullopt;
  Cell candidate = styled_space(last.style_id);
  // Walks from the second-to-last cell down to index 0. Example: [X, space s3, space s3] meets X
  // and returns a space of style 3; a clear cell of another style, or of style 0, ends with
  // nullopt.
  for (size_t i = row.cells.size() - 1; i-- > 0;) {
    const Cell& c = row.cells[i];
    if (!cell_is_clear_any_style(c)) return candidate;
    if (c.style_id == 0 || !cell_eq(styled_space(c.style_id), candidate)) return std::nullopt;
  }
  return candidate;
}

std::optional<CellBuffer> row_shrink(Row& row, size_t n) {
  // A target at or past the width leaves the row unchanged.
  if (n >= row.columns) return std::nullopt;
  // The prefix already fits, so only the width narrows and no cells move.
  if (row.cells.size() <= n) {
    row.columns = n;
    return std::nullopt;
  }
  // The cut cells usually become a continuation row of width n: room for it
  // now saves a second allocation.
  CellBuffer cut;
  cut.reserve(std::max(row.cells.size() - n, n));
  cut.append(std::make_move_iterator(row.cells.begin() + ptrdiff_t(n)), std::make_move_iterator(row.cells.end()));
  row.cells.truncate(n);
  row.written_len = n;
  row.columns = n;
  size_t kept = cut.size();
  while (kept > 0 && cell_is_clear(std::as_const(cut)[kept - 1])) --kept;
  cut.truncate(kept);
  // A cut that was all clear reads the same as no cut.
  if (cut.empty()) return std::nullopt;
  return cut;
}

CellBuffer row_front_split_off(Row& row, size_t n) {
  n = std::min<uint64_t>(n, row.columns);
  row.columns -= n;
  // written_len drops by n and stops at 0.
  row.written_len = row.written_len > n ? row.written_len - n : 0;
  CellBuffer out;
  // A prefix no longer than n moves out whole and is padded with the template. Example: 3 stored
  // cells, n 5 gives 3 moved cells plus 2 template copies, and the row keeps no stored cells.
  if (row.cells.size() <= n) {
    out = std::move(row.cells);
    row.cells = {};
    out.resize(n, row.template_cell);
    return out;
  }
  out.reserve(n);
  out.append(std::make_move_iterator(row.cells.begin()), std::make_move_iterator(row.cells.begin() + ptrdiff_t(n)));
  row.cells.erase_front(n);
  return out;
}

void row_append_cells(Row& row, CellBuffer&& cells) {
  // written_len grows by the appended count.
  row.written_len += cells.size();
  if (row.cells.empty()) {
    // An empty row takes the incoming buffer as it is, with no per-cell move.
    row.cells = std::move(cells);
  } else {
    row.cells.append(std::make_move_iterator(cells.begin()), std::make_move_iterator(cells.end()));
  }
  // The width grows only when the new prefix is wider than it.
  row.columns = std::max<uint64_t>(row.columns, row.cells.size());
}

void row_prepend_cells(Row& row, CellBuffer&& cells) {
  size_t k = cells.size();
  if (k == 0) return;
  // The old prefix goes after the incoming cells inside the incoming buffer, which then becomes
  // the row's storage.
  cells.append(std::make_move_iterator(row.cells.begin()), std::make_move_iterator(row.cells.end()));
  row.cells = std::move(cells);
  row.written_len += k;
  // Unlike append, the width always grows by k, since every existing column shifts right.
  row.columns += k;
}

void row_materialize(Row& row, size_t n) {
  // Makes the first n columns real cells without changing what they show, and never shrinks the
  // prefix.
  if (row.cells.size() < n) cells_resize(row, n, row.template_cell);
  row.written_len = std::max<uint64_t>(row.written_len, n);
  row.columns = std::max<uint64_t>(row.columns, n);
}

}  // namespace vorn::celerix_vt
