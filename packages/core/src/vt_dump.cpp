// The snapshot line renderer: one line (or a run of cells) of a grid as
// text with the SGR and OSC 8 sequences that recreate it. Which lines are
// rendered and how the cursor is placed is the snapshot's business.
#include "vorn/core/vt_dump.hpp"

#include <algorithm>
#include <cstring>

namespace vorn::core {

using celerix_vt::Cell;
using celerix_vt::Color;
using celerix_vt::Style;
namespace cellflag = celerix_vt::cellflag;
namespace attr = celerix_vt::attr;

namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(char(c));
  } else if (c < 0x800) {
    out.push_back(char(0xC0 | (c >> 6)));
    out.push_back(char(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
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
    append_utf8(out, 0xFFFD);
  }
}

const Style kDefaultStyle{};
// ESC [0, every attribute, an underline kind and three RGB colours: 73 bytes.
constexpr size_t sgr_longest = 80;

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
  if (s.attrs & attr::UNDERLINE_COLOR)
    append_param(out, vt_dump_color_param(s.underline_color, ColorPosition::Underline));
  out.push_back('m');
}

}  // namespace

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
      if (i == celerix_vt::NAMED_FOREGROUND) return pos == ColorPosition::Background ? "49" : std::string();
      if (i == celerix_vt::NAMED_BACKGROUND)
        return pos == ColorPosition::Foreground ? "39" : pos == ColorPosition::Underline ? "59" : std::string();
      return pos == ColorPosition::Foreground ? "39" : pos == ColorPosition::Background ? "49" : "59";
    }
    case Color::INDEXED: return std::string(base) + ";5;" + std::to_string(c.b1);
    case Color::RGB:
      return std::string(base) + ";2;" + std::to_string(c.b1) + ";" + std::to_string(c.b2) + ";" + std::to_string(c.b3);
    default: return {};
  }
}

void vt_dump_char(std::string& out, const celerix_vt::CellExtra* extra, char32_t ch) {
  // A tab keeps its character in the cell, but the columns it skipped are
  // stored as blanks after it; replaying a real tab would skip them twice.
  append_utf8(out, ch == 0 || ch == U'\t' ? U' ' : ch);
  if (extra)
    for (char32_t z : extra->zerowidth) append_utf8(out, z);
}

size_t vt_dump_line_length(const celerix_vt::Grid& grid, int32_t line, size_t columns,
                           const std::vector<Style>& styles) {
  const celerix_vt::Row& row = celerix_vt::grid_line(grid, line);
  // Past its stored cells a row reads as its template: one test covers them,
  // so the cost follows the content rather than the width.
  const size_t stored = std::min(columns, row.cells.size());
  if (stored < columns && !is_blank(row.template_cell, styles)) return columns;
  for (size_t c = stored; c-- > 0;)
    if (!is_blank(row.cells[c], styles)) return c + 1;
  return 0;
}

