// One screen position: 16 bytes, with everything rare (zero-width
// characters, a hyperlink, a style that no longer fits the table) behind one
// shared, copy-on-write pointer, or a style alone in that pointer's word.
#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vorn/quillon/sgr.hpp>

#include "vorn/celerix_vt/cell/style.hpp"

namespace vorn::celerix_vt {

struct Hyperlink {
  std::string id;
  std::string uri;
};

struct CellExtra {
  std::vector<char32_t> zerowidth;
  std::shared_ptr<const Hyperlink> hyperlink;
  std::optional<Style> style;

  bool empty() const { return zerowidth.empty() && !hyperlink && !style; }

  // Reference count shared by every cell pointing here; atomic because
  // reflow workers copy and drop cells of one grid on several threads.
  mutable std::atomic<uint32_t> refs{1};
};

// A cell's extra in one word: absent, an intrusive shared reference to a
// CellExtra, or, for a cell whose only rare content is a style with the
// default underline colour, that style held in the word itself. An image
// gives nearly every cell colours of its own; past a full style table each
// would otherwise cost a record on the heap, made, counted and freed.
class ExtraRef {
 public:
  ExtraRef() = default;
  ExtraRef(const ExtraRef& o) noexcept : w_(o.w_) { retain(); }
  ExtraRef(ExtraRef&& o) noexcept : w_(o.w_) { o.w_ = 0; }
  ExtraRef& operator=(const ExtraRef& o) noexcept {
    o.retain();
    release();
    w_ = o.w_;
    return *this;
  }
  ExtraRef& operator=(ExtraRef&& o) noexcept {
    if (this != &o) {
      release();
      w_ = o.w_;
      o.w_ = 0;
    }
    return *this;
  }
  ~ExtraRef() { release(); }

  // A fresh record: no zero-width characters, no hyperlink, no style.
  static ExtraRef make() {
    ExtraRef r;
    r.w_ = reinterpret_cast<uintptr_t>(new CellExtra());
    return r;
  }
  // Whether a style can be held in the word, and the word holding it.
  static constexpr bool fits_inline(const Style& s) {
    return s.fg.kind <= Color::ABSENT && s.bg.kind <= Color::ABSENT && s.attrs <= INLINE_ATTRS &&
           color_key(s.underline_color) == color_key(Color::named(NAMED_FOREGROUND));
  }
  static ExtraRef inline_style(const Style& s) {
    ExtraRef r;
    r.w_ = INLINE | uintptr_t(s.attrs) << 1 | uintptr_t(color_bits(s.fg)) << 12 | uintptr_t(color_bits(s.bg)) << 38;
    return r;
  }

  // The record; for a style held in the word, one with nothing in it (its
  // zero-width characters and hyperlink are the cell's, its style is not:
  // read that with has_style and style). Null when absent.
  const CellExtra* get() const {
    if (w_ & INLINE) return &no_record();
    return reinterpret_cast<const CellExtra*>(w_);
  }
  const CellExtra* operator->() const { return get(); }
  explicit operator bool() const { return w_ != 0; }
  bool is_inline() const { return (w_ & INLINE) != 0; }
  // The references to a record; a style in the word is only this one's.
  uint32_t use_count() const {
    if (w_ & INLINE) return 1;
    return w_ ? record()->refs.load(std::memory_order_acquire) : 0;
  }
  bool has_style() const { return (w_ & INLINE) || (w_ && record()->style); }
  // The style held; has_style() must be true.
  Style style() const {
    Style s;
    style_into(s);
    return s;
  }
  // The same written field by field: a style returned whole is shuffled
  // through memory in pieces that a read of it then waits on.
  void style_into(Style& s) const {
    if (!(w_ & INLINE)) {
      s = *record()->style;
      return;
    }
    s.fg = color_of(uint32_t(w_ >> 12));
    s.bg = color_of(uint32_t(w_ >> 38));
    s.underline_color = Color::named(NAMED_FOREGROUND);
    s.attrs = uint16_t(w_ >> 1 & INLINE_ATTRS);
  }
  // Equal words: both absent, one record, or one style.
  uintptr_t word() const { return w_; }
  void reset() noexcept {
    release();
    w_ = 0;
  }

