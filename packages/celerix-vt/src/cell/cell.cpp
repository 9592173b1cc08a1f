// Cells: style assignment with interning, the copy-on-write extra record
// (or the style held in its word), cell equality, and how one SGR attribute
// changes the pen.
#include "vorn/celerix_vt/cell/cell.hpp"

#include <cstring>

#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

const CellExtra& ExtraRef::no_record() {
  static const CellExtra none;
  return none;
}

// Ensures this ExtraRef solely owns a record it can change. An inline style is moved into a new
// record, an empty ref gets a fresh record, and a record shared with another holder (refs not 1)
// is copied field by field. A record with a count of exactly 1 is returned as is.
CellExtra& ExtraRef::make_mut() {
  if (w_ & INLINE) {
    auto* own = new CellExtra();
    own->style = style();
    w_ = reinterpret_cast<uintptr_t>(own);
  } else if (!w_) {
    w_ = reinterpret_cast<uintptr_t>(new CellExtra());
  } else if (record()->refs.load(std::memory_order_acquire) != 1) {
    auto* copy = new CellExtra();
    copy->zerowidth = record()->zerowidth;
    copy->hyperlink = record()->hyperlink;
    copy->style = record()->style;
    // The old record's count is dropped while the word still points at it; only then is the word
    // overwritten with the copy.
    release();
    w_ = reinterpret_cast<uintptr_t>(copy);
  }
  return *record();
}

// Reached for a style id the table does not hold. Only OVERFLOW_ID is valid here, and then the
// cell's extra must carry the style itself; any other case faults.
Style Cell::style_outside(const std::vector<Style>&) const {
  if (style_id != OVERFLOW_ID) vt_fault("style id outside the style table");
  if (!extra.has_style()) vt_fault("Cell::style: OVERFLOW_ID without extra.style payload");
  return extra.style();
}

namespace {

// Keeps the style in the word whenever the record would hold nothing else: no extra yet, an inline
// extra, or a record with no zero-width characters and no hyperlink. Otherwise the style goes into
// the cell's own record, which make_mut copies first if it is shared.
void extra_style_set(Cell& cell, const Style& style) {
  // A style with nothing else beside it goes into the word.
  if (ExtraRef::fits_inline(style) &&
      (!cell.extra || cell.extra.is_inline() || (cell.extra->zerowidth.empty() && !cell.extra->hyperlink))) {
    cell.extra = ExtraRef::inline_style(style);
    return;
  }
  cell.extra.make_mut().style = style;
}

}  // namespace

// A null style removes the style. When the style was the extra's only content, the whole extra is
// dropped; a record that still holds zero-width characters or a link keeps them and loses only its
// style field.
void cell_set_extra_style(Cell& cell, const std::optional<Style>& style) {
  if (style) {
    extra_style_set(cell, *style);
    return;
  }
  if (!cell.extra.has_style()) return;
  if (cell.extra.is_inline() || (cell.extra->zerowidth.empty() && !cell.extra->hyperlink)) {
    cell.extra.reset();
    return;
  }
  cell.extra.make_mut().style.reset();
}

void cell_set_style(Cell& cell, StyleTable& table, const Style& style) {
  cell_put_style(cell, table.intern(style), style);
}

// Compares the cheap fields first, then the extras' words, and compares records field by field
// only when the words differ. Two hyperlinks match when they are the same object or have equal id
// and uri.
bool cell_eq(const Cell& a, const Cell& b) {
  if (a.ch != b.ch || a.style_id != b.style_id || a.flags != b.flags) return false;
  // Both absent, one record, or one style in the word.
  if (a.extra == b.extra) return true;
  if (!a.extra || !b.extra) return false;
  const CellExtra* x = a.extra.get();
  const CellExtra* y = b.extra.get();
  if (x->zerowidth != y->zerowidth) return false;
  const Hyperlink* hx = x->hyperlink.get();
  const Hyperlink* hy = y->hyperlink.get();
  if ((hx == nullptr) != (hy == nullptr)) return false;
  if (hx && hx != hy && (hx->id != hy->id || hx->uri != hy->uri)) return false;
  if (a.extra.has_style() != b.extra.has_style()) return false;
  return !a.extra.has_style() || a.extra.style() == b.extra.style();
}

void cell_push_zerowidth(Cell& cell, char32_t c) { cell.extra.make_mut().zerowidth.push_back(c); }

// The key mixes the extra's word (a record address or an inline style), the added character and
// the base character. The mask picks the entry, so SIZE must be a power of two.
ZeroWidthMemo::Entry& ZeroWidthMemo::slot(char32_t base, const ExtraRef& from, char32_t c) {
  const uintptr_t key = from.word();
  const uint32_t h = uint32_t(key >> 4) ^ uint32_t(key >> 12) ^ (c * 0x9E3779B1u >> 8) ^ (base * 0x85EBCA6Bu >> 12);
  return entries_[h & (SIZE - 1)];
}

