// Cells: style assignment with interning, the copy-on-write extra record,
// cell equality, and how one SGR attribute changes the pen.
#include "vorn/celerix_vt/cell/cell.hpp"

#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

CellExtra& ExtraRef::make_mut() {
  if (!p_) {
    p_ = new CellExtra();
  } else if (p_->refs.load(std::memory_order_acquire) != 1) {
    auto* copy = new CellExtra();
    copy->zerowidth = p_->zerowidth;
    copy->hyperlink = p_->hyperlink;
    copy->style = p_->style;
    release();
    p_ = copy;
  }
  return *p_;
}

static const Style& overflow_style(const Cell& cell) {
  if (!cell.extra || !cell.extra->style) vt_fault("Cell::style: OVERFLOW_ID without extra.style payload");
  return *cell.extra->style;
}

const Style& Cell::style(const StyleTable& table) const {
  if (style_id == OVERFLOW_ID) return overflow_style(*this);
  return table.at(style_id);
}

const Style& Cell::style(const std::vector<Style>& styles) const {
  if (style_id == OVERFLOW_ID) return overflow_style(*this);
  if (style_id >= styles.size()) vt_fault("style id outside the style table");
  return styles[style_id];
}

void cell_set_extra_style(Cell& cell, const std::optional<Style>& style) {
  if (style) {
    cell.extra.make_mut().style = *style;
    return;
  }
  if (!cell.extra || !cell.extra->style) return;
  if (cell.extra->zerowidth.empty() && !cell.extra->hyperlink) {
    cell.extra.reset();
    return;
  }
  cell.extra.make_mut().style.reset();
}

void cell_set_style(Cell& cell, StyleTable& table, const Style& style) {
  const uint16_t id = table.intern(style);
  cell.style_id = id;
  if (id == OVERFLOW_ID) {
    cell_set_extra_style(cell, style);
  } else if (cell.extra && cell.extra->style) {
    cell_set_extra_style(cell, std::nullopt);
  }
  if (style.attrs & attr::VISIBLE_MASK)
    cell.flags |= cellflag::VISIBLE_STYLE;
  else
    cell.flags &= uint16_t(~cellflag::VISIBLE_STYLE);
}

bool cell_eq(const Cell& a, const Cell& b) {
  if (a.ch != b.ch || a.style_id != b.style_id || a.flags != b.flags) return false;
  const CellExtra* x = a.extra.get();
  const CellExtra* y = b.extra.get();
  if (!x && !y) return true;
  if (!x || !y) return false;
  if (x == y) return true;
  if (x->zerowidth != y->zerowidth) return false;
  const Hyperlink* hx = x->hyperlink.get();
  const Hyperlink* hy = y->hyperlink.get();
  if ((hx == nullptr) != (hy == nullptr)) return false;
  if (hx && hx != hy && (hx->id != hy->id || hx->uri != hy->uri)) return false;
  if (x->style.has_value() != y->style.has_value()) return false;
  return !x->style || *x->style == *y->style;
}

void cell_push_zerowidth(Cell& cell, char32_t c) { cell.extra.make_mut().zerowidth.push_back(c); }

ZeroWidthMemo::Entry& ZeroWidthMemo::slot(char32_t base, const ExtraRef& from, char32_t c) {
  const auto key = reinterpret_cast<uintptr_t>(from.get());
  const uint32_t h = uint32_t(key >> 4) ^ uint32_t(key >> 12) ^ (c * 0x9E3779B1u >> 8) ^ (base * 0x85EBCA6Bu >> 12);
  return entries_[h & (SIZE - 1)];
}

ZeroWidthMemo::Entry* ZeroWidthMemo::find(char32_t base, const ExtraRef& from, char32_t c) {
  Entry& e = slot(base, from, c);
  return e.to && e.c == c && e.base == base && e.from == from ? &e : nullptr;
}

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
  ExtraRef from = cell.extra;
  cell_push_zerowidth(cell, c);
  e.from = std::move(from);
  e.to = cell.extra;
  e.base = cell.ch;
  e.c = c;
  e.width = UNKNOWN_WIDTH;
}

void cell_set_hyperlink(Cell& cell, std::shared_ptr<const Hyperlink> link) {
  if (link) {
    cell.extra.make_mut().hyperlink = std::move(link);
    return;
  }
  if (!cell.extra || !cell.extra->hyperlink) return;
  if (cell.extra->zerowidth.empty() && !cell.extra->style) {
    cell.extra.reset();
    return;
  }
  cell.extra.make_mut().hyperlink.reset();
}

static bool clear_except_style(const Cell& cell) {
  return (cell.ch == U' ' || cell.ch == U'\t') && (cell.flags & cellflag::NOT_CLEAR) == 0 && !cell.has_zerowidth();
}

bool cell_is_clear(const Cell& cell) { return cell.style_id == 0 && clear_except_style(cell); }
bool cell_is_clear_any_style(const Cell& cell) { return clear_except_style(cell); }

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

Cell erase_template(const Cell& pen, StyleTable& table) {
  Style s;
  s.bg = pen.style(table).bg;
  Cell c;
  cell_set_style(c, table, s);
  return c;
}

void pen_set_attribute(Cell& pen, Cell& erase, StyleTable& table, const quillon::SgrAttribute& attribute) {
  const Style current = pen.style(table);
  const Style next = style_apply_attribute(current, attribute);
  cell_set_style(pen, table, next);
  if (!(next.bg == current.bg)) erase = erase_template(pen, table);
}

}  // namespace vorn::celerix_vt
