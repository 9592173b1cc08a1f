// Column shrink: the part of a row past the new width moves to a
// continuation row (or the front of the one that already continues it),
// wide characters are never cut, trailing blanks are not wrapped, and when
// the screen holds text below the cursor, blank bottom rows are given up
// before the top of the screen is pushed into the history.
#include <algorithm>

#include "reflow_internal.hpp"

namespace vorn::celerix_vt {

using detail::set_soft_wrap_last;

namespace {

// Narrows the grid's rows: when reflowing, the cells past the new width wrap onto continuation
// rows, and otherwise they are clipped. shrink_walk visits rows top first, cuts a row to the
// width, emits it, then treats the cut-off cells as the next row to cut. Cells that already
// continued into the row below are carried to that row's front instead of starting a new row. The
// history is walked without a ShrinkCursor, and the screen part with one that keeps the cursor,
// the view offset and the cursor line's new position in step. grid_shrink_columns then gives up
// blank bottom rows, trims to lines plus history_limit and places the cursor.
struct ShrinkCursor {
  Grid& grid;
  size_t cursor_index;
  size_t anchor_index;
  std::optional<size_t> anchor_new_pos;
};

// Wrapped cells ending in a blank with the fill's plain style id are padded with the fill, so a
// styled background continues on the new row.
bool continues_in_fill(const Cell& last, const Cell& fill) {
  return cell_is_clear_any_style(last) && last.style_id != 0 && !last.extra.has_style() &&
         last.style_id == fill.style_id;
}

void shrink_walk(std::vector<Row>&& rows, std::vector<Row>& out, uint64_t C, bool reflow, ShrinkCursor* cur) {
  std::optional<CellBuffer> buffered;
  for (size_t i = rows.size(); i-- > 0;) {
    Row row = std::move(rows[i]);
    const bool at_cursor = cur && i == cur->cursor_index;
    // anchor_new_pos records how many output rows, history rows included, lie above the cursor
    // line's first output row.
    if (cur && i == cur->anchor_index && !cur->anchor_new_pos) cur->anchor_new_pos = out.size();
    if (buffered) {
      // Cells carried down from the row above go in front, so a cursor on this row moves right by
      // their count.
      if (at_cursor) cur->grid.cursor.column += buffered->size();
      row_prepend_cells(row, std::move(*buffered));
      buffered.reset();
    }
    // The fill is taken from the whole row before any cutting.
    const std::optional<Cell> fill = row_fill_cell(row);
    for (;;) {
      std::optional<CellBuffer> wrapped = row_shrink(row, C);
      if (!wrapped) {
        // Nothing was cut, but a cursor beyond the new width still needs a continuation row to
        // land on, so an empty one is made.
        if (reflow && at_cursor && cur->grid.cursor.column > C) {
          wrapped.emplace();
        } else {
          out.push_back(std::move(row));
          break;
        }
      } else if (!reflow) {
        out.push_back(std::move(row));
        break;
      }
      // Cells of this row's text that stay on it; the cursor beyond them
      // moves to the continuation row.
      uint64_t kept = C;
      // A wide character in the last kept column would lose its tail. It moves to the front of the
      // wrapped cells and a lead pad holds its place, so the row keeps C - 1 cells of text.
      if (row.columns >= C && row.at(C - 1).has(cellflag::DOUBLE_WIDTH)) {
        row_materialize(row, C);
        if (C > 1) {
          kept = C - 1;
          Cell wide = std::move(row.cells[C - 1]);
          Cell pad;
          pad.flags = cellflag::WIDE_LEAD_PAD;
          row.cells[C - 1] = std::move(pad);
          wrapped->push_front(std::move(wide));
        } else if (!wrapped->empty() && wrapped->front().has(cellflag::WIDE_TAIL)) {
          // One column cannot hold a wide character: it stays clipped in
          // place and its spacer goes, so the shrink ends.
          wrapped->erase_front(1);
        }
      }
      // A wrapped lead pad means a wide character already continued on the next row. The wrap mark
      // moves onto the cell before the pad, or onto this row's last column when the pad is all
      // that was cut.
      if (!wrapped->empty() && wrapped->back().has(cellflag::WIDE_LEAD_PAD)) {
        if (wrapped->size() == 1) {
          row_materialize(row, C);
          row.cells[C - 1].flags |= cellflag::SOFT_WRAP;
          out.push_back(std::move(row));
          break;
        }
        (*wrapped)[wrapped->size() - 2].flags |= cellflag::SOFT_WRAP;
        wrapped->pop_back();
      }
      out.push_back(std::move(row));
      set_soft_wrap_last(out.back(), true);

      // Cut cells that themselves continued into the next row, and that fit there, are carried to
      // that row's front instead of getting their own row; i != 0 ensures such a row exists.
      if (!wrapped->empty() && i != 0 && wrapped->back().has(cellflag::SOFT_WRAP) && wrapped->size() < C) {
        wrapped->back().flags &= uint16_t(~cellflag::SOFT_WRAP);
        buffered = std::move(*wrapped);
        break;
      }
      // Blank cells past the width are not wrapped: the row ends there unwrapped and the blanks
      // are dropped.
      if (fill &&
          std::all_of(wrapped->begin(), wrapped->end(), [](const Cell& c) { return cell_is_clear_any_style(c); })) {
        set_soft_wrap_last(out.back(), false);
        break;
      }
      // The cursor follows its cell onto the continuation row. A new row at or below the cursor
      // row's index pushes the screen up, so the cursor's line moves up by one, but not below 0.
      if (cur) {
        Grid& g = cur->grid;
        if (at_cursor && g.cursor.column >= kept)
          g.cursor.column -= kept;
        else if (i <= cur->cursor_index)
          g.cursor.line = std::max(g.cursor.line - 1, 0);
      }
      const size_t held = wrapped->size();
      // The continuation is padded to C, while written_len counts only the cells that came from
      // the row. With C = 8 and 3 cut cells, the row holds 8 cells and written_len is 3.
      if (held < C) {
        const bool use_fill = fill && !wrapped->empty() && continues_in_fill(wrapped->back(), *fill);
        wrapped->resize(C, use_fill ? *fill : Cell{});
      }
      Row next;
      next.cells = std::move(*wrapped);
      next.written_len = held;
      next.columns = next.cells.size();
      // A row inserted below the view offset shifts the scrolled-back view by one.
      if (cur && i < cur->grid.view_offset) cur->grid.view_offset += 1;
      row = std::move(next);
    }
  }
}

}  // namespace

std::vector<Row> reflow_shrink_chunk(std::vector<Row>&& rows, uint64_t columns, bool reflow) {
  std::vector<Row> out;
  out.reserve(rows.size());
  shrink_walk(std::move(rows), out, columns, reflow, nullptr);
  return out;
}

namespace detail {

Status grid_shrink_columns(Grid& grid, bool reflow, uint64_t C, const ReflowOptions& options) {
  grid.columns = C;
  Cursor& cursor = grid.cursor;
  settle_wrap_pending(cursor, reflow);
  const int32_t anchor_line = std::max(cursor.line, 0);
  // True when text has been written below the cursor line; only then are blank bottom rows given
  // up.
  const bool active = grid_last_written_line(grid) > uint64_t(anchor_line);
  std::vector<Row> rows = storage_take_rows(grid.storage);
  const size_t old_count = rows.size();
  const size_t anchor_index = size_t(std::max<int64_t>(int64_t(grid.lines) - 1 - anchor_line, 0));
  // The number of rows above the cursor line before the shrink, used to measure how many rows the
  // reflow added above it.
  const size_t rows_above_before = size_t(std::max<int64_t>(int64_t(old_count) - 1 - int64_t(anchor_index), 0));

  auto history = reflow_split_history(grid, reflow, rows, C, ReflowKind::Shrink, options);
  if (!history.ok()) return std::move(history).error();
  std::vector<Row> out = std::move(history).value();
  out.reserve(out.size() + rows.size() + rows.size() / 2);
  const int64_t ci = int64_t(grid.lines) - 1 - cursor.line;
  ShrinkCursor cur{grid, ci >= 0 ? size_t(ci) : SIZE_MAX, anchor_index, std::nullopt};
  shrink_walk(std::move(rows), out, C, reflow, &cur);
  // Back to buffer order, with index 0 as the bottom row.
  std::reverse(out.begin(), out.end());

  // When the row count grew, up to that many blank rows are removed from the bottom instead of
  // pushing the top into history. The cursor moves down by the rows removed, but at most by the
  // rows added above its line: with 3 rows added above it and 2 blank rows removed, it moves down
  // 2.
  if (active && out.size() > old_count) {
    const size_t excess = out.size() - old_count;
    size_t k = 0;
    while (k < excess && k < out.size() && row_is_clear(out[k])) ++k;
    if (k != 0) {
      out.erase(out.begin(), out.begin() + ptrdiff_t(k));
      if (cur.anchor_new_pos && *cur.anchor_new_pos > rows_above_before) {
        const size_t growth = *cur.anchor_new_pos - rows_above_before;
        cursor.line += int32_t(std::min(growth, k));
        cursor.line = std::min<int32_t>(cursor.line, int32_t(grid.lines) - 1);
      }
    }
  }
  // Rows beyond the screen plus history_limit are cut from the top, which is the end of the vector
  // in buffer order.
  const uint64_t keep = grid.lines + grid.history_limit;
  if (out.size() > keep) out.resize(keep);
  storage_replace_rows(grid.storage, std::move(out));
  grid.view_offset = std::min(grid.view_offset, grid.history());

  if (!reflow) {
    cursor.column = std::min(cursor.column, C - 1);
  } else if (cursor.column == C && cursor.line >= 0 && cursor.line < int32_t(grid.lines) &&
             !grid_line(grid, cursor.line).at(C - 1).has(cellflag::SOFT_WRAP)) {
    // A cursor just past the last column of a line that does not wrap gets a pending wrap at the
    // last column.
    cursor.wrap_pending = true;
    cursor.column = C - 1;
  } else {
    cursor.column = std::min(cursor.column, C - 1);
    // A cursor below the screen goes to the bottom-right cell, and one above it goes to the
    // top-left cell.
    if (cursor.line > int32_t(grid.lines) - 1) {
      cursor.line = int32_t(grid.lines) - 1;
      cursor.column = C - 1;
    } else if (cursor.line < 0) {
      cursor.line = 0;
      cursor.column = 0;
    }
  }
  // The saved cursor's column is only clamped to the new width.
  grid.cursor_saved.column = std::min(grid.cursor_saved.column, C - 1);
  return ok_status();
}

}  // namespace detail
}  // namespace vorn::celerix_vt
