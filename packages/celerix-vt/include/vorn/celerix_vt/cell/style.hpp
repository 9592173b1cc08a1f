// Colours, styles and the per-terminal style table. Styles are interned:
// an id handed out stays valid for the life of the table.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // Open addressing over `styles`, a power of two in slots (at least 16)
  // and at most half full: per slot a tag of the style's hash (0 for an
  // empty slot) and the style's id. A probe reads tags alone, sixteen at
  // once, and only for an agreeing tag an id and a style. On a table of
  // many thousand styles (an image's colours fill it), a new style costs
  // one line of tags instead of misses in the ids and styles. Arrays
  // instead of a node per style: the nodes of a long-lived table, made
  // while output flows, were scattered over the heap and kept its pages in
  // use.
  std::vector<uint8_t> tags;
  std::vector<uint16_t> ids;

  StyleTable();
  // The id of an equal style, adding it when there is room; OVERFLOW_ID
  // when the table is full and the style is new. (A plain id: an optional
  // returned through memory stalls the caller on reading it back.) The
  // lookup is inline: every settling pen makes one.
  uint16_t intern(const Style& style);
  // Fatal when the id lies outside the table.
  const Style& at(uint16_t id) const;
  // Whether id names an entry. By the bytes the entries take: the count of
  // 14-byte entries is a division, and every settling pen asks.
  bool holds(uint16_t id) const {
    const auto* begin = reinterpret_cast<const char*>(styles.data());
    const auto* end = reinterpret_cast<const char*>(std::to_address(styles.end()));
    return size_t(id) * sizeof(Style) < size_t(end - begin);
  }

  // One full multiply of the two words, its halves folded: every input bit
  // reaches the low bits (the slot) and the high ones (the tag), true
  // colours differing in a byte or two as well. Neither factor is ever 0: a
  // colour's kind byte, the low byte of each word, is at most 3 and the
  // constants' low bytes are above that.
  static size_t hash_of(const StyleKey& k) {
    const unsigned __int128 p = (unsigned __int128)(k.colors ^ 0xA0761D6478BD642Full) *
                                (k.rest ^ 0xE7037ED1A0B428DBull);
    return size_t(uint64_t(p) ^ uint64_t(p >> 64));
  }
  // The tag from the hash's top byte (the slot comes from its low bits), never 0.
  static constexpr uint8_t tag_of(size_t hash) {
    const auto t = uint8_t(uint64_t(hash) >> 56);
    return t == 0 ? 1 : t;
  }
  // The slot holding an equal style, or the empty slot where it would go.
  // Tags are read sixteen at a time, a group at an aligned offset: each tag
  // of the group that agrees names a candidate (nearly always the style,
  // and the same bytes: tested first), and a group with an empty slot ends
  // the search, as styles are never removed. No branch then depends on how
  // the slots near the hash happen to be filled.
  size_t slot_of(const Style& style, const StyleKey& key, size_t hash) const {
    const size_t mask = tags.size() - 1;
    const uint8_t tag = tag_of(hash);
    for (size_t g = hash & mask & ~size_t(15);; g = (g + 16) & mask) {
      uint32_t agree, empty;
      group_masks(tags.data() + g, tag, agree, empty);
      for (; agree != 0; agree &= agree - 1) {
        const size_t i = g + size_t(std::countr_zero(agree));
        const Style& found = styles[ids[i]];
        if (style_same_bytes(found, style) || style_key(found) == key) return i;
      }
      if (empty != 0) return g + size_t(std::countr_zero(empty));
    }
  }
  // Bit k set for each tag t[k] of the sixteen equal to tag, and for each
  // that is 0.
  static void group_masks(const uint8_t* t, uint8_t tag, uint32_t& agree, uint32_t& empty) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
    agree = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(char(tag)))));
    empty = uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
#else
    agree = empty = 0;
    for (unsigned k = 0; k < 16; ++k) {
      agree |= uint32_t(t[k] == tag) << k;
      empty |= uint32_t(t[k] == 0) << k;
    }
#endif
  }

 private:
  // A new style into the empty slot found for it, out of line: the lookup
  // then saves and restores no registers for it.
  uint16_t insert(const Style& style, size_t slot, size_t hash);
};

inline uint16_t StyleTable::intern(const Style& style) {
  const StyleKey key = style_key(style);
  const size_t hash = hash_of(key);
  const size_t slot = slot_of(style, key, hash);
  if (tags[slot] != 0) return ids[slot];
  return insert(style, slot, hash);
}

}  // namespace vorn::celerix_vt
