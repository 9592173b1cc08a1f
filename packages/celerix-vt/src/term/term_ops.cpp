// Cursor movement, tab stops, line feeds, and the erase, insert and delete
// operations on cells and lines. Every position and count is clamped to the
// screen and the scroll region; nothing here fails.
#include <algorithm>

#include <vorn/celerix_vt/term/term.hpp>

#include <vorn/base/utf8.hpp>
#include <vorn/quillon/unicode.hpp>

namespace vorn::celerix_vt {
namespace {

Cursor& cur(Term& t) { return t.grid.cursor; }

// Captures the history just above the screen for repaint de-duplication.
void repaint_capture(Term& term) {
  Grid& g = term.grid;
  // Captures up to one screen of history, nearest first. For example, with 3 lines of history and
  // 24 screen lines, k is 3 and lines -1, -2 and -3 are read; each is stored with its trailing
  // white space trimmed, and the matcher is re-armed with no match yet.
  uint64_t k = std::min<uint64_t>(g.history(), g.lines);
  term.repaint_lines.clear();
  term.repaint_lines.reserve(k);
  for (uint64_t i = 1; i <= k; ++i) {
    std::string t = term_line_to_string(term, -int32_t(i), term.columns() - 1);
    t.resize(quillon::trim_white_space_end(t).size());
    term.repaint_lines.push_back(RepaintLine{std::move(t), false});
  }
  term.repaint_armed = true;
  term.repaint_matched = false;
}

// Clamps the row to [low, limit] and the column to the last screen column, and always drops a
// pending wrap. The capture test uses the unclamped target, so any move to row 0 or above on the
// main screen re-captures when repaint_dedup is on.
void place(Term& term, int64_t target, int64_t low, int64_t limit, uint32_t column) {
  Cursor& c = cur(term);
  c.line = int32_t(std::max(std::min(target, limit), low));
  c.column = std::min<uint64_t>(column, term.columns() - 1);
  c.wrap_pending = false;
  if (term.options.repaint_dedup && !term.has_mode(TermMode::ALT_SCREEN) && target <= 0) repaint_capture(term);
}

// The erase template as a cell to fill with.
Cell erase_cell(Term& term) { return cur(term).erase; }

}  // namespace

void term_goto(Term& term, int32_t line, uint32_t column) {
  int64_t top = 0, limit = term.lines() - 1;
  if (term.has_mode(TermMode::ORIGIN_MODE)) {
    top = term.scroll_region.top;
    limit = term.scroll_region.bottom - 1;
  }
  place(term, int64_t(line) + top, 0, limit, column);
}

// Here line is already absolute. ORIGIN_MODE only narrows the clamp to the scroll region.
void term_goto_relative(Term& term, int64_t line, uint32_t column) {
  if (term.has_mode(TermMode::ORIGIN_MODE))
    place(term, line, term.scroll_region.top, term.scroll_region.bottom - 1, column);
  else
    place(term, line, 0, term.lines() - 1, column);
}

void term_cursor_forward(Term& term, uint32_t n) {
  Cursor& c = cur(term);
  c.column = std::min<uint64_t>(c.column + n, term.columns() - 1);
  c.wrap_pending = false;
}

void term_cursor_backward(Term& term, uint32_t n) {
  Cursor& c = cur(term);
  c.column = c.column > n ? c.column - n : 0;
  c.wrap_pending = false;
}

// Each of the n steps goes to the next set stop, or to the last column when none is left. A stop
// index past tabs.size() counts as unset. For example, with stops at 8 and 16, column 3 and n = 2
// gives 8, then 16.
void term_tab_forward(Term& term, uint32_t n) {
  Cursor& c = cur(term);
  uint64_t cols = term.columns();
  for (uint32_t i = 0; i < n; ++i) {
    if (c.column + 1 >= cols) {
      c.column = cols - 1;
      break;
    }
    uint64_t col = c.column + 1;
    while (col < cols - 1 && !(col < term.tabs.size() && term.tabs[col])) ++col;
    c.column = col;
  }
}

// With no set stop to the left, the cursor stays where it is and the remaining steps are skipped.
// It does not fall back to column 0.
void term_tab_backward(Term& term, uint32_t n) {
  Cursor& c = cur(term);
  for (uint32_t i = 0; i < n && c.column > 0; ++i) {
    uint64_t col = c.column;
    bool found = false;
    while (col > 0) {
      --col;
      if (col < term.tabs.size() && term.tabs[col]) {
        found = true;
        break;
      }
    }
    if (!found) break;
    c.column = col;
  }
}

// With all false, only the stop under the cursor is cleared, and only if the tabs vector reaches
// that column.
void term_clear_tab_stops(Term& term, bool all) {
  if (all) {
    std::fill(term.tabs.begin(), term.tabs.end(), false);
  } else if (cur(term).column < term.tabs.size()) {
    term.tabs[cur(term).column] = false;
  }
}

void term_put_tab(Term& term) {
  Cursor& c = cur(term);
  // A pending wrap is resolved by wrapping the line, and the tab itself does not advance the
  // cursor.
  if (c.wrap_pending) {
    term_wrapline(term);
    return;
  }
  uint64_t cols = term.columns();
  if (c.column >= cols) return;
  // A blank cell under the cursor is marked with a tab character. A cell already holding text
  // keeps it.
  if (grid_cell(term.grid, c.line, c.column).ch == U' ') {
    row_cell_mut(grid_line_mut(term.grid, c.line), c.column).ch = U'\t';
  }
  uint64_t col = c.column;
  while (col + 1 < cols) {
    ++col;
    if (col < term.tabs.size() && term.tabs[col]) break;
  }
  c.column = col;
}

void term_linefeed(Term& term) {
  Cursor& c = cur(term);
  int32_t next = c.line + 1;
  // Only the region's last row scrolls the region. A cursor below the region moves down until the
  // screen's last row and then stays put. The column is never touched.
  if (next == term.scroll_region.bottom) {
    term_scroll_up(term, term.scroll_region.top, 1);
  } else if (next < term.lines()) {
    c.line = next;
  }
}

void term_reverse_index(Term& term) {
  Cursor& c = cur(term);
  // Mirrors term_linefeed: the region's top row scrolls the region down, and any other row moves
  // up until row 0.
  if (c.line == term.scroll_region.top) {
    term_scroll_down(term, term.scroll_region.top, 1);
  } else if (c.line > 0) {
    c.line -= 1;
  }
}

void term_carriage_return(Term& term) {
  cur(term).column = 0;
  cur(term).wrap_pending = false;
}

void term_backspace(Term& term) {
  Cursor& c = cur(term);
  if (c.column > 0) {
    c.column -= 1;
    c.wrap_pending = false;
  }
}

void term_insert_chars(Term& term, uint32_t n) {
  Cursor& c = cur(term);
  uint64_t cols = term.columns();
  if (c.column >= cols) return;
  // k caps the shift at the cells left on the line. For example, with 10 columns, column 7 and n =
  // 5, k is 3: nothing moves and cells 7 to 9 become erase cells. The span covers at least the
  // screen width, so the move has stored cells to work on.
  uint64_t k = std::min<uint64_t>(n, cols - c.column);
  Row& row = grid_line_mut(term.grid, c.line);
  std::span<Cell> cells = row_cells_mut(row, 0, std::max<uint64_t>(cols, row.columns));
  std::move_backward(cells.begin() + c.column, cells.begin() + (cols - k), cells.begin() + cols);
  for (uint64_t i = c.column; i < c.column + k; ++i) cells[i] = erase_cell(term);
}

namespace {

// The cells [start, end) of the cursor line that delete/erase of n touch,
// widened so a wide character is never cut in half.
std::pair<uint64_t, uint64_t> affected_cells(Term& term, const Row& row, uint32_t n) {
  // An empty stored row yields an empty range. The start moves back onto a wide character's lead
  // when the cursor sits on its tail.
  uint64_t col = cur(term).column, w = row.columns;
  if (w == 0) return {0, 0};
  uint64_t start = std::min(col, w - 1);
  if (row.at(start).has(cellflag::WIDE_TAIL) && start > 0) --start;
  uint64_t end = std::min<uint64_t>({col + n, term.columns(), w});
  // col + n < w keeps row.at(end) in range. The end then grows by one when it would split a wide
  // pair; for example, col 4 and n 2 with a DOUBLE_WIDTH cell 5 gives end 7.
  if (start < end && col + n < w) {
    if (row.at(end - 1).has(cellflag::DOUBLE_WIDTH))
      ++end;
    else if (row.at(end).has(cellflag::WIDE_TAIL))
      ++end;
  }
  end = std::min(end, w);
  if (end <= start) return {start, start};
  return {start, end};
}

}  // namespace

void term_delete_chars(Term& term, uint32_t n) {
  Cursor& c = cur(term);
  Row& row = grid_line_mut(term.grid, c.line);
  auto [start, end] = affected_cells(term, row, n);
  uint64_t count = end - start;
  if (count == 0) return;
  uint64_t w = row.columns;
  std::span<Cell> cells = row_cells_mut(row, 0, w);
  std::move(cells.begin() + end, cells.begin() + w, cells.begin() + start);
  // Cells from the screen width minus count through the stored width are refilled. For example,
  // with 80 columns and 3 deleted cells, that is cell 77 onward.
  uint64_t from = term.columns() > count ? term.columns() - count : 0;
  row_fill(row, from, w, erase_cell(term));
}

void term_erase_chars(Term& term, uint32_t n) {
  Cursor& c = cur(term);
  Row& row = grid_line_mut(term.grid, c.line);
  auto [start, end] = affected_cells(term, row, n);
  if (end > start) row_fill(row, start, end, erase_cell(term));
}

void term_erase_line(Term& term, uint32_t mode) {
  Cursor& c = cur(term);
  uint64_t cols = term.columns(), a = 0, b = 0;
  switch (mode) {
    case 0:
      // Mode 0 does nothing while a wrap is pending. Mode 1 includes the cursor cell, and unknown
      // modes are ignored.
      if (c.wrap_pending) return;
      a = c.column, b = cols;
      break;
    case 1: a = 0, b = std::min<uint64_t>(c.column + 1, cols); break;
    case 2: a = 0, b = cols; break;
    default: return;
  }
  row_fill(grid_line_mut(term.grid, c.line), a, b, erase_cell(term));
  // grid_clear_wrap_above is called only when the whole width was erased.
  if (a == 0 && b == cols) grid_clear_wrap_above(term.grid, c.line);
}

namespace {

bool line_all_clear(const Row& row, uint64_t cols) {
  size_t stored = std::min<size_t>(row.cells.size(), cols);
  for (size_t i = 0; i < stored; ++i)
    if (!cell_is_clear(row.cells[i])) return false;
  // Columns past the stored cells are judged by the row's template cell.
  return stored >= cols || cell_is_clear(row.template_cell);
}

}  // namespace

void term_erase_display(Term& term, uint32_t mode) {
  Cursor& c = cur(term);
  Grid& g = term.grid;
  uint64_t cols = term.columns();
  int32_t lines = term.lines();
  switch (mode) {
    case 0:
      row_fill(grid_line_mut(g, c.line), c.column, cols, erase_cell(term));
      for (int32_t l = c.line + 1; l < lines; ++l) grid_reset_line(g, l);
      if (c.column == 0) grid_clear_wrap_above(g, c.line);
      break;
    case 1: {
      for (int32_t l = 0; l < c.line; ++l) grid_reset_line(g, l);
      uint64_t b = std::min<uint64_t>(c.column + 1, cols);
      row_fill(grid_line_mut(g, c.line), 0, b, erase_cell(term));
      if (c.line > 0 || b >= cols) grid_clear_wrap_above(g, 0);
      break;
    }
    case 2:
      if (term.has_mode(TermMode::ALT_SCREEN)) {
        for (int32_t l = 0; l < lines; ++l) grid_reset_line(g, l);
      } else {
        // The main screen finds the last non-clear row and scrolls that many rows up. For example,
        // with 24 rows and row 9 the last in use, n is 10 and rows 0 to 13 are reset afterwards.
        // An all-clear screen gives n = 0, so nothing scrolls and every row is reset.
        int32_t last = lines - 1;
        while (last >= 0 && line_all_clear(grid_line(g, last), cols)) --last;
        uint64_t n = uint64_t(last + 1);
        if (n > 0) grid_scroll_up(g, 0, lines, n);
        for (int32_t l = 0; l < lines - int32_t(n); ++l) grid_reset_line(g, l);
      }
      grid_clear_wrap_above(g, 0);
      break;
    case 3:
      // Mode 3 touches only the history, and only when there is some.
      if (g.history() > 0) grid_clear_history(g);
      break;
    default: break;
  }
}

void term_insert_lines(Term& term, uint32_t n) {
  int32_t line = cur(term).line;
  if (line >= term.scroll_region.top && line < term.scroll_region.bottom) term_scroll_down(term, line, n);
}

void term_delete_lines(Term& term, uint32_t n) {
  int32_t line = cur(term).line;
  // k is capped at the rows from the cursor to the screen bottom. Both insert and delete act only
  // when the cursor is inside the scroll region.
  uint32_t k = std::min<uint32_t>(n, uint32_t(term.lines() - line));
  if (line >= term.scroll_region.top && line < term.scroll_region.bottom) term_scroll_up(term, line, k);
}

void term_wrapline(Term& term) {
  term_settle(term);  // the scroll below erases
  Cursor& c = cur(term);
  // Without AUTOWRAP the call only settles; the cursor and its pending wrap stay unchanged.
  if (!term.has_mode(TermMode::AUTOWRAP)) return;
  row_add_flags(grid_line_mut(term.grid, c.line), c.column, cellflag::SOFT_WRAP);
  // Marks the cursor cell SOFT_WRAP and then moves down like a line feed. On the screen's last row
  // below the region the line stays the same, but the column still returns to 0.
  int32_t next = c.line + 1;
  if (next < term.scroll_region.bottom) {
    c.line = next;
  } else if (next == term.scroll_region.bottom) {
    term_scroll_up(term, term.scroll_region.top, 1);
  } else if (next < term.lines()) {
    c.line = next;
  }
  c.column = 0;
  c.wrap_pending = false;
}

}  // namespace vorn::celerix_vt