void vt_dump_cells(std::string& out, const celerix_vt::Grid& grid, int32_t line, size_t n,
                   const std::vector<Style>& styles, DumpState& state) {
  const celerix_vt::Row& row = celerix_vt::grid_line(grid, line);
  for (size_t c = 0; c < n; ++c) {
    const Cell& cell = row.at(c);
    if (cell.flags & (cellflag::WIDE_TAIL | cellflag::WIDE_LEAD_PAD)) continue;
    const Style& s = cell.style(styles);
    if (!state.style || !(*state.style == s)) {
      append_sgr(out, s);
      state.style = s;
    }
    if (const celerix_vt::Hyperlink* h = cell.hyperlink()) {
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

namespace {

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

// A run of equal cells in a packed row: its style, flags and text.
struct PackedRun {
  uint16_t style_id;
  uint16_t flags;
  size_t cells;
  const uint8_t* text;  // one byte a cell: ASCII rows only take this path
};

// What a packed row holds, when it is the common kind this path renders:
// ASCII text, no extras, styles from the table, runs that match the text.
struct PackedView {
  std::vector<PackedRun> runs;
  size_t cells = 0;  // stored cells with their own content
  celerix_vt::Cell blank;    // the template, for every cell past them
  bool controls = false;  // a tab or an empty cell among the text
};

bool packed_view(const celerix_vt::PackedRow& packed, size_t style_count, PackedView& view) {
  const std::span<const uint8_t> b = packed.bytes();
  if (!packed.extras().empty() || b.size() < celerix_vt::PACKED_HEADER_SIZE) return false;
  const size_t n = get16(&b[6]);
  const size_t runs = get16(&b[16]);
  const size_t text = celerix_vt::PACKED_HEADER_SIZE + 6 * runs;
  if (text > b.size() || b.size() - text != n) return false;
  const uint32_t tch = uint32_t(get16(&b[8])) | uint32_t(get16(&b[10])) << 16;
  const uint16_t tstyle = get16(&b[12]);
  if (tch >= 0x80 || tstyle >= style_count) return false;
  view.blank.ch = tch;
  view.blank.style_id = tstyle;
  view.blank.flags = uint16_t(get16(&b[14]) & cellflag::KEPT);
  view.runs.clear();
  const uint8_t* chars = b.data() + text;
  size_t at = 0;
  for (size_t r = 0; r < runs; ++r) {
    const uint8_t* p = b.data() + celerix_vt::PACKED_HEADER_SIZE + 6 * r;
    const PackedRun run{get16(p), uint16_t(get16(p + 2) & cellflag::KEPT), get16(p + 4), chars + at};
    if (run.style_id >= style_count) return false;
    at += run.cells;
    if (at > n) return false;
    view.runs.push_back(run);
  }
  if (at != n) return false;
  // Eight bytes at a time: a row of text is read here for every snapshot.
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [&](uint64_t v) { return ((v - ones) & ~v & highs) != 0; };
  uint64_t seen = 0;
  bool controls = false;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, chars + i, 8);
    seen |= v;
    controls = controls || has_zero(v) || has_zero(v ^ (ones * '\t'));
  }
  for (; i < n; ++i) {
    seen |= chars[i];
    controls = controls || chars[i] == '\t' || chars[i] == 0;
  }
  if (seen & highs) return false;
  view.cells = n;
  view.controls = controls;
  return true;
}

constexpr uint16_t kSkipped = cellflag::WIDE_TAIL | cellflag::WIDE_LEAD_PAD;

bool blank_cell(uint8_t ch, uint16_t flags, const Style& style) {
  return (ch == ' ' || ch == 0) && !(flags & (cellflag::DOUBLE_WIDTH | kSkipped)) && style == kDefaultStyle;
}

// The same bytes vt_dump_line makes of the row, read from its packed form.
void dump_packed(std::string& out, const PackedView& v, size_t columns, const std::vector<Style>& styles, bool is_last,
                 DumpCache& cache) {
  auto flags_at = [&](size_t c) {
    if (c >= v.cells) return v.blank.flags;
    for (const PackedRun& r : v.runs) {
      if (c < r.cells) return r.flags;
      c -= r.cells;
    }
    return v.blank.flags;
  };
  const bool wraps = columns > 0 && (flags_at(columns - 1) & cellflag::SOFT_WRAP);
  size_t n = columns;
  if (!wraps) {
    // Past the stored cells every cell is the template.
    if (v.cells >= columns || blank_cell(uint8_t(v.blank.ch), v.blank.flags, styles[v.blank.style_id])) {
      n = std::min(v.cells, columns);
      size_t end = 0, pos = 0;
      for (const PackedRun& r : v.runs) {
        const size_t len = std::min(r.cells, n - std::min(n, pos));
        const Style& st = styles[r.style_id];
        for (size_t k = len; k-- > 0;)
          if (!blank_cell(r.text[k], r.flags, st)) {
            end = pos + k + 1;
            break;
          }
        pos += r.cells;
      }
      n = end;
    }
  }
  // The line is written through a pointer into room for its longest form,
  // then appended at once: a coloured row has dozens of runs.
  thread_local std::vector<char> room;
  const size_t need = (v.runs.size() + 2) * sgr_longest + std::max(n, v.cells) + 8;
  if (room.size() < need) room.resize(need);
  char* const start = room.data();
  char* p = start;
  const Style* current = &kDefaultStyle;
  auto put = [&](uint16_t style_id, uint16_t flags, const uint8_t* text, uint8_t fill, size_t len) {
    if (len == 0 || (flags & kSkipped)) return;
    const Style& st = styles[style_id];
    if (!(*current == st)) {
      const std::string& sgr = vt_dump_sgr(cache, styles, style_id);
      std::memcpy(p, sgr.data(), sgr.size());
      p += sgr.size();
      current = &st;
    }
    if (text) {
      std::memcpy(p, text, len);
      // A tab or an empty cell is written as the space it shows.
      if (v.controls)
        for (size_t i = 0; i < len; ++i)
          if (p[i] == '\t' || p[i] == 0) p[i] = ' ';
    } else {
      std::memset(p, fill == '\t' || fill == 0 ? ' ' : fill, len);
    }
    p += len;
  };
  size_t pos = 0;
  for (const PackedRun& r : v.runs) {
    if (pos >= n) break;
    put(r.style_id, r.flags, r.text, 0, std::min(r.cells, n - pos));
    pos += r.cells;
  }
  if (pos < n) put(v.blank.style_id, v.blank.flags, nullptr, uint8_t(v.blank.ch), n - pos);
  if (!(*current == kDefaultStyle)) {
    std::memcpy(p, "\x1b[0m", 4);
    p += 4;
  }
  if (!wraps && !is_last) {
    std::memcpy(p, "\r\n", 2);
    p += 2;
  }
  out.append(start, size_t(p - start));
}

}  // namespace

const std::string& vt_dump_sgr(DumpCache& cache, const std::vector<Style>& styles, uint16_t style_id) {
  if (cache.sgr.size() <= style_id) cache.sgr.resize(size_t(style_id) + 1);
  std::string& text = cache.sgr[style_id];
  if (text.empty()) append_sgr(text, styles.at(style_id));
  return text;
}

void vt_dump_line_append(std::string& out, const celerix_vt::Grid& grid, int32_t line, size_t columns,
                         const std::vector<Style>& styles, bool is_last, DumpCache& cache) {
  const celerix_vt::Slot& slot = grid.storage.slots[celerix_vt::storage_slot_index(grid.storage, line)];
  if (!slot.row_cache && slot.packed) {
    // Kept between rows: a coloured row has dozens of runs.
    thread_local PackedView view;
    if (packed_view(slot.packed, styles.size(), view)) {
      dump_packed(out, view, columns, styles, is_last, cache);
      return;
    }
  }
  const celerix_vt::Row& row = celerix_vt::grid_line(grid, line);
  bool wraps = columns > 0 && row.at(columns - 1).has(cellflag::SOFT_WRAP);
  size_t n = wraps ? columns : vt_dump_line_length(grid, line, columns, styles);
  DumpState state;
  state.style = Style{};
  vt_dump_cells(out, grid, line, n, styles, state);
  if (state.link) out += "\x1b]8;;\x1b\\";
  if (!state.style || !(*state.style == kDefaultStyle)) out += "\x1b[0m";
  if (!wraps && !is_last) out += "\r\n";
}

std::string vt_dump_line(const celerix_vt::Grid& grid, int32_t line, size_t columns, const std::vector<Style>& styles,
                         bool is_last) {
  std::string out;
  DumpCache cache;
  vt_dump_line_append(out, grid, line, columns, styles, is_last, cache);
  return out;
}

}  // namespace vorn::core