// A hit needs a filled entry (to set) and all three keys equal. An entry whose key only hashes to
// the same slot is a miss.
ZeroWidthMemo::Entry* ZeroWidthMemo::find(char32_t base, const ExtraRef& from, char32_t c) {
  Entry& e = slot(base, from, c);
  return e.to && e.c == c && e.base == base && e.from == from ? &e : nullptr;
}

// Memoises adding zero-width character c to a cell with a given base and extra. Cells that share
// one record and receive the same character then share one resulting record, instead of each
// copying the record.
void ZeroWidthMemo::push(Cell& cell, char32_t c) {
  // A record only this cell holds is not in the memo: changed in place.
  if (cell.extra.use_count() == 1) {
    cell_push_zerowidth(cell, c);
    return;
  }
  Entry& e = slot(cell.ch, cell.extra, c);
  if (e.to && e.c == c && e.base == cell.ch && e.from == cell.extra) {
    cell.extra = e.to;
    return;
  }
  // The old extra is kept aside first, because cell_push_zerowidth replaces cell.extra with a copy
  // or a changed record.
  ExtraRef from = cell.extra;
  cell_push_zerowidth(cell, c);
  e.from = std::move(from);
  // Keeping the result here gives its record a second holder. A later push on this cell therefore
  // copies the record rather than changing the one the memo hands out.
  e.to = cell.extra;
  e.base = cell.ch;
  e.c = c;
  // Left unknown here; the width is not computed at this point.
  e.width = UNKNOWN_WIDTH;
}

// A non-null link is stored in the cell's own record. A null link removes one, if any.
void cell_set_hyperlink(Cell& cell, std::shared_ptr<const Hyperlink> link) {
  if (link) {
    cell.extra.make_mut().hyperlink = std::move(link);
    return;
  }
  if (!cell.extra || !cell.extra->hyperlink) return;
  // With no zero-width characters, the record is reduced to what remains: nothing, or an inline
  // style. A style too large for the word falls through and keeps the record with its link
  // cleared.
  if (cell.extra->zerowidth.empty()) {
    // What is left is a style or nothing: the word holds it if it can.
    const std::optional<Style> left = cell.extra->style;
    if (!left) {
      cell.extra.reset();
      return;
    }
    if (ExtraRef::fits_inline(*left)) {
      cell.extra = ExtraRef::inline_style(*left);
      return;
    }
  }
  cell.extra.make_mut().hyperlink.reset();
}

// A blank cell is a space or a tab, without the NOT_CLEAR flag and without zero-width characters.
static bool clear_except_style(const Cell& cell) {
  return (cell.ch == U' ' || cell.ch == U'\t') && (cell.flags & cellflag::NOT_CLEAR) == 0 && !cell.has_zerowidth();
}

// style_id 0 is also required here, while the variant below accepts any style.
bool cell_is_clear(const Cell& cell) { return cell.style_id == 0 && clear_except_style(cell); }
bool cell_is_clear_any_style(const Cell& cell) { return clear_except_style(cell); }

// Any kind other than Indexed or Rgb is treated as a named colour.
Color color_from_sgr(const quillon::SgrColor& c) {
  switch (c.kind) {
    case quillon::SgrColorKind::Indexed: return Color::indexed(c.index);
    case quillon::SgrColorKind::Rgb: return Color::rgb(c.r, c.g, c.b);
    default: return Color::named(c.named);
  }
}

Style style_apply_attribute(const Style& s, const quillon::SgrAttribute& a) {
  Style n = s;
  style_apply_attribute_in_place(n, a);
  return n;
}