  // Copy-on-write: the record is copied first when others share it. Creates a
  // fresh one when absent, and one holding the style when it was in the word.
  CellExtra& make_mut();

  friend bool operator==(const ExtraRef& a, const ExtraRef& b) { return a.w_ == b.w_; }

 private:
  static constexpr uintptr_t INLINE = 1;  // records are aligned: bit 0 of a pointer is 0
  static constexpr uint16_t INLINE_ATTRS = 0x07FF;
  static_assert(sizeof(uintptr_t) == 8 && alignof(CellExtra) >= 2);
  // A colour in 26 bits, the kind and its 24-bit value: equal colours, equal bits.
  static constexpr uint32_t color_bits(Color c) {
    const uint32_t key = color_key(c);
    return (key & 3) | (key >> 8) << 2;
  }
  static constexpr Color color_of(uint32_t bits) { return Color::of_word((bits & 3) | (bits >> 2 & 0xFFFFFF) << 8); }
  static const CellExtra& no_record();

  CellExtra* record() const { return reinterpret_cast<CellExtra*>(w_); }
  void retain() const noexcept {
    if (w_ && !(w_ & INLINE)) record()->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (w_ && !(w_ & INLINE) && record()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete record();
  }
  uintptr_t w_ = 0;
};

namespace cellflag {
constexpr uint16_t SOFT_WRAP = 0x0001;
constexpr uint16_t DOUBLE_WIDTH = 0x0002;
constexpr uint16_t WIDE_TAIL = 0x0004;
constexpr uint16_t WIDE_LEAD_PAD = 0x0008;
constexpr uint16_t VISIBLE_STYLE = 0x0010;
constexpr uint16_t RESERVED = 0x01E0;
// The bits the packed form of a row keeps.
constexpr uint16_t KEPT = 0x01FF;
// Flags that make a blank cell not clear for resize.
constexpr uint16_t NOT_CLEAR = 0x009D;
}  // namespace cellflag

struct Cell {
  ExtraRef extra;
  char32_t ch = U' ';
  uint16_t style_id = 0;
  uint16_t flags = 0;

  bool has(uint16_t flag) const { return (flags & flag) != 0; }
  // The cell's style: a table entry, or the extra's style for OVERFLOW_ID.
  // Fatal when neither exists. A value: the extra may hold it in its word.
  Style style(const StyleTable& table) const { return style(table.styles); }
  Style style(const std::vector<Style>& styles) const {
    // A table stops short of OVERFLOW_ID: below its size, an entry.
    static_assert(STYLE_TABLE_MAX <= OVERFLOW_ID);
    if (style_id < styles.size()) return styles[style_id];
    return style_outside(styles);
  }
  // The same into s, field by field (ExtraRef::style_into says why).
  void style_into(const StyleTable& table, Style& s) const {
    if (table.holds(style_id)) {
      // A copy whole moves two overlapping words, and a later read of the
      // background, across both, then waits for them to reach the cache.
      const Style& t = table.styles[style_id];
      s.fg = t.fg;
      s.bg = t.bg;
      s.underline_color = t.underline_color;
      s.attrs = t.attrs;
    } else if (style_id == OVERFLOW_ID && extra.is_inline()) {
      extra.style_into(s);
    } else {
      s = style_outside(table.styles);
    }
  }
  const Hyperlink* hyperlink() const { return extra ? extra->hyperlink.get() : nullptr; }
  bool has_zerowidth() const { return extra && !extra->zerowidth.empty(); }

