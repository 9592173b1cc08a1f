// Test helpers: writing text into grid lines, reading it back, and a tiny
// printer that wraps like the terminal does (soft wraps, wide characters,
// leading spacers) so resize tests can build realistic screens.
#pragma once

#include <string>
#include <vector>

#include "vorn/celerix_vt/grid/grid.hpp"

namespace vorn::celerix_vt::testing {

inline void write_text(Grid& g, int32_t line, const std::u32string& text, uint16_t style = 0) {
  Row& r = grid_line_mut(g, line);
  for (size_t i = 0; i < text.size(); ++i) {
    Cell& c = row_cell_mut(r, i);
    c.ch = text[i];
    c.style_id = style;
  }
}

// The characters of a line up to its last non-space cell.
inline std::u32string line_text(const Grid& g, int32_t line) {
  const Row& r = grid_line(g, line);
  std::u32string s;
  for (size_t i = 0; i < r.columns; ++i) s.push_back(r.at(i).ch);
  while (!s.empty() && s.back() == U' ') s.pop_back();
  return s;
}

inline bool is_wide(char32_t c) { return c >= 0x4E00 && c <= 0x9FFF; }

struct Printer {
  Grid& g;

  void newline() {
    if (g.cursor.line + 1 == int32_t(g.lines))
      grid_scroll_up(g, 0, int32_t(g.lines), 1);
    else
      g.cursor.line += 1;
    g.cursor.column = 0;
    g.cursor.wrap_pending = false;
  }

  void wrap() {
    Row& r = grid_line_mut(g, g.cursor.line);
    row_cell_mut(r, g.columns - 1).flags |= cellflag::SOFT_WRAP;
    newline();
  }

  void put(char32_t ch, uint16_t style) {
    if (g.cursor.wrap_pending) wrap();
    const bool wide = is_wide(ch);
    if (wide && g.cursor.column + 1 >= g.columns) {
      Cell& pad = row_cell_mut(grid_line_mut(g, g.cursor.line), g.cursor.column);
      pad = Cell{};
      pad.flags = cellflag::WIDE_LEAD_PAD;
      wrap();
    }
    Row& r = grid_line_mut(g, g.cursor.line);
    Cell& c = row_cell_mut(r, g.cursor.column);
    c = Cell{};
    c.ch = ch;
    c.style_id = ch == U' ' ? 0 : style;
    if (wide) {
      c.flags = cellflag::DOUBLE_WIDTH;
      Cell& t = row_cell_mut(r, g.cursor.column + 1);
      t = Cell{};
      t.style_id = style;
      t.flags = cellflag::WIDE_TAIL;
    }
    g.cursor.column += wide ? 2 : 1;
    if (g.cursor.column >= g.columns) {
      g.cursor.column = g.columns - 1;
      g.cursor.wrap_pending = true;
    }
  }

  void print(const std::u32string& s, uint16_t style = 0) {
    for (char32_t c : s) put(c, style);
  }
};

}  // namespace vorn::celerix_vt::testing
