// Widths of known code points and strings, and grapheme-cluster breaks for
// hand-picked cases of every rule (Unicode 15.1, GB9c included).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/quillon/unicode.hpp"

namespace vorn::quillon {
namespace {

// The rows fix that controls, DEL, C1 and the soft hyphen take no column, ambiguous-width
// characters are narrow, nonspacing and enclosing marks take none while spacing marks take one,
// and planes 2 and 3 are wide even where unassigned.
TEST(Unicode, CharWidth) {
  struct Row {
    char32_t c;
    int width;
    const char* what;
  };
  // Hangul leading jamo and the choseong filler are wide while medial and final jamo take no
  // column, so a conjoining syllable adds up to 2 like a precomposed one.
  const std::vector<Row> rows = {
      {U'a', 1, "ASCII"},
      {0x00, 0, "NUL"},
      {0x1B, 0, "ESC"},
      {0x7F, 0, "DEL"},
      {0x85, 0, "C1"},
      {0xAD, 0, "soft hyphen (format)"},
      {0xE9, 1, "e acute"},
      {0xB1, 1, "ambiguous plus-minus is narrow"},
      {0x2192, 1, "ambiguous arrow is narrow"},
      {0xE000, 1, "private use (ambiguous)"},
      {0x0301, 0, "combining acute (Mn)"},
      {0x20E3, 0, "combining keycap (Me)"},
      {0x0903, 1, "Devanagari visarga (Mc)"},
      {0x093F, 1, "Devanagari vowel sign I (Mc)"},
      {0x200B, 0, "zero width space"},
      {0x200D, 0, "ZWJ"},
      {0x2060, 0, "word joiner"},
      {0xFE0F, 0, "VS16"},
      {0xE0001, 0, "language tag"},
      {0xE0067, 0, "tag g"},
      {0x1100, 2, "Hangul leading jamo"},
      {0x115F, 2, "Hangul choseong filler carries the syllable"},
      {0x1160, 0, "Hangul jungseong filler"},
      {0x1161, 0, "Hangul medial vowel"},
      {0x11A8, 0, "Hangul final consonant"},
      {0xD7B0, 0, "Hangul jamo extended-B vowel"},
      {0xAC00, 2, "Hangul syllable"},
      {0x3000, 2, "ideographic space (F)"},
      {0x3099, 0, "combining kana voiced mark (Mn, W)"},
      {0x302E, 2, "Hangul tone mark (Mc, W)"},
      {0x3042, 2, "hiragana"},
      {0x4E2D, 2, "CJK ideograph"},
      {0x3400, 2, "CJK ext A"},
      {0x9FFF, 2, "CJK block end"},
      {0x2A6DF, 2, "CJK ext B"},
      {0x2FFFD, 2, "unassigned in plane 2"},
      {0x30000, 2, "plane 3"},
      {0x2EBF0, 2, "CJK ext I (15.1)"},
      {0x2EE5D, 2, "CJK ext I end (15.1)"},
      {0x2FFC, 2, "ideographic description character (15.1)"},
      {0x31EF, 2, "CJK stroke (15.1)"},
      {0xFF21, 2, "fullwidth A"},
      {0xFF61, 1, "halfwidth ideographic full stop"},
      {0x1F600, 2, "grinning face"},
      {0x231A, 2, "watch (emoji presentation)"},
      {0x2764, 1, "heavy black heart (text presentation)"},
      {0x1F1E6, 2, "regional indicator"},
      {0x1F3FB, 2, "skin tone modifier"},
      {0x10FFFF, 1, "last code point"},
  };
  for (const Row& row : rows) EXPECT_EQ(char_width(row.c), row.width) << row.what;
}

TEST(Unicode, SpacingMarks) {
  // Indic Mc characters count as spacing marks, but the wide Mc tone marks at 0x302E-0x302F and
  // the marks at 0x16FF0-0x16FF1 do not, nor do nonspacing marks or ASCII.
  EXPECT_TRUE(is_spacing_mark(0x0903));
  EXPECT_TRUE(is_spacing_mark(0x093F));
  EXPECT_TRUE(is_spacing_mark(0x0BBE));
  EXPECT_FALSE(is_spacing_mark(0x302E));
  EXPECT_FALSE(is_spacing_mark(0x302F));
  EXPECT_FALSE(is_spacing_mark(0x16FF0));
  EXPECT_FALSE(is_spacing_mark(0x16FF1));
  EXPECT_FALSE(is_spacing_mark(0x0301));
  EXPECT_FALSE(is_spacing_mark(U'a'));
}

// Width is counted per cluster: VS16 widens an emoji to 2 but leaves 'a' at 1, VS15 narrows to 1,
// a ZWJ sequence is one cluster of width 2, and three regional indicators are a flag (2) plus a
// lone indicator (2), for 4. A ZWJ after 'a' joins nothing, so 'a', ZWJ and a grinning face give 1
// + 0 + 2 = 3.
TEST(Unicode, StringWidth) {
  struct Row {
    std::u32string text;
    int width;
    const char* what;
  };
  const std::vector<Row> rows = {
      {U"", 0, "empty"},
      {U"ab", 2, "ASCII"},
      {U"\u4e2da", 3, "wide and narrow"},
      {U"e\u0301", 1, "combining mark"},
      {U"\u0915\u093F", 2, "consonant and spacing mark"},
      {U"\u2764\uFE0F", 2, "VS16 widens a text emoji"},
      {U"\u2764", 1, "text emoji"},
      {U"a\uFE0F", 1, "VS16 after a non-emoji"},
      {U"\u231A\uFE0E", 1, "VS15 narrows an emoji"},
      {U"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2, "ZWJ family"},
      {U"\u2764\uFE0F\u200D\U0001F525", 2, "heart on fire"},
      {U"\U0001F1E9\U0001F1EA", 2, "flag"},
      {U"\U0001F1E9", 2, "lone regional indicator"},
      {U"\U0001F1E9\U0001F1EA\U0001F1EB", 4, "flag and a lone indicator"},
      {U"1\uFE0F\u20E3", 2, "keycap"},
      {U"1\u20E3", 1, "keycap without VS16"},
      {U"\U0001F44D\U0001F3FD", 2, "skin tone"},
      {U"\u261D\U0001F3FD", 2, "skin tone on a text-default base"},
      {U"\U0001F3F4\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F", 2, "tag sequence flag"},
      {U"\u1100\u1161\u11A8", 2, "Hangul jamo syllable"},
      {U"\u115F\u1161", 2, "syllable with a filler consonant"},
      {U"a\u200D\U0001F600", 3, "ZWJ after a non-emoji joins nothing"},
  };
  for (const Row& row : rows) EXPECT_EQ(string_width(row.text), row.width) << row.what;
}

// Clusters as lists of code point counts, e.g. {2, 1} = a pair then a single.
std::vector<size_t> clusters(std::u32string_view text) {
  GraphemeSegmenter seg;
  std::vector<size_t> out;
  for (char32_t c : text) {
    if (seg.feed(c)) out.push_back(0);
    ++out.back();
  }
  return out;
}

TEST(Unicode, GraphemeBreaks) {
  using V = std::vector<size_t>;
  struct Row {
    std::u32string text;
    V expected;
    const char* rule;
  };
  // With three regional indicators the first two pair under GB12 and the third starts a new
  // cluster, {2, 1}; with four, GB13 pairs again, {2, 2}; a combining mark between two indicators
  // ends the pairing, so the second indicator stands alone.
  const std::vector<Row> rows = {
      {U"ab", {1, 1}, "GB999"},
      {U"\r\n", {2}, "GB3"},
      {U"\n\r", {1, 1}, "GB4"},
      {U"a\r", {1, 1}, "GB5"},
      {U"\x01\u0301", {1, 1}, "GB4 before Extend"},
      {U"a\x01"
       U"b",
       {1, 1, 1},
       "GB4/GB5 control"},
      {U"\u1100\u1100\u1161\u11A8", {4}, "GB6/GB7/GB8 L L V T"},
      {U"\u1100\uAC00", {2}, "GB6 L LV"},
      {U"\uAC00\u11A8", {2}, "GB7 LV T"},
      {U"\uAC00\u1161", {2}, "GB7 LV V"},
      {U"\uAC01\u11A8", {2}, "GB8 LVT T"},
      {U"\uAC01\u1161", {1, 1}, "LVT V breaks"},
      {U"\u11A8\u1100", {1, 1}, "T L breaks"},
      {U"e\u0301\u0302", {3}, "GB9 Extend"},
      {U"a\u200D", {2}, "GB9 ZWJ"},
      {U"\u0915\u093F", {2}, "GB9a SpacingMark"},
      {U"\u0600a", {2}, "GB9b Prepend"},
      {U"\u0600\n", {1, 1}, "Prepend before a control breaks"},
      {U"\u0915\u094D\u0937", {3}, "GB9c conjunct"},
      {U"\u0915\u094D\u200D\u0937", {4}, "GB9c with ZWJ"},
      {U"\u0915\u0301\u094D\u0301\u0937", {5}, "GB9c with extends around the linker"},
      {U"\u0915\u094D\u094D\u0937", {4}, "GB9c two linkers"},
      {U"\u0915\u0937", {1, 1}, "no linker, no conjunct"},
      {U"\u0915\u093F\u0937", {2, 1}, "a spacing mark ends the conjunct chance"},
      {U"a\u094D\u0937", {2, 1}, "linker after a non-consonant"},
      {U"\U0001F468\u200D\U0001F469\u200D\U0001F467", {5}, "GB11 ZWJ sequence"},
      {U"\U0001F44D\U0001F3FD\u200D\U0001F525", {4}, "GB11 through Extend"},
      {U"a\u200D\U0001F600", {2, 1}, "ZWJ after a non-pictographic"},
      {U"\U0001F600\u200D a", {2, 1, 1}, "ZWJ then space"},
      {U"\U0001F1E9\U0001F1EA", {2}, "GB12 pair"},
      {U"\U0001F1E9\U0001F1EA\U0001F1EB", {2, 1}, "GB12 three"},
      {U"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1EC", {2, 2}, "GB13 four"},
      {U"a\U0001F1E9\U0001F1EA\U0001F1EB", {1, 2, 1}, "GB13 after a letter"},
      {U"\U0001F1E9\u0301\U0001F1EA", {2, 1}, "RI pairing interrupted"},
      {U"1\uFE0F\u20E3", {3}, "keycap"},
      {U"\U0001F3F4\U000E0067\U000E0062\U000E007F", {4}, "tag sequence"},
  };
  // In the GB9c rows a consonant, a linker and a consonant join even with Extend, ZWJ or a second
  // linker in between, but a spacing mark after the first consonant, or a linker after a
  // non-consonant, leaves the next consonant separate.
  for (const Row& row : rows) EXPECT_EQ(clusters(row.text), row.expected) << row.rule;
  // "e" with the combining acute is one cluster and "x" another, giving 2; empty text has none.
  EXPECT_EQ(grapheme_cluster_count(U"e\u0301x"), 2u);
  EXPECT_EQ(grapheme_cluster_count(U""), 0u);
}

TEST(Unicode, FastBreak) {
  // True only where no rule can join the pair, such as two letters, two wide characters, or a
  // combining mark before a syllable; false when the second may extend the first or the first may
  // keep what follows, as with a combining mark, Prepend 0x0600, or a leading jamo before a
  // syllable. A final jamo before a letter still breaks.
  EXPECT_TRUE(fast_grapheme_break(U'a', U'b'));
  EXPECT_TRUE(fast_grapheme_break(0x4E2D, 0x3042));
  EXPECT_TRUE(fast_grapheme_break(0x0301, 0xAC00));
  EXPECT_FALSE(fast_grapheme_break(U'a', 0x0301));
  EXPECT_FALSE(fast_grapheme_break(0x0600, U'a'));
  EXPECT_FALSE(fast_grapheme_break(0x11D46, U'a'));
  EXPECT_FALSE(fast_grapheme_break(0x1100, 0xAC00));
  EXPECT_FALSE(fast_grapheme_break(0xA960, U'a'));
  EXPECT_FALSE(fast_grapheme_break(0xD7B0, U'a'));
  EXPECT_TRUE(fast_grapheme_break(0x11A8, U'a'));
  // A break after a box-drawing or block character is certain without the
  // class lookup: it is none of those that keep the next character.
  for (char32_t c = 0x2500; c <= 0x259F; ++c) ASSERT_TRUE(fast_grapheme_break_after(c)) << std::hex << uint32_t(c);
  // Planes 2 and 3 count as fast-wide up to 0x3134F but not at 0x2FFFE; 0x3097 lies just past the
  // hiragana range and 0x3004 just past 0x3000-0x3003.
  EXPECT_TRUE(is_fast_wide(0x20000));
  EXPECT_TRUE(is_fast_wide(0x3134F));
  EXPECT_FALSE(is_fast_wide(U'a'));
  EXPECT_FALSE(is_fast_wide(0x3097));
  EXPECT_TRUE(is_fast_wide(0x3001));
  EXPECT_FALSE(is_fast_wide(0x3004));
  EXPECT_FALSE(is_fast_wide(0xFF61));  // half-width katakana punctuation
  EXPECT_FALSE(is_fast_wide(0x2FFFE));  // a noncharacter, narrow
  // Both ends of every range and the characters just outside, plane 0 ends
  // falling inside and on the edges of the bitmap's 64-character blocks.
  const char32_t ranges[][2] = {{0x3000, 0x3003}, {0x3041, 0x3096},   {0x30A1, 0x30FA},  {0x3400, 0x4DBF},
                                {0x4E00, 0x9FFF}, {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},  {0xFF01, 0xFF60},
                                {0xFFE0, 0xFFE6}, {0x20000, 0x2FFFD}, {0x30000, 0x3134F}};
  for (const auto& r : ranges) {
    EXPECT_FALSE(is_fast_wide(r[0] - 1)) << std::hex << static_cast<uint32_t>(r[0] - 1);
    EXPECT_TRUE(is_fast_wide(r[0])) << std::hex << static_cast<uint32_t>(r[0]);
    EXPECT_TRUE(is_fast_wide(r[1])) << std::hex << static_cast<uint32_t>(r[1]);
    EXPECT_FALSE(is_fast_wide(r[1] + 1)) << std::hex << static_cast<uint32_t>(r[1] + 1);
  }
  // 0xFFFF and 0x10000 sit on either side of the plane 0 and plane 1 boundary; no range covers
  // plane 1 or the last code point.
  EXPECT_FALSE(is_fast_wide(0xFFFF));
  EXPECT_FALSE(is_fast_wide(0x10000));
  EXPECT_FALSE(is_fast_wide(0x10FFFF));
}

// The printing path writes fast-wide characters as two columns, fast-narrow
// ones as one, and cuts clusters before and after them without the
// segmenter: each must have that width and take part in no joining rule, as
// the tables have it.
TEST(Unicode, FastCharactersMatchTheTables) {
  // Starts above ASCII and ends just past 0x3134F, the last fast-wide code point.
  for (char32_t c = 0x80; c <= 0x31350; ++c) {
    // A fast-narrow character must be one column wide, a break on both sides, outside every
    // joining class, and never also fast-wide.
    if (is_fast_narrow(c)) {
      ASSERT_EQ(char_width(c), 1) << std::hex << static_cast<uint32_t>(c);
      ASSERT_EQ(grapheme_class(c), GraphemeClass::Other) << std::hex << static_cast<uint32_t>(c);
      ASSERT_FALSE(is_extended_pictographic(c)) << std::hex << static_cast<uint32_t>(c);
      ASSERT_FALSE(is_fast_wide(c));
      ASSERT_TRUE(is_fast_break(c));
    }
    if (!is_fast_wide(c)) continue;
    ASSERT_TRUE(is_fast_break(c));
    const GraphemeClass g = grapheme_class(c);
    ASSERT_EQ(char_width(c), 2) << std::hex << static_cast<uint32_t>(c);
    // LV and LVT are allowed besides Other because the precomposed syllables 0xAC00-0xD7A3 are
    // fast-wide yet carry those classes; any other class fails.
    ASSERT_TRUE(g == GraphemeClass::Other || g == GraphemeClass::LV || g == GraphemeClass::LVT)
        << std::hex << static_cast<uint32_t>(c);
    ASSERT_FALSE(is_extended_pictographic(c)) << std::hex << static_cast<uint32_t>(c);
    ASSERT_FALSE(is_spacing_mark(c)) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(indic_conjunct_break(c), IndicConjunctBreak::None) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(Unicode, WhiteSpace) {
  // White_Space includes tab, CR, NEL, no-break space, the Ogham space mark, both ends of the en
  // quad to hair space run, the line separator, the narrow no-break space and the ideographic
  // space.
  for (char32_t c : {0x09u, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u, 0x200Au, 0x2028u, 0x202Fu, 0x3000u}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Zero-width space, the Mongolian vowel separator and the byte order mark have no White_Space
  // property.
  for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF'}) EXPECT_FALSE(is_white_space(c));
}

TEST(Unicode, TrimWhiteSpaceLeavesInvalidBytes) {
  // Trimming works on UTF-8 code points and removes only complete encodings of white-space
  // characters; bytes that do not form one stay as text at the edge.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" \t a b \r\n", "a b"},
      {"\u3000\u00a0x\u2028\u0085", "x"},
      {" \u3000 ", ""},
      {"", ""},
      {"\xc2\x85\x85", "\x85"},          // a stray continuation byte stays
      {"a\x80\xc2\x85", "a\x80"},
      {"a \xc2", "a \xc2"},                // a truncated lead byte is not white
      {"\xe2\x80 a", "\xe2\x80 a"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(trim_white_space(text), want) << text;
}

TEST(Unicode, TrimWhiteSpace) {
  struct Case {
    std::string_view in, both, end;
  };
  // trim_white_space_end works only at the end: in " \xc2\xa0\x80" the last byte is not white
  // space, so the end trim removes nothing, while the full trim still removes the leading space
  // and no-break space.
  const Case cases[] = {
      {"\u2003 a b \u205f\u0085", "a b", "\u2003 a b"},
      {"\xff ", "\xff", "\xff"},                // bytes that are not UTF-8 are text
      {" \xc2\xa0\x80", "\x80", " \xc2\xa0\x80"},  // a stray continuation byte is not part of U+00A0
      {"\u200b", "\u200b", "\u200b"},           // zero-width space has no White_Space
      {"\t\r\n", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_white_space(c.in), c.both) << c.in;
    // White space at the start is kept, as in the first row, where the em space remains.
    EXPECT_EQ(trim_white_space_end(c.in), c.end) << c.in;
  }
}

}  // namespace
}  // namespace vorn::quillon