 private:
  Style style_outside(const std::vector<Style>& styles) const;
};
static_assert(sizeof(Cell) == 16);
// The row fill writes a cell as a null extra and one little-endian word of
// character, style and flags.
static_assert(std::endian::native == std::endian::little && offsetof(Cell, ch) == 8 && offsetof(Cell, style_id) == 12 &&
              offsetof(Cell, flags) == 14);

// A space, style 0, no flags, no extra.
inline Cell default_cell() { return Cell{}; }

void cell_set_style(Cell& cell, StyleTable& table, const Style& style);
void cell_set_extra_style(Cell& cell, const std::optional<Style>& style);
// cell_set_style once the table gave id for style. Inline for the pen's
// settling, which for an image's cells puts a style into the word each time.
inline void cell_put_style(Cell& cell, uint16_t id, const Style& style) {
  cell.style_id = id;
  if (id == OVERFLOW_ID) {
    if (ExtraRef::fits_inline(style) && (!cell.extra || cell.extra.is_inline())) {
      cell.extra = ExtraRef::inline_style(style);
    } else {
      cell_set_extra_style(cell, style);
    }
  } else if (cell.extra.has_style()) {
    cell_set_extra_style(cell, std::nullopt);
  }
  if (style.attrs & attr::VISIBLE_MASK)
    cell.flags |= cellflag::VISIBLE_STYLE;
  else
    cell.flags &= uint16_t(~cellflag::VISIBLE_STYLE);
}
bool cell_eq(const Cell& a, const Cell& b);
inline bool operator==(const Cell& a, const Cell& b) { return cell_eq(a, b); }

// Appends a zero-width character (copy-on-write).
void cell_push_zerowidth(Cell& cell, char32_t c);

// Remembers the record each zero-width push gave, so that cells gaining the
// same characters (an emoji and its VS16, the pieces of a ZWJ sequence)
// share one record instead of allocating one apiece; recycling their rows
// then drops references to records still in cache. Printing also keeps
// there the width of the cluster the push made, so that a sequence seen
// before is not segmented and measured again. The memo's references keep
// its records shared, hence never changed in place. A cache: it may be
// dropped at any time.
class ZeroWidthMemo {
 public:
  static constexpr uint8_t UNKNOWN_WIDTH = 0xFF;
  struct Entry {
    ExtraRef from;  // absent for a cell that had no record
    ExtraRef to;    // absent for an unused entry
    char32_t base = 0;
    char32_t c = 0;
    // What printing found for base, from's zero-width characters and c.
    uint8_t width = UNKNOWN_WIDTH;
  };

  // cell_push_zerowidth, sharing the record an earlier equal push gave.
  void push(Cell& cell, char32_t c);
  // The entry of an earlier push of c onto a cell holding base and from.
  Entry* find(char32_t base, const ExtraRef& from, char32_t c);

 private:
  Entry& slot(char32_t base, const ExtraRef& from, char32_t c);
  static constexpr size_t SIZE = 64;
  std::array<Entry, SIZE> entries_{};
};

// Sets or clears the cell's hyperlink; an extra left with nothing is released.
void cell_set_hyperlink(Cell& cell, std::shared_ptr<const Hyperlink> link);

// Resize predicates: a space or tab of style 0 (or any style), no flag of
// cellflag::NOT_CLEAR, no zero-width characters.
bool cell_is_clear(const Cell& cell);
bool cell_is_clear_any_style(const Cell& cell);

// The grid's colour for the colour of an SGR attribute.
Color color_from_sgr(const quillon::SgrColor& color);

// The style after one attribute.
// UnderlineColor without a colour is SGR 59 (back to the foreground).
Style style_apply_attribute(const Style& style, const quillon::SgrAttribute& attribute);
// The same in place, for a style just written: copying it whole would wait
// on the pieces just stored.
void style_apply_attribute_in_place(Style& style, const quillon::SgrAttribute& attribute);

// The style after every attribute of an SGR sequence's parameters, in
// order: the same as each attribute of quillon's SgrReader applied in turn,
// without building one for each.
void style_apply_sgr(Style& style, const quillon::Params& params);

// The erase template for a pen: a space in the default colours with the
// pen's background (background colour erase).
Cell erase_template(const Cell& pen, StyleTable& table);

// Applies one attribute to the cursor's pen; replaces the erase template
// when the background changed. term_set_attribute is this on the grid's
// cursor.
void pen_set_attribute(Cell& pen, Cell& erase, StyleTable& table, const quillon::SgrAttribute& attribute);

}  // namespace vorn::celerix_vt
