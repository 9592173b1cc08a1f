// Colours, styles and the per-terminal style table. Styles are interned:
// an id handed out stays valid for the life of the table.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::celerix_vt {

// Byte 0 is the kind; the payload depends on it. Named keeps its 16-bit
// index in bytes 2 and 3 (byte 1 is not part of the value).
struct Color {
  enum Kind : uint8_t { NAMED = 0, RGB = 1, INDEXED = 2, ABSENT = 3 };
  uint8_t kind = NAMED;
  uint8_t b1 = 0;
  uint8_t b2 = 0;
  uint8_t b3 = 0;

  // Made as one word: a colour stored byte by byte and then read as a word
  // (its key) waits on the bytes.
  static constexpr Color named(uint16_t index) { return of_word(NAMED | uint32_t(index) << 16); }
  static constexpr Color rgb(uint8_t r, uint8_t g, uint8_t b) {
    return of_word(RGB | uint32_t(r) << 8 | uint32_t(g) << 16 | uint32_t(b) << 24);
  }
  static constexpr Color indexed(uint8_t n) { return of_word(INDEXED | uint32_t(n) << 8); }
  // Byte 0 of the colour in the low byte of the word.
  static constexpr Color of_word(uint32_t word) {
    static_assert(std::endian::native == std::endian::little);
    return std::bit_cast<Color>(word);
  }

  constexpr uint16_t named_index() const { return uint16_t(b2 | (b3 << 8)); }
  constexpr bool is_named(uint16_t index) const { return kind == NAMED && named_index() == index; }
};

// The colour's value in one word, the bytes outside it masked off: equal
// colours give equal keys. Branch-free, for the style table's hash and
// compare, which every new style passes.
// The mask by kind byte: a kind past the known ones is its byte alone.
inline constexpr std::array<uint32_t, 256> kColorKeyMask = [] {
  std::array<uint32_t, 256> m{};
  m.fill(0x000000FFu);
  m[Color::NAMED] = 0xFFFF00FFu;
  m[Color::RGB] = 0xFFFFFFFFu;
  m[Color::INDEXED] = 0x0000FFFFu;
  return m;
}();

constexpr uint32_t color_key(Color c) {
  static_assert(std::endian::native == std::endian::little);
  const auto word = std::bit_cast<uint32_t>(c);  // the kind in the low byte
  return word & kColorKeyMask[word & 0xFF];
}

constexpr bool operator==(Color a, Color b) { return color_key(a) == color_key(b); }

constexpr uint16_t NAMED_FOREGROUND = 256;
constexpr uint16_t NAMED_BACKGROUND = 257;

namespace attr {
constexpr uint16_t BOLD = 0x0001;
constexpr uint16_t ITALIC = 0x0002;
constexpr uint16_t DIM = 0x0004;
constexpr uint16_t INVERSE = 0x0008;
constexpr uint16_t HIDDEN = 0x0010;
constexpr uint16_t BLINK = 0x0020;
constexpr uint16_t STRIKEOUT = 0x0040;
constexpr uint16_t UNDERLINE_COLOR = 0x0080;
constexpr uint16_t UNDERLINE_MASK = 0x0700;
constexpr int UNDERLINE_SHIFT = 8;
// Attributes that show on a blank cell (sets a cell's VISIBLE_STYLE).
constexpr uint16_t VISIBLE_MASK = 0x0758;
}  // namespace attr

enum class Underline : uint8_t { None = 0, Single = 1, Double = 2, Curly = 3, Dotted = 4, Dashed = 5 };

struct Style {
  Color fg = Color::named(NAMED_FOREGROUND);
  Color bg = Color::named(NAMED_BACKGROUND);
  Color underline_color = Color::named(NAMED_FOREGROUND);
  uint16_t attrs = 0;

  constexpr uint8_t underline() const { return uint8_t((attrs & attr::UNDERLINE_MASK) >> attr::UNDERLINE_SHIFT); }
  constexpr void set_underline(uint8_t kind) {
    attrs = uint16_t((attrs & ~attr::UNDERLINE_MASK) | ((kind & 7) << attr::UNDERLINE_SHIFT));
  }
};
static_assert(sizeof(Style) == 14);

// A style's value in two words: equal styles, equal keys.
struct StyleKey {
  uint64_t colors;  // fg, bg
  uint64_t rest;     // underline colour, attributes
  constexpr bool operator==(const StyleKey&) const = default;
};

constexpr StyleKey style_key(const Style& s) {
  return StyleKey{uint64_t(color_key(s.fg)) | uint64_t(color_key(s.bg)) << 32,
                  uint64_t(color_key(s.underline_color)) | uint64_t(s.attrs) << 32};
}

constexpr bool operator==(const Style& a, const Style& b) { return style_key(a) == style_key(b); }

// Equal bytes, which make equal styles: cheaper to test than the keys, and
// true of a style and its copy. Field by field, as styles are written.
constexpr bool style_same_bytes(const Style& a, const Style& b) {
  auto word = [](Color c) { return std::bit_cast<uint32_t>(c); };
  return word(a.fg) == word(b.fg) && word(a.bg) == word(b.bg) && word(a.underline_color) == word(b.underline_color) &&
         a.attrs == b.attrs;
}

struct StyleHash {
  size_t operator()(const Style& s) const noexcept;
};

// The style id that says "the style lives in the cell's extra record".
constexpr uint16_t OVERFLOW_ID = 0xFFFF;
// Ids 0 to 0xFFFE.
constexpr size_t STYLE_TABLE_MAX = 65535;

struct StyleTable {
  std::vector<Style> styles;
  // Open addressing over `styles`, a power of two in slots and at most half
  // full: per slot a tag of the style's hash (0 for an empty slot) and the
  // style's id. A probe reads tags alone, a byte a slot, until an empty slot
  // or an agreeing tag; only then an id and a style. On a table of many
  // thousand styles (an image's colours fill it), a new style costs one
  // line of tags instead of misses in the ids and styles. Arrays instead of
  // a node per style: the nodes of a long-lived table, made while output
  // flows, were scattered over the heap and kept its pages in use.
  std::vector<uint8_t> tags;
  std::vector<uint16_t> ids;

  StyleTable();
  // The id of an equal style, adding it when there is room; OVERFLOW_ID
  // when the table is full and the style is new. (A plain id: an optional
  // returned through memory stalls the caller on reading it back.)
  uint16_t intern(const Style& style);
  // Fatal when the id lies outside the table.
  const Style& at(uint16_t id) const;
};

}  // namespace vorn::celerix_vt
