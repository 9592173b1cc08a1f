// The per-code-point lookups against a plain binary search of the generated
// range tables, over every code point and some past the last one: the
// compact table they use is derived from the ranges and must agree.
#include <gtest/gtest.h>

#include "../src/unicode_tables.hpp"
#include "vorn/quillon/unicode.hpp"

namespace vorn::quillon {
namespace {

template <class R>
const R* search(const R* table, size_t size, char32_t c) {
  size_t lo = 0, hi = size;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (table[mid].hi < c)
      lo = mid + 1;
    else if (table[mid].lo > c)
      hi = mid;
    else
      return &table[mid];
  }
  return nullptr;
}

int reference_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
  if (c < 0x300) return c == 0xAD ? 0 : 1;
  auto r = search(tables::width, tables::width_size, c);
  return r ? r->value : 1;
}

GraphemeClass reference_class(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return GraphemeClass::Other;
  auto r = search(tables::grapheme, tables::grapheme_size, c);
  return r ? static_cast<GraphemeClass>(r->value) : GraphemeClass::Other;
}

IndicConjunctBreak reference_incb(char32_t c) {
  if (c < 0x300) return IndicConjunctBreak::None;
  auto r = search(tables::indic_conjunct, tables::indic_conjunct_size, c);
  return r ? static_cast<IndicConjunctBreak>(r->value) : IndicConjunctBreak::None;
}

TEST(UnicodeLookup, EveryCodePointAgreesWithTheRangeTables) {
  size_t mismatches = 0;
  for (char32_t c = 0; c < 0x110100 && mismatches < 10; ++c) {
    const bool pict = c >= 0xA9 && search(tables::extended_pictographic, tables::extended_pictographic_size, c);
    const bool spacing = c >= 0x903 && search(tables::spacing_mark, tables::spacing_mark_size, c);
    const bool ok = char_width(c) == reference_width(c) && grapheme_class(c) == reference_class(c) &&
                    indic_conjunct_break(c) == reference_incb(c) && is_extended_pictographic(c) == pict &&
                    is_spacing_mark(c) == spacing;
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << "U+" << std::hex << uint32_t(c);
    }
  }
  // Far outside Unicode: the defaults.
  for (char32_t c : {char32_t(0x7FFFFFFF), char32_t(0xFFFFFFFF)}) {
    EXPECT_EQ(char_width(c), 1);
    EXPECT_EQ(grapheme_class(c), GraphemeClass::Other);
    EXPECT_FALSE(is_extended_pictographic(c));
  }
}

// The emoji properties show through string_width: VS16 widens an emoji,
// VS15 narrows an emoji-presentation character, a skin tone joins only a
// modifier base.
TEST(UnicodeLookup, EmojiPropertiesAgreeWithTheRangeTables) {
  for (char32_t c = 0x80; c < 0x20000; ++c) {
    const int w = char_width(c);
    if (w == 0) continue;
    const bool emoji = search(tables::emoji, tables::emoji_size, c);
    const bool pres = search(tables::emoji_presentation, tables::emoji_presentation_size, c);
    const bool base = search(tables::emoji_modifier_base, tables::emoji_modifier_base_size, c);
    const char32_t vs16[] = {c, 0xFE0F}, vs15[] = {c, 0xFE0E}, tone[] = {c, 0x1F3FB};
    ASSERT_EQ(string_width({vs16, 2}), emoji && w < 2 ? 2 : w) << std::hex << uint32_t(c);
    ASSERT_EQ(string_width({vs15, 2}), pres && w == 2 ? 1 : w) << std::hex << uint32_t(c);
    const bool ri = c >= 0x1F1E6 && c <= 0x1F1FF;
    if (!ri) {
      ASSERT_EQ(string_width({tone, 2}), base ? 2 : w + 2) << std::hex << uint32_t(c);
    }
  }
}

}  // namespace
}  // namespace vorn::quillon