// Reset replaces every field, colours included. Slow and fast blink set the same bit. Underline
// kinds map to levels 0 to 5. A colour attribute without a colour restores the default: Color{}
// for fg and bg, and the named foreground with the flag cleared for underline colour.
void style_apply_attribute_in_place(Style& n, const quillon::SgrAttribute& a) {
  using K = quillon::SgrKind;
  switch (a.kind) {
    case K::Reset: n = Style{}; break;
    case K::Bold: n.attrs |= attr::BOLD; break;
    case K::Dim: n.attrs |= attr::DIM; break;
    case K::Italic: n.attrs |= attr::ITALIC; break;
    case K::Underline: n.set_underline(1); break;
    case K::DoubleUnderline: n.set_underline(2); break;
    case K::Undercurl: n.set_underline(3); break;
    case K::DottedUnderline: n.set_underline(4); break;
    case K::DashedUnderline: n.set_underline(5); break;
    case K::BlinkSlow:
    case K::BlinkFast: n.attrs |= attr::BLINK; break;
    case K::Reverse: n.attrs |= attr::INVERSE; break;
    case K::Hidden: n.attrs |= attr::HIDDEN; break;
    case K::Strike: n.attrs |= attr::STRIKEOUT; break;
    case K::CancelBold: n.attrs &= uint16_t(~attr::BOLD); break;
    case K::CancelBoldDim: n.attrs &= uint16_t(~(attr::BOLD | attr::DIM)); break;
    case K::CancelItalic: n.attrs &= uint16_t(~attr::ITALIC); break;
    case K::CancelUnderline: n.set_underline(0); break;
    case K::CancelBlink: n.attrs &= uint16_t(~attr::BLINK); break;
    case K::CancelReverse: n.attrs &= uint16_t(~attr::INVERSE); break;
    case K::CancelHidden: n.attrs &= uint16_t(~attr::HIDDEN); break;
    case K::CancelStrike: n.attrs &= uint16_t(~attr::STRIKEOUT); break;
    case K::Foreground: n.fg = a.color ? color_from_sgr(*a.color) : Color{}; break;
    case K::Background: n.bg = a.color ? color_from_sgr(*a.color) : Color{}; break;
    case K::UnderlineColor:
      if (a.color) {
        n.underline_color = color_from_sgr(*a.color);
        n.attrs |= attr::UNDERLINE_COLOR;
      } else {
        n.underline_color = Color::named(NAMED_FOREGROUND);
        n.attrs &= uint16_t(~attr::UNDERLINE_COLOR);
      }
      break;
  }
}

namespace {

// What a group of one value below 108 does to a style; 38, 48 and 58 take
// their colour from the groups after them.
enum class SgrOp : uint8_t {
  None,
  Reset,
  Set,
  Clear,
  Underline,
  Fg,
  Bg,
  NoUnderlineColor,
  FgFrom,
  BgFrom,
  UnderlineFrom
};
struct SgrAction {
  SgrOp op = SgrOp::None;
  uint16_t arg = 0;
};

// The table is indexed by a single SGR value. Entries left unset stay None and are ignored, for
// example 26. As an example, 93 gives Fg with argument 8 + 3 = 11, and 103 gives Bg 11.
constexpr std::array<SgrAction, 108> sgr_actions() {
  using enum SgrOp;
  std::array<SgrAction, 108> t{};
  t[0] = {Reset, 0};
  t[1] = {Set, attr::BOLD};
  t[2] = {Set, attr::DIM};
  t[3] = {Set, attr::ITALIC};
  t[4] = {Underline, 1};
  t[5] = t[6] = {Set, attr::BLINK};
  t[7] = {Set, attr::INVERSE};
  t[8] = {Set, attr::HIDDEN};
  t[9] = {Set, attr::STRIKEOUT};
  t[21] = {Clear, attr::BOLD};
  t[22] = {Clear, attr::BOLD | attr::DIM};
  t[23] = {Clear, attr::ITALIC};
  t[24] = {Underline, 0};
  t[25] = {Clear, attr::BLINK};
  t[27] = {Clear, attr::INVERSE};
  t[28] = {Clear, attr::HIDDEN};
  t[29] = {Clear, attr::STRIKEOUT};
  for (uint16_t i = 0; i < 8; ++i) {
    t[30 + i] = {Fg, i};
    t[40 + i] = {Bg, i};
    t[90 + i] = {Fg, uint16_t(8 + i)};
    t[100 + i] = {Bg, uint16_t(8 + i)};
  }
  t[38] = {FgFrom, 0};
  t[39] = {Fg, NAMED_FOREGROUND};
  t[48] = {BgFrom, 0};
  t[49] = {Bg, NAMED_BACKGROUND};
  t[58] = {UnderlineFrom, 0};
  t[59] = {NoUnderlineColor, 0};
  return t;
}
constexpr std::array<SgrAction, 108> SGR_ACTIONS = sgr_actions();

// The slot after the group at slot i, clamped as quillon's ParamsIter does.
// Most groups are one value: that case costs a compare.
inline size_t group_end(const quillon::Params& p, size_t i) {
  // Clamps like quillon's iterator. With len 5, i 3 and a recorded size of 4, i + size = 7 exceeds
  // 5, so size becomes 2 and the end is 5. A size of 0 also takes the rest.
  size_t size = p.group_sizes[i];
  if (size == 1) return i + 1;
  if (size == 0 || i + size > p.len) size = p.len - i;
  return i + size;
}

// The semicolon form of a colour (5;n or 2;r;g;b) from the groups at slot i
// on, each read by its first value; i moves past the groups used, as far as
// the first one missing or out of range.
inline bool color_from_groups(const quillon::Params& p, size_t& i, Color& c) {
  // The form of nearly every true colour, 2;r;g;b in groups of one value,
  // tested at once.
  if (i + 4 <= p.len && p.values[i] == 2) {
    // Four one-byte group sizes are read as one word. 0x01010101 means the next four groups each
    // hold one value. OR-ing r, g and b is at most 255 exactly when each of them is.
    uint32_t sizes;
    std::memcpy(&sizes, p.group_sizes + i, 4);
    const uint16_t r = p.values[i + 1], g = p.values[i + 2], b = p.values[i + 3];
    if (sizes == 0x01010101u && (r | g | b) <= 255) {
      c = Color::rgb(uint8_t(r), uint8_t(g), uint8_t(b));
      i += 4;
      return true;
    }
  }
  // Reads the first value of the group at i and moves i past the whole group, so sub-values after
  // colons are skipped.
  auto next = [&](uint16_t& v) {
    if (i >= p.len) return false;
    v = p.values[i];
    i = group_end(p, i);
    return true;
  };
  uint16_t kind, r, g, b;
  if (!next(kind)) return false;
  if (kind == 5) {
    if (!next(r) || r > 255) return false;
    c = Color::indexed(uint8_t(r));
    return true;
  }
  // On failure c is left untouched, and i stays past the groups already read.
  if (kind != 2 || !next(r) || r > 255 || !next(g) || g > 255 || !next(b) || b > 255) return false;
  c = Color::rgb(uint8_t(r), uint8_t(g), uint8_t(b));
  return true;
}

}  // namespace

