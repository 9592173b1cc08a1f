// The snapshot line renderer: one line (or a run of cells) of a grid as
// text with the SGR and OSC 8 sequences that recreate it. Which lines are
// rendered and how the cursor is placed is the snapshot's business.
#include "vorn/core/vt_dump.hpp"

#include <algorithm>

namespace vorn::core {

using vt::Cell;
using vt::Color;
using vt::Style;
namespace cellflag = vt::cellflag;
namespace attr = vt::attr;

namespace {

// Encodes one code point as UTF-8 by its range; for example U+00E9 takes the two-byte branch and
// gives 0xC3 0xA9 (0xC0|0xE9>>6, then 0x80|0xE9&0x3F).
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // A lone surrogate cannot be encoded, so it is written as U+FFFD.
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
    out.push_back(char(0xE0 | (c >> 12)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c <= 0x10FFFF) {
    out.push_back(char(0xF0 | (c >> 18)));
    out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else {
    // Values past U+10FFFF recurse once; U+FFFD lands in the three-byte branch.
    append_utf8(out, 0xFFFD);
  }
}

// A value-initialised style: the test for blank cells and for whether a closing reset is needed.
const Style kDefaultStyle{};

// A cell is blank only when it is a space or empty, plays no part in a wide character, has no link
// or zero-width marks and has the default style; only such cells may be trimmed from a line's end.
bool is_blank(const Cell& c, const std::vector<Style>& styles) {
  if (c.ch != U' ' && c.ch != 0) return false;
  if (c.flags & (cellflag::DOUBLE_WIDTH | cellflag::WIDE_TAIL | cellflag::WIDE_LEAD_PAD)) return false;
  if (c.hyperlink() || c.has_zerowidth()) return false;
  return c.style(styles) == kDefaultStyle;
}

void append_param(std::string& out, const std::string& p) {
  if (p.empty()) return;
  out.push_back(';');
  out += p;
}

// Each sequence starts with 0, so it sets the whole style from a reset whatever came before; for
// example a bold cell with named colour 1 in front gives ESC [0;1;31m.
void append_sgr(std::string& out, const Style& s) {
  out += "\x1b[0";
  if (s.attrs & attr::BOLD) out += ";1";
  if (s.attrs & attr::DIM) out += ";2";
  if (s.attrs & attr::ITALIC) out += ";3";
  if (uint8_t u = s.underline(); u >= 1 && u <= 5) {
    out += ";4:";
    out.push_back(char('0' + u));
  }
  if (s.attrs & attr::BLINK) out += ";5";
  if (s.attrs & attr::INVERSE) out += ";7";
  if (s.attrs & attr::HIDDEN) out += ";8";
  if (s.attrs & attr::STRIKEOUT) out += ";9";
  append_param(out, vt_dump_color_param(s.fg, ColorPosition::Foreground));
  append_param(out, vt_dump_color_param(s.bg, ColorPosition::Background));
  // An underline colour is written only when the attribute says the style has one.
  if (s.attrs & attr::UNDERLINE_COLOR)
    append_param(out, vt_dump_color_param(s.underline_color, ColorPosition::Underline));
  out.push_back('m');
}

}  // namespace

// Named colours 0–7 map to 30+i or 40+i and 8–15 to 90+i-8 or 100+i-8, so background index 9 gives
// 101; the underline position has no form for them and yields empty. Other named indexes give the
// position's default code, or empty in the cases tested below.
std::string vt_dump_color_param(Color c, ColorPosition pos) {
  const char* base = pos == ColorPosition::Foreground ? "38" : pos == ColorPosition::Background ? "48" : "58";
  switch (c.kind) {
    case Color::NAMED: {
      uint16_t i = c.named_index();
      if (i <= 7) {
        if (pos == ColorPosition::Underline) return {};
        return std::to_string((pos == ColorPosition::Foreground ? 30 : 40) + i);
      }
      if (i <= 15) {
        if (pos == ColorPosition::Underline) return {};
        return std::to_string((pos == ColorPosition::Foreground ? 90 : 100) + i - 8);
      }
      if (i == vt::NAMED_FOREGROUND) return pos == ColorPosition::Background ? "49" : std::string();
      if (i == vt::NAMED_BACKGROUND)
        return pos == ColorPosition::Foreground ? "39" : pos == ColorPosition::Underline ? "59" : std::string();
      return pos == ColorPosition::Foreground ? "39" : pos == ColorPosition::Background ? "49" : "59";
    }
    // For example foreground index 100 gives 38;5;100.
    case Color::INDEXED: return std::string(base) + ";5;" + std::to_string(c.b1);
    case Color::RGB:
      return std::string(base) + ";2;" + std::to_string(c.b1) + ";" + std::to_string(c.b2) + ";" +
             std::to_string(c.b3);
    default: return {};
  }
}

void vt_dump_char(std::string& out, const vt::CellExtra* extra, char32_t ch) {
  // A tab keeps its character in the cell, but the columns it skipped are
  // stored as blanks after it; replaying a real tab would skip them twice.
  append_utf8(out, ch == 0 || ch == U'\t' ? U' ' : ch);
  // Zero-width marks follow their base character so they join it on replay.
  if (extra)
    for (char32_t z : extra->zerowidth) append_utf8(out, z);
}

size_t vt_dump_line_length(const vt::Grid& grid, int32_t line, size_t columns, const std::vector<Style>& styles) {
  const vt::Row& row = vt::grid_line(grid, line);
  // Past its stored cells a row reads as its template: one test covers them,
  // so the cost follows the content rather than the width.
  const size_t stored = std::min(columns, row.cells.size());
  if (stored < columns && !is_blank(row.template_cell, styles)) return columns;
  // Scans back from the last stored cell; with cells "ab  " and a blank template it passes columns
  // 3 and 2 and returns 2, and an all-blank row returns 0.
  for (size_t c = stored; c-- > 0;)
    if (!is_blank(row.cells[c], styles)) return c + 1;
  return 0;
}

void vt_dump_cells(std::string& out, const vt::Grid& grid, int32_t line, size_t n, const std::vector<Style>& styles,
                   DumpState& state) {
  const vt::Row& row = vt::grid_line(grid, line);
  for (size_t c = 0; c < n; ++c) {
    const Cell& cell = row.at(c);
    // Only the lead cell of a wide pair writes its character.
    if (cell.flags & (cellflag::WIDE_TAIL | cellflag::WIDE_LEAD_PAD)) continue;
    const Style& s = cell.style(styles);
    // An SGR is written only where the style changes; an empty state forces one on the first cell.
    if (!state.style || !(*state.style == s)) {
      append_sgr(out, s);
      state.style = s;
    }
    if (const vt::Hyperlink* h = cell.hyperlink()) {
      // A link is opened again when its id or its URI differs, and closed by the first cell
      // without one.
      if (!state.link || state.link->id != h->id || state.link->uri != h->uri) {
        out += "\x1b]8;id=";
        out += h->id;
        out.push_back(';');
        out += h->uri;
        out += "\x1b\\";
        state.link = DumpLink{h->id, h->uri};
      }
    } else if (state.link) {
      out += "\x1b]8;;\x1b\\";
      state.link.reset();
    }
    vt_dump_char(out, cell.extra.get(), cell.ch);
  }
}

std::string vt_dump_line(const vt::Grid& grid, int32_t line, size_t columns, const std::vector<Style>& styles,
                         bool is_last) {
  const vt::Row& row = vt::grid_line(grid, line);
  // A soft-wrapped line keeps every column and gets no line break, so replay wraps into the next
  // line as before.
  bool wraps = columns > 0 && row.at(columns - 1).has(cellflag::SOFT_WRAP);
  size_t n = wraps ? columns : vt_dump_line_length(grid, line, columns, styles);
  std::string out;
  // About two bytes a cell plus the closing sequences; only a starting capacity.
  out.reserve(2 * n + 16);
  DumpState state;
  state.style = Style{};
  vt_dump_cells(out, grid, line, n, styles, state);
  // Link and style are closed at the line's end, so each line starts from the default state.
  if (state.link) out += "\x1b]8;;\x1b\\";
  if (!state.style || !(*state.style == kDefaultStyle)) out += "\x1b[0m";
  // The last line gets no CR LF, so replay does not move past it.
  if (!wraps && !is_last) out += "\r\n";
  return out;
}

}  // namespace vorn::core
