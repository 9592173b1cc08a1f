// Printing: grapheme joining, wide characters at the margin, auto-wrap,
// insert mode, DEC special graphics, and the fast routes' equivalence with
// per-character printing.
#include <gtest/gtest.h>

#include <vorn/base/utf8.hpp>

#include "emu.hpp"

namespace vorn::celerix_vt::testing {
namespace {

using namespace cellflag;

// Returns a copy of the cell's zero-width characters, or an empty vector when the cell has no
// extra record, so a cell without marks compares equal to an empty vector.
std::vector<char32_t> zw(const Cell& c) { return c.extra ? c.extra->zerowidth : std::vector<char32_t>{}; }

// The mark is stored on the cell before the cursor and takes no column: x lands in column 1, the
// cursor ends at 2, and line text puts the mark back after its base.
TEST(TermPrint, CombiningMarkJoinsPreviousCell) {
  Emu e;
  e.feed("e\u0301x");
  EXPECT_EQ(e.cell(0, 0).ch, U'e');
  EXPECT_EQ(zw(e.cell(0, 0)), std::vector<char32_t>{0x301});
  EXPECT_EQ(e.cell(0, 1).ch, U'x');
  EXPECT_EQ(e.cursor().column, 2u);
  EXPECT_EQ(e.line(0), "e\u0301x");
}

// With no cell before it at column 0, the mark joins cell 0 itself and the cursor does not move.
TEST(TermPrint, CombiningMarkAtColumnZeroAttachesToIt) {
  Emu e;
  e.feed("\u0301");
  EXPECT_EQ(zw(e.cell(0, 0)), std::vector<char32_t>{0x301});
  EXPECT_EQ(e.cursor().column, 0u);
}

// Cells that gain the same zero-width characters may share one record; a
// change to one of them must still show in that cell alone.
TEST(TermPrint, SharedZeroWidthRecordsStayPerCell) {
  // Default 80x24 screen.
  Emu e;
  // Two identical letter-plus-mark cells at columns 0 and 1, then two hearts that VS16 makes wide,
  // at columns 2-3 and 4-5.
  e.feed("e\u0301e\u0301\u2764\uFE0F\u2764\uFE0F");
  EXPECT_EQ(zw(e.cell(0, 1)), std::vector<char32_t>{0x301});
  // CSI 2G puts the cursor on column 1 and CSI C moves it to 2, so the mark joins the cell before
  // it, column 1.
  e.feed("\x1b[2G\x1b[C\u0302");  // a second mark on the second "e"
  // Column 0 still has its single mark: a record it may share with column 1 was not changed in
  // place.
  EXPECT_EQ(zw(e.cell(0, 0)), std::vector<char32_t>{0x301});
  EXPECT_EQ(zw(e.cell(0, 1)), (std::vector<char32_t>{0x301, 0x302}));
  EXPECT_EQ(zw(e.cell(0, 2)), std::vector<char32_t>{0xFE0F});
  // CSI 4G puts the cursor on column 3, the first heart's tail; x there breaks that wide pair.
  e.feed("\x1b[4Gx");  // the first heart's tail: its lead loses VS16
  // The broken lead is left with no zero-width characters, while the second heart at column 4
  // keeps its own VS16.
  EXPECT_TRUE(zw(e.cell(0, 2)).empty());
  EXPECT_EQ(zw(e.cell(0, 4)), std::vector<char32_t>{0xFE0F});
  // Line text shows the blank where the broken lead was, x in its old tail, then the intact second
  // heart.
  EXPECT_EQ(e.line(0), "e\u0301e\u0301\u0302 x\u2764\uFE0F");

  // The same mark under different links: each cell keeps its own link.
  e.feed("\r\n\x1b]8;;http://a\x1b\\e\u0301\x1b]8;;http://b\x1b\\e\u0301\x1b]8;;\x1b\\e\u0301");
  // Three letter-plus-mark cells under link a, link b, and no link (OSC 8 with an empty URI);
  // ASSERT_NE stops the test before a null link would be dereferenced.
  ASSERT_NE(e.cell(1, 0).hyperlink(), nullptr);
  ASSERT_NE(e.cell(1, 1).hyperlink(), nullptr);
  EXPECT_EQ(e.cell(1, 0).hyperlink()->uri, "http://a");
  EXPECT_EQ(e.cell(1, 1).hyperlink()->uri, "http://b");
  // The third cell has an extra record for its mark but no link, so a shared record must not carry
  // the earlier link into it.
  EXPECT_EQ(e.cell(1, 2).hyperlink(), nullptr);
  // All three cells still show the same single mark despite their different links.
  for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(zw(e.cell(1, c)), std::vector<char32_t>{0x301}) << c;
}

// Joining a sequence printing has seen before, wherever it lands, gives
// what joining it the first time there gives.
TEST(TermPrint, RepeatedSequencesJoinAsTheFirstTime) {
  // Each sequence joins several code points into one cell: variation selectors, joiners, a
  // regional pair, a modifier, stacked marks, a spacing mark and a keycap-style sequence.
  const char* const sequences[] = {"\u2764\uFE0F",         "\U0001F468\u200D\U0001F469\u200D\U0001F467",
                                   "\U0001F1E9\U0001F1EA", "\U0001F44B\U0001F3FD",
                                   "e\u0301\u0302",        "\u0915\u093F",
                                   "\U0001F600\uFE0E",     "1\uFE0F\u20E3",
                                   "\u2764\uFE0E\uFE0F"};
  for (const char* seq : sequences) {
    // Columns 5, 9 and 10 of a 10-column screen: a wide cluster fits freely, fills the last two
    // columns exactly, or starts in the last column.
    for (const char* at : {"\x1b[5G", "\x1b[9G", "\x1b[10G"}) {
      Emu seen(10, 2), fresh(10, 2);
      seen.feed(std::string(seq) + seq + "\r\n" + at + seq);
      fresh.feed(std::string("\r\n") + at + seq);
      for (uint32_t c = 0; c < 10; ++c) {
        const Cell& a = seen.cell(1, c);
        const Cell& b = fresh.cell(1, c);
        // Character, flags and zero-width characters are compared per cell; style is not.
        EXPECT_EQ(a.ch, b.ch) << seq << " at column " << c;
        EXPECT_EQ(a.flags, b.flags) << seq << " at column " << c;
        EXPECT_EQ(zw(a), zw(b)) << seq << " at column " << c;
      }
      // at + 1 skips the ESC byte so the message shows the rest of the move, e.g. [9G.
      EXPECT_EQ(seen.cursor().column, fresh.cursor().column) << seq << " after " << at + 1;
      EXPECT_EQ(seen.cursor().wrap_pending, fresh.cursor().wrap_pending) << seq << " after " << at + 1;
    }
  }
}

// 5000 marks on one base: the cell keeps exactly 32, the rest are dropped, and none of them moves
// the cursor or spills into the next cell.
TEST(TermPrint, ZeroWidthCharactersPerCellAreBounded) {
  Emu e;
  std::string marks;
  for (int i = 0; i < 5000; ++i) marks += "\u0301";
  e.feed("e" + marks + "x");
  EXPECT_EQ(zw(e.cell(0, 0)).size(), 32u);
  EXPECT_EQ(e.cell(0, 1).ch, U'x');
  EXPECT_EQ(e.cursor().column, 2u);
}

// Although its Unicode width is 1, the spacing mark joins the cell before it and the cursor stays
// at column 1.
TEST(TermPrint, SpacingMarkTakesNoCell) {
  Emu e;
  e.feed("\u0915\u093F");  // KA + vowel sign I (Mc, Unicode width 1)
  EXPECT_EQ(e.cell(0, 0).ch, 0x915u);
  EXPECT_EQ(zw(e.cell(0, 0)), std::vector<char32_t>{0x93F});
  EXPECT_EQ(e.cursor().column, 1u);
}

// CSI 11G is column 10; VS16 makes the heart wide, so the lead at 10 holds VS16, 11 is its tail
// and the cursor ends at 12.
TEST(TermPrint, Vs16WidensTheCluster) {
  Emu e;
  e.feed("\x1b[11G\u2764\uFE0F");
  EXPECT_TRUE(e.cell(0, 10).has(DOUBLE_WIDTH));
  EXPECT_EQ(zw(e.cell(0, 10)), std::vector<char32_t>{0xFE0F});
  EXPECT_TRUE(e.cell(0, 11).has(WIDE_TAIL));
  EXPECT_EQ(e.cursor().column, 12u);
}

// CSI 80G is column 79, the last of the default 80; with no room for a tail the heart stays one
// column, keeps VS16, and the cursor waits with a pending wrap.
TEST(TermPrint, Vs16AtLastColumnStaysNarrow) {
  Emu e;
  e.feed("\x1b[80G\u2764\uFE0F");
  EXPECT_FALSE(e.cell(0, 79).has(DOUBLE_WIDTH));
  EXPECT_EQ(zw(e.cell(0, 79)), std::vector<char32_t>{0xFE0F});
  EXPECT_TRUE(e.cursor().wrap_pending);
}

// The first code point is the cell's character and each following joiner and member is stored in
// order as zero-width characters; the cluster is one wide cell, so x lands at column 2.
TEST(TermPrint, ZwjFamilyIsOneWideCell) {
  Emu e;
  e.feed("\U0001F468\u200D\U0001F469\u200D\U0001F467x");
  EXPECT_EQ(e.cell(0, 0).ch, 0x1F468u);
  EXPECT_TRUE(e.cell(0, 0).has(DOUBLE_WIDTH));
  EXPECT_EQ(zw(e.cell(0, 0)), (std::vector<char32_t>{0x200D, 0x1F469, 0x200D, 0x1F467}));
  EXPECT_TRUE(e.cell(0, 1).has(WIDE_TAIL));
  EXPECT_EQ(e.cell(0, 2).ch, U'x');
  EXPECT_EQ(e.cursor().column, 3u);
}

// Indicators pair two by two: each pair's second code point is stored on the first, each pair is
// wide, so two flags fill columns 0 to 3.
TEST(TermPrint, RegionalIndicatorsPairIntoFlags) {
  Emu e;
  e.feed("\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7");  // DE FR
  EXPECT_EQ(e.cell(0, 0).ch, 0x1F1E9u);
  EXPECT_EQ(zw(e.cell(0, 0)), std::vector<char32_t>{0x1F1EA});
  EXPECT_TRUE(e.cell(0, 0).has(DOUBLE_WIDTH));
  EXPECT_EQ(e.cell(0, 2).ch, 0x1F1EBu);
  EXPECT_EQ(zw(e.cell(0, 2)), std::vector<char32_t>{0x1F1F7});
  EXPECT_EQ(e.cursor().column, 4u);
}

// The modifier is stored on the preceding cell, and the cursor at column 2 shows the pair as one
// wide cell.
TEST(TermPrint, SkinToneModifierJoins) {
  Emu e;
  e.feed("\U0001F44B\U0001F3FD");
  EXPECT_EQ(zw(e.cell(0, 0)), std::vector<char32_t>{0x1F3FD});
  EXPECT_EQ(e.cursor().column, 2u);
}

TEST(TermPrint, WideCharacterAtRightMargin) {
  Emu e(10, 3);
  e.feed("\x1b[10G\u4E2D");
  EXPECT_TRUE(e.cell(0, 9).has(WIDE_LEAD_PAD));
  EXPECT_TRUE(e.cell(0, 9).has(SOFT_WRAP));
  EXPECT_EQ(e.cell(1, 0).ch, 0x4E2Du);
  EXPECT_TRUE(e.cell(1, 0).has(DOUBLE_WIDTH));
  EXPECT_TRUE(e.cell(1, 1).has(WIDE_TAIL));
  EXPECT_EQ(e.cursor().line, 1);
  EXPECT_EQ(e.cursor().column, 2u);
}

TEST(TermPrint, WideCharacterAtRightMarginWithoutAutowrapIsDropped) {
  Emu e(10, 3);
  e.feed("\x1b[?7l\x1b[10G\u4E2D");
  EXPECT_EQ(e.cell(0, 9).ch, U' ');
  EXPECT_EQ(e.cell(0, 9).flags, 0);
  EXPECT_TRUE(e.cursor().wrap_pending);
  EXPECT_EQ(e.cursor().line, 0);
}

// A one-column screen can never hold a wide character, so it is dropped and x takes column 0.
TEST(TermPrint, WideCharacterOnOneColumnScreenIsDropped) {
  Emu e(1, 3);
  e.feed("\u4E2Dx");
  EXPECT_EQ(e.cell(0, 0).ch, U'x');
  EXPECT_EQ(e.cursor().column, 0u);
}

// The two wide characters start at columns 0-1 and 2-3. CSI 2G is column 1 and CSI 3G is column 2.
TEST(TermPrint, OverwritingHalvesOfWideCharacters) {
  Emu e(10, 1);
  e.feed("\u4E2D\u6587\x1b[2Gx\x1b[3Gy");
  // x over the right half of the first: left half blank; y over the left
  // half of the second: its spacer loses WIDE_TAIL.
  EXPECT_EQ(e.cell(0, 0).ch, U' ');
  // Writing x over the first character's tail leaves its lead as a plain blank, no longer wide.
  EXPECT_FALSE(e.cell(0, 0).has(DOUBLE_WIDTH));
  EXPECT_EQ(e.cell(0, 1).ch, U'x');
  EXPECT_EQ(e.cell(0, 2).ch, U'y');
  // Writing y over the second character's lead leaves its old tail at column 3 no longer marked
  // WIDE_TAIL.
  EXPECT_FALSE(e.cell(0, 3).has(WIDE_TAIL));
  // The line starts with a space for the blanked lead.
  EXPECT_EQ(e.line(0), " xy");
}

TEST(TermPrint, AutowrapOnAndOff) {
  Emu e(5, 2);
  e.feed("abcdefg");
  EXPECT_EQ(e.screen(), "abcde|fg");
  EXPECT_TRUE(e.cell(0, 4).has(SOFT_WRAP));
  Emu f(5, 2);
  f.feed("\x1b[?7labcdefg");
  EXPECT_EQ(f.screen(), "abcdg|");
  EXPECT_TRUE(f.cursor().wrap_pending);
}

TEST(TermPrint, PendingWrapThenCarriageReturn) {
  Emu e(5, 2);
  e.feed("abcde\rX");
  EXPECT_EQ(e.screen(), "Xbcde|");
}

// CSI 6G is column 5; in insert mode A pushes columns 5 to 9 right by one, the 9 falls off the
// end, and the cursor moves to 6.
TEST(TermPrint, InsertModeShiftsRight) {
  Emu e(10, 1);
  e.feed("0123456789\x1b[6G\x1b[4hA");
  EXPECT_EQ(e.line(0), "01234A5678");
  EXPECT_EQ(e.cursor().column, 6u);
  // With insert mode reset, Z at column 0 overwrites instead of shifting.
  e.feed("\x1b[4l\x1b[1GZ");
  EXPECT_EQ(e.line(0), "Z1234A5678");
}

// ESC ( 0 switches G0 to DEC special graphics and ESC ( B switches back, so the final q prints as
// itself. In the expected line _ becomes a space and A is unchanged.
TEST(TermPrint, DecSpecialGraphics) {
  Emu e(40, 1);
  e.feed("\x1b(0lqkxmj_`~A\x1b(Bq");
  EXPECT_EQ(e.line(0), "\u250C\u2500\u2510\u2502\u2514\u2518 \u25C6\u00B7Aq");
}

// Each pair is an inclusive code point range that printing treats as wide.
TEST(TermPrint, WidenRanges) {
  TermOptions o;
  o.widen_ranges.push_back({0x2190, 0x21FF});
  o.widen_ranges.push_back({0x00B0, 0x00BF});
  o.widen_ranges.push_back({0x2500, 0x2500});
  Emu e(20, 1, 100, o);
  e.feed("\u2192\u00B1x\u2500\u2502");
  EXPECT_TRUE(e.cell(0, 0).has(DOUBLE_WIDTH));
  // The assertions put x at column 3, so this second character takes a single column.
  EXPECT_EQ(e.cell(0, 2).ch, 0xB1u);  // outside the widening window: narrow
  EXPECT_EQ(e.cell(0, 3).ch, U'x');
  // A single-point range widens just that character, to columns 4-5; its neighbour at column 6
  // stays narrow.
  EXPECT_TRUE(e.cell(0, 4).has(DOUBLE_WIDTH));  // box drawing widened too
  EXPECT_EQ(e.cell(0, 6).ch, 0x2502u);
  EXPECT_FALSE(e.cell(0, 6).has(DOUBLE_WIDTH));
}

// Called directly, term_input ignores DEL and both C1 code points: the cursor stays at column 0.
TEST(TermPrint, ControlsAndC1AreIgnored) {
  Emu e;
  term_input(e.term, 0x7F);
  term_input(e.term, 0x85);
  term_input(e.term, 0x9F);
  EXPECT_EQ(e.cursor().column, 0u);
  // The literal is split so that a hex escape cannot absorb the next letter; "\x7fb" would be read
  // as one hex escape, not DEL followed by b. The DEL, the UTF-8 encoded C1 and the raw 0x85 byte
  // all print nothing.
  e.feed(
      "a\x7f"
      "b\xc2\x85"
      "c\x85"
      "d");
  EXPECT_EQ(e.line(0), "abcd");
}

// 0xFF cannot appear in UTF-8, so it prints one U+FFFD; the literal is split for the same
// hex-escape reason as above.
TEST(TermPrint, InvalidUtf8PrintsReplacement) {
  Emu e;
  e.feed(
      "a\xff"
      "b");
  EXPECT_EQ(e.line(0), "a\uFFFDb");
}

// The fast routes must give exactly what per-character printing gives.
std::string cells_dump(const Emu& e) {
  // Dumps only the screen lines, no history, row wrap or link, with each cell's character, flags,
  // style and zero-width characters, then the cursor and its pending wrap.
  std::string out;
  for (int32_t l = 0; l < e.term.lines(); ++l) {
    for (uint32_t c = 0; c < e.term.columns(); ++c) {
      const Cell& x = e.cell(l, c);
      out += std::to_string(x.ch) + "/" + std::to_string(x.flags) + "/" + std::to_string(x.style_id);
      for (char32_t z : zw(x)) out += "+" + std::to_string(z);
      out += ' ';
    }
    out += '\n';
  }
  out += std::to_string(e.cursor().line) + "," + std::to_string(e.cursor().column) +
         (e.cursor().wrap_pending ? "w" : "");
  return out;
}

// Sends code points straight to term_input, skipping the parser, so the text of a case must not
// contain escape sequences.
void per_char(Emu& e, std::u32string_view text) {
  for (char32_t c : text) term_input(e.term, c);
}

// A case's setup goes through the parser in both Emus; only its text is printed two different
// ways.
struct FastCase {
  const char* name;
  std::string setup;  // fed through the parser first
  std::u32string text;
};

// Lets googletest print a case by its name in failure messages instead of as raw bytes.
void PrintTo(const FastCase& c, std::ostream* os) { *os << c.name; }

class FastRoute : public ::testing::TestWithParam<FastCase> {};

// Each case runs with autowrap on and off: one Emu gets the text as UTF-8 through term_input_text,
// the other per code point, and the dumps must match.
TEST_P(FastRoute, EqualsPerCharacterPrinting) {
  const FastCase& c = GetParam();
  for (bool autowrap : {true, false}) {
    Emu a(12, 3), b(12, 3);
    // The autowrap-off prefix comes before the setup, so the setup's own printing already runs
    // without wrapping.
    std::string setup = (autowrap ? "" : "\x1b[?7l") + c.setup;
    a.feed(setup);
    b.feed(setup);
    std::string utf8;
    // The UTF-32 text is encoded to UTF-8 for term_input_text, while per_char gets the same code
    // points unchanged.
    for (char32_t ch : c.text) utf8_append(utf8, ch);
    term_input_text(a.term, utf8);
    per_char(b, c.text);
    EXPECT_EQ(cells_dump(a), cells_dump(b)) << "autowrap " << autowrap;
  }
}

// The setups place the run where it may interact with what is already there: after a mark, over
// wide characters and their tails, one column off, at a pending wrap, after a prepend, jamo or
// joiner, under insert mode or a link pen.
const FastCase kFastCases[] = {
    {"ascii_wraps", "", U"hello world, wrapping text across lines"},
    {"after_combining_mark", "e\u0301", U"hello"},
    {"over_wide_chars", "\u4E2D\u6587\u4E2D\r", U"abcdef"},
    {"over_wide_tail", "\u4E2D\u6587\u4E2D\x1b[2G", U"abc"},
    {"cjk_run", "", U"\u4E2D\u6587\u5B57\u7B26\u4E32\u6D4B\u8BD5\u6587\u672C"},
    {"cjk_odd_room", "a", U"\u4E2D\u6587\u5B57\u7B26\u4E32\u6D4B\u8BD5"},
    {"cjk_over_cjk_shifted", "\u4E2D\u6587\u5B57\x1b[2G", U"\u4E2D\u6587\u5B57"},
    {"kana_hangul", "", U"\u3042\u3044\uAC00\uAC01abc"},
    {"cjk_punctuation", "", U"\u4E2D\u3001\u6587\u3002\u3000\uFF08\uFF21\uFF09\uFFE5x"},
    {"punctuation_after_jamo", "\u1100", U"\u3001\uFF0C"},
    {"mark_after_punctuation", "", U"\u3002\u0301\u3001\u302A"},
    {"box_drawing", "", U"\u250C\u2500\u2510\u2580\u2584\u2588x\u2500\u0301\u2502\u259F\u25A0"},
    {"block_after_prepend", "\u0600", U"\u2580\u2580"},
    {"block_after_zwj", "\U0001F600\u200D", U"\u2580\u2584"},
    {"blocks_in_insert_mode", "abc\x1b[4h\x1b[1G", U"\u2580\u2584"},
    {"plane_two_noncharacter", "", U"\U0002FFFD\U0002FFFE\U0002FFFF\U00030000"},
    {"after_prepend", "\u0600", U"abc"},
    {"after_jamo", "\u1100", U"\uAC00\u4E2D"},
    {"pending_wrap", "\x1b[12Gx", U"yz"},
    {"mixed", "ab", U"\u4E2Dx\u6587y\u00E9\u0301\U0001F600z"},
    {"hyperlink_pen", "\x1b]8;;http://x\x07", U"link text \u4E2D\u6587"},
    // Each fast-wide range's first and last character beside its neighbours
    // outside, all but U+4DC0 and U+FF61 of width 2 as well.
    {"wide_run_range_edges", "",
     U"\u3003\u3004\u3096\u3097\u30A0\u30A1\u30FA\u30FB\u4DBF\u4DC0\u4E00\u9FFF"
     U"\uA000\uABFF\uAC00\uD7A3\uD7A4\uF8FF\uF900\uFAFF\uFF00\uFF01\uFF60\uFF61"
     U"\uFFE6\uFFE7\U0001FFFF\U00020000"},
    {"wide_run_cut_sequence", "", U"\u4E2D\u6587\u00E9\u4E2D\U00020000\U0003134F\U00031350"},
};

// The name generator uses each case's name as the test name, so names must stay unique and contain
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Term, FastRoute, ::testing::ValuesIn(kFastCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorn::celerix_vt::testing