// Values in a group with more than one value, the colon form such as 38:2::r:g:b, are decoded by
// quillon as one attribute. A lone value is looked up in SGR_ACTIONS, and values of 108 and up are
// skipped. For "1;38;5;196", 1 sets BOLD. Then 38 reads 5 and 196 from the following groups,
// giving an indexed foreground of 196 with i past all four groups.
void style_apply_sgr(Style& s, const quillon::Params& p) {
  using enum SgrOp;
  // Fields are written one by one, each as one store: the settling pen
  // reads them back soon after.
  for (size_t i = 0; i < p.len;) {
    const size_t end = group_end(p, i);
    const uint16_t v = p.values[i];
    if (end - i > 1) {
      quillon::SgrAttribute a{};
      if (quillon::sgr_group_attribute(quillon::ParamGroup(p.values + i, end - i), a))
        style_apply_attribute_in_place(s, a);
      i = end;
      continue;
    }
    // i moves past this group before the switch, so the colour forms start reading at the group
    // after 38, 48 or 58.
    i = end;
    if (v >= SGR_ACTIONS.size()) continue;
    const SgrAction act = SGR_ACTIONS[v];
    Color c;
    switch (act.op) {
      case None: break;
      case Reset: s = Style{}; break;
      case Set: s.attrs |= act.arg; break;
      case Clear: s.attrs &= uint16_t(~act.arg); break;
      case Underline: s.set_underline(uint8_t(act.arg)); break;
      case Fg: s.fg = Color::named(act.arg); break;
      case Bg: s.bg = Color::named(act.arg); break;
      case NoUnderlineColor:
        s.underline_color = Color::named(NAMED_FOREGROUND);
        s.attrs &= uint16_t(~attr::UNDERLINE_COLOR);
        break;
      case FgFrom:
        if (color_from_groups(p, i, c)) s.fg = c;
        break;
      case BgFrom:
        if (color_from_groups(p, i, c)) s.bg = c;
        break;
      case UnderlineFrom:
        if (color_from_groups(p, i, c)) {
          s.underline_color = c;
          s.attrs |= attr::UNDERLINE_COLOR;
        }
        break;
    }
  }
}

// Builds a blank cell whose style keeps only the pen's background. It is interned like any other
// style, so erased cells carry a real style id.
Cell erase_template(const Cell& pen, StyleTable& table) {
  Style s;
  s.bg = pen.style(table).bg;
  Cell c;
  cell_set_style(c, table, s);
  return c;
}

// The erase template is rebuilt only when the attribute changed the background; every other
// attribute leaves it as it is.
void pen_set_attribute(Cell& pen, Cell& erase, StyleTable& table, const quillon::SgrAttribute& attribute) {
  const Style current = pen.style(table);
  const Style next = style_apply_attribute(current, attribute);
  cell_set_style(pen, table, next);
  if (!(next.bg == current.bg)) erase = erase_template(pen, table);
}

}  // namespace vorn::celerix_vt
