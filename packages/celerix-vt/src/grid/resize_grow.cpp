// Column growth: a wrapped line pulls the start of its continuation row back
// up, emptied continuation rows disappear, the cursor follows its
// character, and short rows are extended with their fill cell.
#include <algorithm>

#include "reflow_internal.hpp"

namespace vorn::celerix_vt {

using detail::set_soft_wrap_last;

namespace {

// The cursor's share of the walk; absent for the history part.
struct GrowCursor {
  // Widens the grid's rows and, when reflowing, joins soft-wrapped lines back together. grow_walk
  // visits rows top first. Whenever the last emitted row is soft-wrapped and narrower than the new
  // width, it pulls cells from the front of the current row into it, and rows left empty are
  // dropped. The history is walked without a GrowCursor by reflow_grow_chunk, and the screen part
  // with one that moves the cursor back over the pulled cells and records the lines it moved up.
  // grid_grow_columns then trims or pads the screen, widens each row with extend_row and stores
  // the rows back bottom first.
  Grid& grid;
  size_t cursor_index;
  uint64_t cursor_line_delta = 0;
};

// True when the row is narrower than the new width and marked as continuing into the next row, so
// it has room to take cells back.
bool prev_wraps_short(const Row& prev, uint64_t columns) {
  return prev.columns != 0 && prev.columns < columns && prev.at(prev.columns - 1).has(cellflag::SOFT_WRAP);
}

// Steps (line, col) back by k cells on a grid C columns wide, where changes counts the line
// boundaries crossed. With C = 10, col 3 and k = 5, changes is (5 + 9 - 3) / 10 = 1 and tc is (3 +
// 10 - 5) % 10 = 8, so the result is column 8 of the line above. A result above the top clamps to
// (0, 0), and one below the bottom clamps to the last cell.
void move_back(uint64_t C, int64_t lines, uint64_t col, int64_t line, uint64_t k, uint64_t& out_col,
               int64_t& out_line) {
  int64_t changes = std::max<int64_t>(int64_t(k + C - 1) - int64_t(col), 0) / int64_t(C);
  int64_t tl = line - changes;
  uint64_t tc = (col + C - k % C) % C;
  tc = std::min(tc, C - 1);
  if (tl < 0) {
    tl = 0;
    tc = 0;
  } else if (tl > lines - 1) {
    tl = lines - 1;
    tc = C - 1;
  }
  out_col = tc;
  out_line = tl;
}

// One walk over rows in buffer order (highest index first), appending to out
// (top first).
void grow_walk(std::vector<Row>&& rows, std::vector<Row>& out, uint64_t C, bool reflow, GrowCursor* cur) {
  for (size_t i = rows.size(); i-- > 0;) {
    Row row = std::move(rows[i]);
    if (out.empty() || !reflow || !prev_wraps_short(out.back(), C)) {
      out.push_back(std::move(row));
      continue;
    }
    Row& prev = out.back();
    // Normally a wrapped row stores every cell; make sure its last column is
    // a stored cell so the wrap mark can be cleared.
    row_materialize(prev, prev.columns);
    set_soft_wrap_last(prev, false);
    uint64_t last_len = prev.columns;
    // A lead pad in the last column held the place of a wide character that moved to the next row.
    // That column is dropped so the character can come back.
    if (prev.at(prev.columns - 1).has(cellflag::WIDE_LEAD_PAD)) {
      (void)row_shrink(prev, prev.columns - 1);
      last_len = prev.columns;
    }
    // Pull as many cells as the widened row has room for. If the last of them is a wide character
    // whose tail would not fit, it stays behind and a lead pad takes its place. With prev 8
    // columns wide and C = 10, two cells are wanted; if the second is double width, one cell and a
    // pad are taken.
    uint64_t num_wrapped = C - last_len;
    const uint64_t n = std::min<uint64_t>(num_wrapped, row.columns);
    CellBuffer taken;
    if (n > 0 && row.at(n - 1).has(cellflag::DOUBLE_WIDTH)) {
      taken = row_front_split_off(row, n - 1);
      Cell pad;
      pad.flags = cellflag::WIDE_LEAD_PAD;
      taken.push_back(std::move(pad));
      num_wrapped -= 1;
    } else {
      taken = row_front_split_off(row, n);
    }
    row_append_cells(prev, std::move(taken));

    // On the cursor row, the cursor steps back by the pulled cells. If it lands at column 0 of an
    // emptied row, it steps one cell further and gets a pending wrap, so it sits at the end of the
    // line above.
    if (cur && i == cur->cursor_index) {
      Grid& g = cur->grid;
      const int64_t lines = int64_t(g.lines);
      uint64_t tc;
      int64_t tl;
      move_back(C, lines, g.cursor.column, g.cursor.line, num_wrapped, tc, tl);
      const bool clear = row_is_clear(row);
      if (tc == 0 && clear) {
        g.cursor.wrap_pending = true;
        move_back(C, lines, tc, tl, 1, tc, tl);
      }
      g.cursor.column = tc;
      const int64_t line_delta = int64_t(g.cursor.line) - tl;
      // An emptied cursor row is dropped when the cursor left it. Otherwise the cursor's line
      // shift is added to cursor_line_delta, which grid_grow_columns settles.
      if (line_delta != 0 && clear) continue;
      cur->cursor_line_delta += uint64_t(line_delta);
      set_soft_wrap_last(out.back(), true);
      out.push_back(std::move(row));
      continue;
    }
    // Any other row emptied by the pull is dropped. view_offset and cursor.line are each adjusted
    // by one when the row lay below them in buffer order.
    if (row_is_clear_any_style(row)) {
      if (cur) {
        Grid& g = cur->grid;
        if (i < g.view_offset) g.view_offset -= 1;
        if (i < cur->cursor_index) g.cursor.line += 1;
      }
      continue;
    }
    // The row still has cells, so the line continues into it.
    set_soft_wrap_last(prev, true);
    out.push_back(std::move(row));
  }
}

// Widens a short row; without a fill cell, only its column count changes. Otherwise, unstored
// columns drawn with a template that differs from the fill are stored first so they keep their
// look, and the fill becomes the template for the new columns.
void extend_row(Row& row, uint64_t C) {
  if (row.columns >= C) return;
  std::optional<Cell> fill = row_fill_cell(row);
  if (!fill) {
    row.columns = C;
    return;
  }
  if (!cell_eq(*fill, row.template_cell) && row.cells.size() < row.columns) {
    cells_resize(row, row.columns, row.template_cell);
    row.written_len = row.cells.size();
  }
  row.columns = C;
  row.template_cell = std::move(*fill);
}

}  // namespace

std::vector<Row> reflow_grow_chunk(std::vector<Row>&& rows, uint64_t columns, bool reflow) {
  std::vector<Row> out;
  out.reserve(rows.size());
  grow_walk(std::move(rows), out, columns, reflow, nullptr);
  return out;
}

namespace detail {

Status grid_grow_columns(Grid& grid, bool reflow, uint64_t C, const ReflowOptions& options) {
  grid.columns = C;
  Cursor& cursor = grid.cursor;
  settle_wrap_pending(cursor, reflow);
  std::vector<Row> rows = storage_take_rows(grid.storage);
  auto history = reflow_split_history(grid, reflow, rows, C, ReflowKind::Grow, options);
  if (!history.ok()) return std::move(history).error();
  std::vector<Row> out = std::move(history).value();
  out.reserve(out.size() + rows.size());
  // The cursor row's buffer index, or SIZE_MAX when the cursor is below the last line, so that no
  // row matches.
  GrowCursor cur{grid, size_t(std::max<int64_t>(int64_t(grid.lines) - 1 - cursor.line, 0))};
  if (int64_t(grid.lines) - 1 - cursor.line < 0) cur.cursor_index = SIZE_MAX;
  grow_walk(std::move(rows), out, C, reflow, &cur);

  // With fewer rows than lines, the screen is padded with blank rows at the bottom and the cursor
  // moves up by the shortfall.
  if (out.size() < grid.lines) {
    const uint64_t shortfall = grid.lines - out.size();
    cursor.line = int32_t(std::max<int64_t>(int64_t(cursor.line) - int64_t(shortfall), 0));
    while (out.size() < grid.lines) out.emplace_back(C);
  }
  // The cursor moved up cursor_line_delta lines, so that many rows are removed from the bottom as
  // far as the rows beyond the screen height and the lines below the cursor allow; the rest moves
  // the cursor up instead. With a delta of 2, one spare row and the cursor 3 lines above the
  // bottom, one row is removed and the cursor moves up 1.
  if (cur.cursor_line_delta != 0) {
    const int64_t below = std::max<int64_t>(int64_t(grid.lines) - 1 - cursor.line, 0);
    const uint64_t available = std::min<uint64_t>(out.size() - grid.lines, uint64_t(below));
    const uint64_t overflow = cur.cursor_line_delta > available ? cur.cursor_line_delta - available : 0;
    out.resize(out.size() - (cur.cursor_line_delta - overflow));
    cursor.line = int32_t(std::max<int64_t>(int64_t(cursor.line) - int64_t(overflow), 0));
  }
  cursor.line = std::clamp<int32_t>(cursor.line, 0, int32_t(grid.lines) - 1);

  std::vector<Row> buffer;
  buffer.reserve(out.size());
  // out is top first, so walking it backwards gives the buffer order, bottom first, that
  // storage_replace_rows expects.
  for (size_t k = out.size(); k-- > 0;) {
    extend_row(out[k], C);
    buffer.push_back(std::move(out[k]));
  }
  storage_replace_rows(grid.storage, std::move(buffer));
  grid.view_offset = std::min(grid.view_offset, grid.history());
  return ok_status();
}

}  // namespace detail
}  // namespace vorn::celerix_vt
