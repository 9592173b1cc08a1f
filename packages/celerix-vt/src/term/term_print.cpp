// Printing: one character at the cursor (width, grapheme joining, wide
// characters and their spacers, auto-wrap, insert mode, DEC special
// graphics), and runs of text with fast routes for printable ASCII and wide
// CJK that give exactly the per-character result.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include <vorn/quillon/unicode.hpp>
#include <vorn/celerix_vt/term/term.hpp>

namespace vorn::celerix_vt {
namespace {

using namespace cellflag;
constexpr uint16_t WIDE_BITS = DOUBLE_WIDTH | WIDE_TAIL;

constexpr char32_t DEC_GRAPHICS[32] = {
    0x0020, 0x25C6, 0x2592, 0x2409, 0x240C, 0x240D, 0x240A, 0x00B0,  // 5F-66
    0x00B1, 0x2424, 0x240B, 0x2518, 0x2510, 0x250C, 0x2514, 0x253C,  // 67-6E
    0x23BA, 0x23BB, 0x2500, 0x23BC, 0x23BD, 0x251C, 0x2524, 0x2534,  // 6F-76
    0x252C, 0x2502, 0x2264, 0x2265, 0x03C0, 0x2260, 0x00A3, 0x00B7,  // 77-7E
};

// Zero-width characters kept per cell. A stream of combining marks on one
// base would otherwise grow a cell without bound and make every further
// join test longer; marks past the limit are dropped.
constexpr size_t MAX_ZEROWIDTH = 32;

void push_zerowidth(Term& term, Cell& cell, char32_t c) {
  if (cell.extra && cell.extra->zerowidth.size() >= MAX_ZEROWIDTH) return;
  if (!term.zerowidth_memo) term.zerowidth_memo = std::make_unique<ZeroWidthMemo>();
  term.zerowidth_memo->push(cell, c);
}

bool widened(const Term& term, char32_t c) {
  if (term.options.widen_ranges.empty() || c < 0x2150 || c > 0x27BF) return false;
  for (const CodepointRange& r : term.options.widen_ranges)
    if (c >= r.first && c <= r.last) return true;
  return false;
}

// grid_line without a call for the cursor's line, which is nearly always
// plain: every run of text looks at the cell before it.
inline const Row& cursor_row(const Grid& g) {
  const Slot& slot = g.storage.slots[storage_slot_index(g.storage, g.cursor.line)];
  return slot.row_cache ? *slot.row_cache : grid_line(g, g.cursor.line);
}

// The column of the cell a joining character would join, or -1; *cell
// receives that cell.
int64_t prev_column(const Term& term, const Cell** cell = nullptr) {
  const Cursor& cur = term.grid.cursor;
  int64_t col;
  if (cur.wrap_pending) {
    col = int64_t(cur.column);
  } else {
    if (cur.column == 0) return -1;
    col = int64_t(cur.column) - 1;
  }
  const Row& row = cursor_row(term.grid);
  if (row.at(size_t(col)).has(WIDE_TAIL)) {
    if (col == 0) return -1;
    --col;
  }
  if (cell) *cell = &row.at(size_t(col));
  return col;
}

void cell_clear_wide(Cell& cell) {
  cell.ch = U' ';
  cell.flags &= uint16_t(~DOUBLE_WIDTH);
  if (cell.has_zerowidth()) {
    cell.extra.make_mut().zerowidth.clear();
    if (cell.extra->empty()) cell.extra.reset();
  }
}

void assign_from_pen(Cell& cell, const Cell& pen, char32_t ch, uint16_t flags) {
  cell.ch = ch;
  cell.style_id = pen.style_id;
  cell.flags = flags;
  if (pen.extra || cell.extra) cell.extra = pen.extra;
}

// Writes x with flags f at the cursor, repairing a wide character it cuts.
void write_at_cursor(Term& term, char32_t x, uint16_t f) {
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  uint64_t col = cur.column, cols = g.columns;
  Row* row = &grid_line_mut(g, cur.line);
  uint16_t old = row->at(col).flags;
  if (old & WIDE_BITS) {
    if ((old & DOUBLE_WIDTH) && col < cols - 1) {
      row_cell_mut(*row, col + 1).flags &= uint16_t(~WIDE_TAIL);
    } else if (col > 0) {
      cell_clear_wide(row_cell_mut(*row, col - 1));
    }
    if (col <= 1 && (cur.line > 0 || g.history() > 0)) {
      Row& above = grid_line_mut(g, cur.line - 1);
      if (above.columns > 0 && above.at(above.columns - 1).has(WIDE_LEAD_PAD))
        row_cell_mut(above, above.columns - 1).flags &= uint16_t(~WIDE_LEAD_PAD);
      row = &grid_line_mut(g, cur.line);
    }
  }
  assign_from_pen(row_cell_mut(*row, col), cur.pen, x, f);
}

void attach_zerowidth(Term& term, char32_t c) {
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  uint64_t target = cur.wrap_pending ? cur.column : (cur.column ? cur.column - 1 : 0);
  if (target > 0 && grid_cell(g, cur.line, target).has(WIDE_TAIL)) --target;
  push_zerowidth(term, row_cell_mut(grid_line_mut(g, cur.line), target), c);
}

// Spacing marks (General Category Mc) lie between U+0903 and U+1D172.
inline bool maybe_spacing_mark(char32_t c) { return c >= 0x900 && c < 0x1E000; }

// A break between a lone character p and c is certain: none of the rules
// that keep two characters together (CR LF, Hangul, Extend/ZWJ/SpacingMark,
// Prepend, regional-indicator pairs) can apply. Uncertain cases go to the
// segmenter.
bool certain_break(char32_t p, char32_t c) {
  using G = quillon::GraphemeClass;
  G cc = quillon::grapheme_class(c);
  if (cc == G::Extend || cc == G::ZWJ || cc == G::SpacingMark) return false;
  G pc = quillon::grapheme_class(p);
  if (pc == G::Prepend || pc == G::CR) return false;
  bool hangul_p = pc == G::L || pc == G::V || pc == G::T || pc == G::LV || pc == G::LVT;
  bool hangul_c = cc == G::L || cc == G::V || cc == G::T || cc == G::LV || cc == G::LVT;
  if (hangul_p && hangul_c) return false;
  return !(pc == G::RegionalIndicator && cc == G::RegionalIndicator);
}

// The width of base, its zero-width characters zws, then c, when they make
// one grapheme cluster: the string width less the spacing marks', 2 at most;
// 0 when c starts a cluster of its own or the cluster has no width.
int joined_width(char32_t base, const std::vector<char32_t>* zws, char32_t c) {
  quillon::GraphemeSegmenter seg;
  seg.feed(base);
  if (zws)
    for (char32_t z : *zws)
      if (seg.feed(z)) return 0;
  if (seg.feed(c)) return 0;

  char32_t small[16];
  std::u32string large;
  size_t len = 2 + (zws ? zws->size() : 0);
  char32_t* buf = small;
  if (len > std::size(small)) {
    large.resize(len);
    buf = large.data();
  }
  buf[0] = base;
  if (zws) std::copy(zws->begin(), zws->end(), buf + 1);
  buf[len - 1] = c;
  const std::u32string_view text(buf, len);
  int w = quillon::string_width(text);
  for (char32_t x : text)
    if (maybe_spacing_mark(x) && quillon::is_spacing_mark(x)) w -= quillon::char_width(x);
  return std::clamp(w, 0, 2);
}

// Step 1 of printing: c joins the previous cell's grapheme cluster. True when
// c was absorbed.
bool try_join(Term& term, char32_t c) {
  const Cell* pp = nullptr;
  int64_t pc = prev_column(term, &pp);
  if (pc < 0) return false;
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  const Cell& p = *pp;
  if (p.has(WIDE_LEAD_PAD)) return false;
  // The cluster's last character decides whether a break before a fast-break
  // character is certain, whatever came before it.
  const bool has_zw = p.has_zerowidth();
  if (quillon::fast_grapheme_break(has_zw ? p.extra->zerowidth.back() : p.ch, c)) return false;
  if (!has_zw && certain_break(p.ch, c)) return false;

  const std::vector<char32_t>* zws = p.extra ? &p.extra->zerowidth : nullptr;
  ZeroWidthMemo::Entry* seen = term.zerowidth_memo ? term.zerowidth_memo->find(p.ch, p.extra, c) : nullptr;
  int w;
  if (seen && seen->width != ZeroWidthMemo::UNKNOWN_WIDTH) {
    w = seen->width;
  } else {
    w = joined_width(p.ch, zws, c);
    if (seen) seen->width = uint8_t(w);
  }
  if (w == 0) return false;
  int n = w == 1 ? (widened(term, p.ch) ? 2 : 1) : 2;
  int o = p.has(DOUBLE_WIDTH) ? 2 : 1;
  uint64_t cols = g.columns;
  // A full cell absorbs what would join it.
  const bool full = zws && zws->size() >= MAX_ZEROWIDTH;
  if (n == 2 && o == 1) {
    if (uint64_t(pc) >= cols - 1 || cur.wrap_pending) return false;
    if (full) return true;
    Row& row = grid_line_mut(g, cur.line);
    Cell& pm = row_cell_mut(row, size_t(pc));
    push_zerowidth(term, pm, c);
    uint16_t former = pm.flags & uint16_t(~(DOUBLE_WIDTH | WIDE_TAIL | WIDE_LEAD_PAD));
    pm.flags = former | DOUBLE_WIDTH;
    uint16_t style = pm.style_id;
    Cell& tail = row_cell_mut(row, size_t(pc) + 1);
    tail.ch = U' ';
    tail.style_id = style;
    tail.flags = former | WIDE_TAIL;
    tail.extra = cur.pen.extra;
    if (uint64_t(pc) + 2 < cols)
      cur.column += 1;
    else
      cur.wrap_pending = true;
    return true;
  }
  if (n == o) {
    push_zerowidth(term, row_cell_mut(grid_line_mut(g, cur.line), size_t(pc)), c);
    return true;
  }
  return false;
}

void advance_cursor(Term& term) {
  Cursor& cur = term.grid.cursor;
  if (cur.column + 1 < term.grid.columns)
    cur.column += 1;
  else
    cur.wrap_pending = true;
}

// Insert mode: the cells from the cursor on move right by w; the last w fall off.
void insert_shift(Term& term, uint64_t w) {
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  uint64_t cols = g.columns;
  Row& row = grid_line_mut(g, cur.line);
  std::span<Cell> cells = row_cells_mut(row, 0, std::max<uint64_t>(cols, row.columns));
  std::move_backward(cells.begin() + cur.column, cells.begin() + (cols - w), cells.begin() + cols);
}

// c might join the previous cell's cluster, so the fast routes must leave it
// to term_input. A certain break after the cluster's last character rules
// joining out, whatever the cell's extra holds.
bool may_join(const Term& term, char32_t c) {
  const Cell* p = nullptr;
  if (prev_column(term, &p) < 0) return false;
  if (p->has(WIDE_LEAD_PAD)) return false;
  return !quillon::fast_grapheme_break(p->has_zerowidth() ? p->extra->zerowidth.back() : p->ch, c);
}

// Decodes one character of text the parser has validated. A sequence cut by
// the end of the text (which the parser never passes) reads as U+FFFD.
inline char32_t decode(const unsigned char* p, size_t avail, size_t& len) {
  unsigned char b = p[0];
  len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (len > avail) {
    len = 1;
    return 0xFFFD;
  }
  switch (len) {
    case 1: return b;
    case 2: return char32_t(b & 0x1F) << 6 | (p[1] & 0x3F);
    case 3: return char32_t(b & 0x0F) << 12 | char32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    default: return char32_t(b & 0x07) << 18 | char32_t(p[1] & 0x3F) << 12 | char32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
  }
}

inline bool printable_ascii(unsigned char b) { return b >= 0x20 && b <= 0x7E; }

// Writable cells [a, a + n) of a row for a run that overwrites all of them.
// Cells appended past the stored prefix are built directly from the pen
// instead of being filled with template copies first; the growth policy is
// row_cells_mut's.
[[gnu::always_inline]] inline Cell* run_cells(Row& row, uint64_t a, uint64_t n, bool& appended) {
  size_t stored = row.cells.size();
  if (a != stored || n == 0) {
    appended = false;
    return row_cells_mut(row, a, a + n).data();
  }
  size_t b = a + n, cap = row.cells.capacity();
  if (b > cap) {
    size_t grown = cap == 0 ? 4 : cap * 2;
    size_t limit = std::max<size_t>(row.columns, b);
    row.cells.reserve(std::max(std::min(limit, grown), b));
  }
  row.written_len = std::max<uint64_t>(row.written_len, b);
  row.columns = std::max<uint64_t>(row.columns, b);
  appended = true;
  return nullptr;
}

// Length of the printable-ASCII stretch at the start of s[0, n).
inline size_t ascii_span(const unsigned char* s, size_t n) {
  size_t i = 0;
  // Eight bytes at a time: a byte is printable when it is >= 0x20 and < 0x7F.
  while (i + 8 <= n) {
    uint64_t v;
    std::memcpy(&v, s + i, 8);
    constexpr uint64_t ones = 0x0101010101010101ull, high = 0x8080808080808080ull;
    uint64_t below = (v - ones * 0x20) & ~v;              // high bit: byte < 0x20 (or >= 0x80)
    uint64_t del_or_high = (v + ones * 0x01) | v;         // high bit: byte >= 0x7F
    if ((below | del_or_high) & high) break;
    i += 8;
  }
  while (i < n && printable_ascii(s[i])) ++i;
  return i;
}

// The ASCII fast route over s[i, j), all printable ASCII.
void ascii_run(Term& term, const unsigned char* s, size_t i, size_t j) {
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  const uint64_t cols = g.columns;
  while (i < j) {
    if (may_join(term, s[i])) {
      term_input(term, s[i++]);
      continue;
    }
    if (cur.wrap_pending) {
      if (!term.has_mode(TermMode::AUTOWRAP)) {
        term_input(term, s[i++]);
        continue;
      }
      term_wrapline(term);
    }
    uint64_t n = std::min<uint64_t>(cols - cur.column, j - i);
    Row& row = grid_line_mut(g, cur.line);
    const Cell& pen = cur.pen;
    const uint16_t style = pen.style_id, flags = pen.flags;
    bool appended;
    Cell* cells = run_cells(row, cur.column, n, appended);
    uint64_t k = 0;
    if (appended) {
      // Fresh cells: nothing wide to respect.
      row.cells.append_fill(s + i, n, pen, flags);
      k = n;
    } else if (!pen.extra) {
      for (; k < n; ++k) {
        Cell& c = cells[k];
        if (c.flags & WIDE_BITS) break;
        if (c.extra) c.extra.reset();
        c.ch = s[i + k];
        c.style_id = style;
        c.flags = flags;
      }
    } else {
      for (; k < n; ++k) {
        Cell& c = cells[k];
        if (c.flags & WIDE_BITS) break;
        c.extra = pen.extra;
        c.ch = s[i + k];
        c.style_id = style;
        c.flags = flags;
      }
    }
    if (k == 0) {
      term_input(term, s[i++]);
      continue;
    }
    cur.column += k;
    if (cur.column >= cols) {
      cur.column = cols - 1;
      cur.wrap_pending = true;
    }
    i += k;
  }
}

// The wide CJK fast route for the character c at s[i] (len bytes). Returns
// the bytes consumed.
size_t wide_run(Term& term, const unsigned char* s, size_t i, size_t size, char32_t c, size_t len) {
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  const uint64_t cols = g.columns;
  // A wide character on a one-column screen is dropped, without the wrap.
  if (may_join(term, c) || cols < 2) {
    term_input(term, c);
    return len;
  }
  if (cur.wrap_pending) {
    if (!term.has_mode(TermMode::AUTOWRAP)) {
      term_input(term, c);
      return len;
    }
    term_wrapline(term);
  }
  uint64_t room = cols - cur.column;
  if (room <= 1) {
    term_input(term, c);
    return len;
  }
  // Characters of the run that fit, at most room / 2.
  uint64_t limit = room / 2;
  char32_t chars[64];
  size_t ends[64];
  uint64_t m = 0;
  size_t pos = i;
  while (m < limit && m < 64 && pos < size) {
    // Fast-wide characters take three bytes (plane 0) or four (planes 2
    // and 3); the text is valid UTF-8.
    const unsigned char b = s[pos];
    char32_t x;
    if ((b & 0xF0) == 0xE0 && size - pos >= 3) {
      x = char32_t(b & 0x0F) << 12 | char32_t(s[pos + 1] & 0x3F) << 6 | (s[pos + 2] & 0x3F);
      if (!quillon::is_fast_wide(x)) break;
      pos += 3;
    } else if (b >= 0xF0 && size - pos >= 4) {
      x = char32_t(b & 0x07) << 18 | char32_t(s[pos + 1] & 0x3F) << 12 | char32_t(s[pos + 2] & 0x3F) << 6 |
          (s[pos + 3] & 0x3F);
      if (!quillon::is_fast_wide(x)) break;
      pos += 4;
    } else {
      break;
    }
    chars[m] = x;
    ends[m] = pos;
    ++m;
  }
  Row& row = grid_line_mut(g, cur.line);
  const Cell& pen = cur.pen;
  const uint16_t lead = pen.flags | DOUBLE_WIDTH, tail = pen.flags | WIDE_TAIL;
  bool appended;
  Cell* cells = run_cells(row, cur.column, 2 * m, appended);
  if (appended) {
    row.cells.append_wide(chars, m, pen, lead, tail);
  } else {
    for (uint64_t j = 0; j < 2 * m; ++j) {
      if (cells[j].flags & WIDE_BITS) {
        if (j < 2) {
          term_input(term, c);
          return len;
        }
        m = j / 2;
        break;
      }
    }
    for (uint64_t x = 0; x < m; ++x) {
      assign_from_pen(cells[2 * x], pen, chars[x], lead);
      assign_from_pen(cells[2 * x + 1], pen, U' ', tail);
    }
  }
  cur.column += 2 * m;
  if (cur.column >= cols) {
    cur.column = cols - 1;
    cur.wrap_pending = true;
  }
  return ends[m - 1] - i;
}

// Whether s[i] (i < size) begins a character the row route takes: printable
// ASCII, or a fast-wide character (three bytes in plane 0, four in planes 2
// and 3); *c receives it and *len its length.
[[gnu::always_inline]] inline bool run_char_at(const unsigned char* s, size_t i, size_t size, char32_t& c,
                                               size_t& len) {
  const unsigned b = s[i];
  if (b - 0x20u < 0x5Fu) {
    c = b;
    len = 1;
    return true;
  }
  if ((b & 0xF0) == 0xE0 && size - i >= 3) {
    c = char32_t(b & 0x0F) << 12 | char32_t(s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F);
    len = 3;
  } else if (b >= 0xF0 && size - i >= 4) {
    c = char32_t(b & 0x07) << 18 | char32_t(s[i + 1] & 0x3F) << 12 | char32_t(s[i + 2] & 0x3F) << 6 | (s[i + 3] & 0x3F);
    len = 4;
  } else {
    return false;
  }
  return quillon::is_fast_wide(c);
}

// Room for the stored cells to reach b, grown as row_cells_mut grows it.
inline void reserve_for(Row& row, size_t b) {
  const size_t cap = row.cells.capacity();
  if (b <= cap) return;
  const size_t grown = cap == 0 ? 4 : cap * 2;
  const size_t limit = std::max<size_t>(row.columns, b);
  row.cells.reserve(std::max(std::min(limit, grown), b));
}

// A cell made whole with two stores: a null extra, then one little-endian
// word of character, style and flags.
[[gnu::always_inline]] inline void build_cell(Cell* out, uint64_t word) {
  const uint64_t words[2] = {0, word};
  std::memcpy(static_cast<void*>(new (out) Cell), words, sizeof words);
}

// The row route for text of printable ASCII and fast-wide characters from
// s[i], while the cursor appends to its line's stored cells: characters are
// decoded and their cells built at the end of the row in one pass, line
// after line where auto-wrap goes on. No character of the run can join the
// one before it (both break for certain), so only the first is asked.
// Insert mode and a character set other than ASCII are the caller's to rule
// out; c, of len bytes, is the first character, one the route takes.
// Returns the bytes consumed; 0 where the route does not apply.
size_t text_run(Term& term, const unsigned char* s, size_t i, size_t size, char32_t c, size_t len) {
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  const uint64_t cols = g.columns;
  const size_t start = i;
  if (may_join(term, c)) return 0;
  for (;;) {
    // A wide character never fits a one-column screen: it is dropped there,
    // without the wrap.
    if (len > 1 && cols < 2) break;
    if (cur.wrap_pending) {
      if (!term.has_mode(TermMode::AUTOWRAP)) break;
      term_wrapline(term);
    }
    Row& row = grid_line_mut(g, cur.line);
    const uint64_t column = cur.column;
    if (column != row.cells.size() || column >= cols) break;
    // No character takes more cells than bytes.
    const uint64_t room = std::min<uint64_t>(cols - column, size - i);
    reserve_for(row, column + room);
    const Cell& pen = cur.pen;
    const uint64_t narrow = (uint64_t(pen.style_id) | uint64_t(pen.flags) << 16) << 32;
    const uint64_t lead = narrow | uint64_t(DOUBLE_WIDTH) << 48;
    const uint64_t tail = narrow | uint64_t(WIDE_TAIL) << 48 | U' ';
    size_t j = i;
    const size_t k = row.cells.append_built(room, pen.extra, [&](Cell* out) {
      size_t n = 0;
      while (j < size) {
        const unsigned x = s[j];
        if (x - 0x20u < 0x5Fu) {
          if (n == room) break;
          build_cell(out + n, x | narrow);
          ++n;
          ++j;
          continue;
        }
        char32_t w;
        size_t wl;
        if ((x & 0xF0) == 0xE0) {
          // Plane 0, most of CJK: three bytes, the bitmap; two at a time
          // while eight bytes can be read and four cells fit.
          const auto& fast = quillon::detail::FAST_WIDE;
          while (size - j >= 8 && room - n >= 4) {
            uint64_t v;
            std::memcpy(&v, s + j, 8);
            if ((v & 0xF00000F0u) != 0xE00000E0u) break;
            const char32_t w0 = char32_t((v & 0x0F) << 12 | (v >> 2 & 0xFC0) | (v >> 16 & 0x3F));
            const char32_t w1 = char32_t((v >> 12 & 0xF000) | (v >> 26 & 0xFC0) | (v >> 40 & 0x3F));
            if (!(fast.mask[fast.block[w0 >> 6]] >> (w0 & 63) & fast.mask[fast.block[w1 >> 6]] >> (w1 & 63) & 1)) break;
            build_cell(out + n, w0 | lead);
            build_cell(out + n + 1, tail);
            build_cell(out + n + 2, w1 | lead);
            build_cell(out + n + 3, tail);
            n += 4;
            j += 6;
          }
          if (j == size || s[j] < 0x80) continue;
          if ((s[j] & 0xF0) != 0xE0) continue;
          if (size - j < 3 || room - n < 2) break;
          w = char32_t(s[j] & 0x0F) << 12 | char32_t(s[j + 1] & 0x3F) << 6 | (s[j + 2] & 0x3F);
          if (!(fast.mask[fast.block[w >> 6]] >> (w & 63) & 1)) break;
          wl = 3;
        } else if (!run_char_at(s, j, size, w, wl) || room - n < 2) {
          break;
        }
        build_cell(out + n, w | lead);
        build_cell(out + n + 1, tail);
        n += 2;
        j += wl;
      }
      return n;
    });
    if (k == 0) break;
    i = j;
    row.written_len = std::max<uint64_t>(row.written_len, column + k);
    row.columns = std::max<uint64_t>(row.columns, column + k);
    cur.column = column + k;
    if (cur.column < cols) break;
    cur.column = cols - 1;
    cur.wrap_pending = true;
    // A full line: the next goes on from here only for a character the
    // route takes; any other wraps the line itself.
    if (i == size || !run_char_at(s, i, size, c, len)) break;
  }
  return i - start;
}

// Printing after joining was ruled out: c of width w at the cursor.
void place(Term& term, char32_t c, uint64_t w) {
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  const uint64_t cols = g.columns;
  // A wide character can never fit a one-column screen.
  if (w == 2 && cols < 2) return;

  if (cur.wrap_pending) term_wrapline(term);
  if (term.has_mode(TermMode::INSERT_MODE) && cur.column + w < cols) insert_shift(term, w);

  if (w == 1) {
    if (term.grid.cursor.charset_state[term.active_charset & 3] == 1 && c >= 0x5F && c <= 0x7E)
      c = DEC_GRAPHICS[c - 0x5F];
    write_at_cursor(term, c, cur.pen.flags);
  } else {
    if (cur.column + 1 >= cols) {
      if (!term.has_mode(TermMode::AUTOWRAP)) {
        cur.wrap_pending = true;
        return;
      }
      write_at_cursor(term, U' ', cur.pen.flags | WIDE_LEAD_PAD);
      term_wrapline(term);
    }
    write_at_cursor(term, c, cur.pen.flags | DOUBLE_WIDTH);
    cur.column += 1;
    write_at_cursor(term, U' ', cur.pen.flags | WIDE_TAIL);
  }
  advance_cursor(term);
}

// place(term, c, 1) for a character beyond ASCII (no character set maps
// it): an image's half blocks come one between two SGRs, each a cell that
// the row's stored prefix usually ends at.
void place_narrow(Term& term, char32_t c) {
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  if (cur.wrap_pending || term.has_mode(TermMode::INSERT_MODE)) {
    place(term, c, 1);
    return;
  }
  Row& row = grid_line_mut(g, cur.line);
  bool appended;
  Cell* cell = run_cells(row, cur.column, 1, appended);
  if (appended && !(row.template_cell.flags & WIDE_BITS)) {
    row.cells.append_fill(&c, 1, cur.pen, cur.pen.flags);
  } else if (appended || (cell->flags & WIDE_BITS)) {
    write_at_cursor(term, c, cur.pen.flags);
  } else {
    assign_from_pen(*cell, cur.pen, c, cur.pen.flags);
  }
  advance_cursor(term);
}

}  // namespace

namespace {

// term_input once the pen is settled and c did not join the cell before.
void print_unjoined(Term& term, char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return;
  uint64_t w = 1;
  if (c > 0x7E) {
    int cw = quillon::char_width(c);
    if (cw == 0 || (maybe_spacing_mark(c) && quillon::is_spacing_mark(c))) {
      attach_zerowidth(term, c);
      return;
    }
    w = uint64_t(cw);
    if (w == 1 && widened(term, c)) w = 2;
  }
  place(term, c, w);
}

}  // namespace

void term_input(Term& term, char32_t c) {
  term_settle_pen(term);
  if (try_join(term, c)) return;
  print_unjoined(term, c);
}

namespace {

// The cluster route for b, a character beyond ASCII that no fast route
// takes (an emoji, a letter with marks to come), at s[i] (len bytes): where
// the cursor appends to its line with room for a wide cell, b's cell is
// built at the end of the row and the characters after it that join it
// are taken at once; a cluster of several characters seen before there is
// written whole from the memo. What is left, or where the route does not
// apply, is term_input's. Returns the bytes consumed.
//
// What a cluster does there does not depend on where it is: b starts a
// cell (that is asked first), the cell cannot wrap, a joiner that widens it
// always has room, and each joiner's join depends only on the cluster so
// far. So the memo gives exactly what printing each character would.
size_t cluster_run(Term& term, const unsigned char* s, size_t i, size_t size, char32_t b, size_t len) {
  Grid& g = term.grid;
  Cursor& cur = g.cursor;
  const Cell& pen = cur.pen;
  const uint64_t cols = g.columns;
  auto general = [&] {
    term_input(term, b);
    return len;
  };
  if (b < 0xA0 || cur.wrap_pending || pen.extra || (pen.flags & (WIDE_BITS | WIDE_LEAD_PAD)) ||
      !term.options.widen_ranges.empty())
    return general();
  Row& row = grid_line_mut(g, cur.line);
  const uint64_t col = cur.column;
  if (col != row.cells.size() || cols - col < 2 || (row.template_cell.flags & (WIDE_BITS | WIDE_LEAD_PAD)))
    return general();
  // b starts a cell of its own: try_join's answer where it is certain.
  if (col > 0) {
    const Cell* p = &row.cells[col - 1];
    if (p->has(WIDE_TAIL)) p = col >= 2 ? &row.cells[col - 2] : nullptr;
    if (p && !p->has(WIDE_LEAD_PAD) && (p->has_zerowidth() || !certain_break(p->ch, b))) return general();
  }
  const int cw = quillon::char_width(b);
  if (cw == 0 || (maybe_spacing_mark(b) && quillon::is_spacing_mark(b))) return general();

  const uint64_t narrow = (uint64_t(pen.style_id) | uint64_t(pen.flags) << 16) << 32;
  const uint64_t lead = narrow | uint64_t(DOUBLE_WIDTH) << 48;
  const uint64_t tail = narrow | uint64_t(WIDE_TAIL) << 48 | U' ';
  // The cell of b, of width w, with extra; the cursor after it.
  auto write = [&](uint64_t w, const ExtraRef& extra) {
    reserve_for(row, col + w);
    row.cells.append_built(w, ExtraRef(), [&](Cell* out) {
      build_cell(out, b | (w == 2 ? lead : narrow));
      if (w == 2) build_cell(out + 1, tail);
      return size_t(w);
    });
    if (extra) row.cells[col].extra = extra;
    row.written_len = std::max<uint64_t>(row.written_len, col + w);
    row.columns = std::max<uint64_t>(row.columns, col + w);
    if (col + w < cols) {
      cur.column = col + w;
    } else {
      cur.column = cols - 1;
      cur.wrap_pending = true;
    }
  };

  ClusterMemo* memo = term.cluster_memo.get();
  const size_t set = ClusterMemo::set_of(b);
  if (memo) {
    const ClusterMemo::Entry* hit = nullptr;
    for (size_t way = 0; way < 2; ++way) {
      const ClusterMemo::Entry& e = memo->entries[2 * set + way];
      if (e.len != 0 && e.len <= size - i && (!hit || e.len > hit->len) && std::memcmp(e.bytes, s + i, e.len) == 0)
        hit = &e;
    }
    if (hit) {
      write(hit->width, hit->extra);
      return hit->len;
    }
  }

  write(uint64_t(cw), ExtraRef());
  // The characters after b, while they join its cell; then the cluster is
  // remembered. One that does not join is printed here unless a fast route
  // may take it.
  size_t j = i + len, joined = 0;
  auto remember = [&] {
    if (joined == 0 || joined > 8 || j - i > ClusterMemo::MAX_BYTES) return;
    if (!memo) {
      term.cluster_memo = std::make_unique<ClusterMemo>();
      memo = term.cluster_memo.get();
    }
    const Cell& cell = grid_line_mut(g, cur.line).cells[col];
    ClusterMemo::Entry& e = memo->entries[2 * set + memo->next[set]];
    memo->next[set] ^= 1;
    e.extra = cell.extra;
    e.width = cell.has(DOUBLE_WIDTH) ? 2 : 1;
    e.len = uint8_t(j - i);
    std::memcpy(e.bytes, s + i, j - i);
  };
  while (j < size && s[j] >= 0x80) {
    size_t l;
    const char32_t x = decode(s + j, size - j, l);
    if (quillon::is_fast_break(x)) break;
    if (!try_join(term, x)) {
      remember();
      print_unjoined(term, x);
      return j + l - i;
    }
    j += l;
    ++joined;
  }
  remember();
  return j - i;
}


// Printable ASCII s[i, j): the run route unless insert mode or a character
// set changes what each byte does.
void print_ascii_span(Term& term, const unsigned char* s, size_t i, size_t j) {
  if (term.has_mode(TermMode::INSERT_MODE) || term.grid.cursor.charset_state[term.active_charset & 3] != 0) {
    for (; i < j; ++i) term_input(term, s[i]);
  } else {
    ascii_run(term, s, i, j);
  }
}

}  // namespace

void term_input_ascii(Term& term, std::string_view text) {
  term_settle_pen(term);
  print_ascii_span(term, reinterpret_cast<const unsigned char*>(text.data()), 0, text.size());
}

void term_input_text(Term& term, std::string_view text) {
  term_settle_pen(term);
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  // The row and cluster routes need each byte to print as itself and
  // nothing shifted.
  auto runs = [&] {
    return !term.has_mode(TermMode::INSERT_MODE) && term.grid.cursor.charset_state[term.active_charset & 3] == 0;
  };
  while (i < size) {
    if (printable_ascii(s[i])) {
      if (runs()) {
        if (const size_t k = text_run(term, s, i, size, s[i], 1)) {
          i += k;
          continue;
        }
      }
      size_t j = i + 1 + ascii_span(s + i + 1, size - i - 1);
      print_ascii_span(term, s, i, j);
      i = j;
      continue;
    }
    size_t len;
    char32_t c = decode(s + i, size - i, len);
    if (quillon::is_fast_wide(c) && !term.has_mode(TermMode::INSERT_MODE)) {
      if (runs()) {
        if (const size_t k = text_run(term, s, i, size, c, len)) {
          i += k;
          continue;
        }
      }
      i += wide_run(term, s, i, size, c, len);
    } else if (quillon::is_fast_narrow(c) && !widened(term, c) && !may_join(term, c)) {
      place_narrow(term, c);
      i += len;
    } else if (runs()) {
      i += cluster_run(term, s, i, size, c, len);
    } else {
      term_input(term, c);
      i += len;
    }
  }
}

}  // namespace vorn::celerix_vt
