// Scrolling inside the scroll region (with repaint de-duplication), the text
// of a line, the alignment test and the cursor restore.
#include <algorithm>

#include <vorn/celerix_vt/term/term.hpp>

#include <vorn/base/utf8.hpp>
#include <vorn/quillon/unicode.hpp>

namespace vorn::celerix_vt {
namespace {

// Whether the line scrolling off the top repeats captured history (and is
// to be dropped instead of entering the history a second time).
bool repaint_drops_line(Term& term) {
  std::string t = term_line_to_string(term, 0, term.columns() - 1);
  t.resize(quillon::trim_white_space_end(t).size());
  if (t.empty()) return term.repaint_matched;
  if (term.repaint_lines.empty()) {
    term.repaint_armed = false;
    term.repaint_matched = false;
    return false;
  }
  for (RepaintLine& r : term.repaint_lines) {
    if (!r.matched && r.text == t) {
      r.matched = true;
      term.repaint_matched = true;
      return true;
    }
  }
  term.repaint_lines.clear();
  term.repaint_armed = false;
  term.repaint_matched = false;
  return false;
}

}  // namespace

void term_scroll_up(Term& term, int32_t origin, uint32_t n) {
  ScrollRegion r = term.scroll_region;
  n = std::min<uint32_t>(n, uint32_t(r.bottom - r.top));
  if (n == 0) return;
  Grid& g = term.grid;
  if (n == 1 && term.options.repaint_dedup && term.repaint_armed && origin == 0 && g.view_offset == 0 &&
      !term.has_mode(TermMode::ALT_SCREEN) && repaint_drops_line(term)) {
    grid_shift_region_up(g, origin, r.bottom, n);
    for (int32_t l = r.bottom - int32_t(n); l < r.bottom; ++l) grid_reset_line(g, l);
    return;
  }
  grid_scroll_up(g, origin, r.bottom, n);
}

void term_scroll_down(Term& term, int32_t origin, uint32_t n) {
  ScrollRegion r = term.scroll_region;
  if (origin >= r.bottom) return;
  n = std::min<uint32_t>({n, uint32_t(r.bottom - r.top), uint32_t(r.bottom - origin)});
  if (n == 0) return;
  grid_scroll_down(term.grid, origin, r.bottom, n);
}

std::string term_line_to_string(const Term& term, int32_t line, uint32_t last_column) {
  const Row& row = grid_line(term.grid, line);
  uint64_t length = 0;
  if (row.columns != 0) {
    if (row.at(row.columns - 1).has(cellflag::SOFT_WRAP)) {
      length = row.columns;
    } else {
      for (size_t i = row.cells.size(); i > 0; --i) {
        const Cell& c = row.cells[i - 1];
        if (c.ch != U' ' || c.has_zerowidth()) {
          length = i;
          break;
        }
      }
    }
  }
  uint64_t end = std::min<uint64_t>(length, uint64_t(last_column) + 1);
  std::string out;
  out.reserve(end + 1);
  bool after_tab = false;
  for (uint64_t col = 0; col < end; ++col) {
    const Cell& c = row.at(col);
    if (c.has(cellflag::WIDE_TAIL) || c.has(cellflag::WIDE_LEAD_PAD)) continue;
    if (after_tab) {
      bool stop = col < term.tabs.size() && term.tabs[col];
      if (!stop && c.ch == U' ') continue;
      after_tab = false;
    }
    utf8_append(out, c.ch);
    if (c.extra)
      for (char32_t z : c.extra->zerowidth) utf8_append(out, z);
    if (c.ch == U'\t') after_tab = true;
  }
  if (uint64_t(last_column) + 1 >= term.columns()) {
    bool wrapped = end > 0 && row.at(end - 1).has(cellflag::SOFT_WRAP);
    if (!wrapped) out += '\n';
  }
  return out;
}

void term_screen_alignment(Term& term) {
  Grid& g = term.grid;
  uint64_t cols = g.columns;
  for (int32_t l = 0; l < int32_t(g.lines); ++l) {
    std::span<Cell> cells = row_cells_mut(grid_line_mut(g, l), 0, cols);
    for (Cell& c : cells) {
      c.extra.reset();
      c.ch = U'E';
      c.style_id = 0;
      c.flags = 0;
    }
  }
}

void term_restore_cursor(Term& term) {
  Cursor& c = term.grid.cursor;
  c = term.grid.cursor_saved;
  // A saved position always lies on the screen (resize moves it with the
  // grid); the clamp only keeps a broken one from reaching the grid.
  c.line = std::clamp<int32_t>(c.line, 0, term.lines() - 1);
  c.column = std::min<uint64_t>(c.column, term.columns() - 1);
}

}  // namespace vorn::celerix_vt
