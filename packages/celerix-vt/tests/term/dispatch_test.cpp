// C0, CSI and ESC dispatch: bytes in, screen text, cursor and modes out.
#include <gtest/gtest.h>

#include "emu.hpp"

namespace vorn::celerix_vt::testing {
namespace {

// One table row: an Emu of cols × rows is fed `input`, and its rendered screen and 0-based cursor
// are compared with the expected values.
struct ScreenCase {
  const char* name;
  uint16_t cols, rows;
  std::string input;
  std::string screen;  // lines joined with '|', trailing blanks cut
  int32_t line;
  uint64_t column;
};

// gtest prints a failing parameter with this, so it shows the case name instead of the raw bytes.
void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class ScreenDispatch : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenDispatch, GivesScreenAndCursor) {
  const ScreenCase& c = GetParam();
  Emu e(c.cols, c.rows);
  e.feed(c.input);
  EXPECT_EQ(e.screen(), c.screen);
  EXPECT_EQ(e.cursor().line, c.line);
  EXPECT_EQ(e.cursor().column, c.column);
}

const ScreenCase kScreenCases[] = {
    {"home_plain", 10, 3, "ab\x1b[Hx", "xb||", 0, 1},
    {"home_zero_params", 10, 3, "ab\x1b[2;2H\x1b[0;0Hx", "xb||", 0, 1},
    {"cup_row_only", 10, 6, "\x1b[5Hx", "||||x|", 4, 1},
    {"cuu_zero_is_one", 10, 3, "\x1b[3;1H\x1b[0Ax", "|x|", 1, 1},
    {"cuu_clamps_top", 10, 3, "\x1b[3;1H\x1b[65535Ax", "x||", 0, 1},
    {"cud_and_e", 10, 4, "\x1b[Bx\x1b[ey", "|x| y|", 2, 2},
    {"cnl_cpl", 10, 4, "abc\x1b[2Ex\x1b[Fy", "abc|y|x|", 1, 1},
    {"cha_and_grave", 10, 2, "\x1b[5Gx\x1b[2`y", " y  x|", 0, 2},
    {"cuf_clamps", 80, 1, "\x1b[999C", "", 0, 79},
    {"cub_clamps", 10, 1, "abc\x1b[9Dx", "xbc", 0, 1},
    {"vpa", 10, 4, "ab\x1b[3dx", "ab||  x|", 2, 3},
    {"backspace", 10, 1, "abc\b\bx\b\b\b\bz", "zxc", 0, 1},
    {"cr_lf", 10, 3, "ab\r\ncd", "ab|cd|", 1, 2},
    {"lf_keeps_column", 10, 3, "ab\ncd", "ab|  cd|", 1, 4},
    {"vt_ff_are_lf", 10, 3,
     "a\x0b\x0c"
     "b",
     "a|| b", 2, 2},
    {"lf_scrolls_at_bottom", 10, 2, "a\r\nb\r\nc", "b|c", 1, 1},
    {"lf_below_region_no_scroll", 10, 4, "\x1b[1;2r\x1b[4;1Hx\ny", "|||xy", 3, 2},
    {"ht_stops", 20, 1, "\tx\ty", "\tx\ty", 0, 17},
    {"ht_last_column", 10, 1, "\x1b[10G\tx", "         x", 0, 9},
    {"ht_wrap_pending_wraps", 4, 2, "abcd\tx", "abcd|x", 1, 1},
    {"cht_cbt", 30, 1, "\x1b[2Ix\x1b[2Zy", "        y       x", 0, 9},
    {"cbt_no_stop_stays", 20, 1, "\x1b[3g\x1b[4G\x1b[Zx", "   x", 0, 4},
    {"hts_sets_stop", 20, 1, "\x1b[3g\x1b[5G\x1bH\r\tx", "\tx", 0, 5},
    {"tbc_cursor_column", 30, 1, "\x1b[9G\x1b[0g\r\tx", "\tx", 0, 17},
    {"ich", 10, 1, "abcdef\x1b[3G\x1b[2@", "ab  cdef", 0, 2},
    {"dch", 10, 1, "abcdef\x1b[2G\x1b[2P", "adef", 0, 1},
    {"ech", 10, 1, "abcdef\x1b[2G\x1b[3X", "a   ef", 0, 1},
    {"el_right", 10, 1, "abcdef\x1b[3G\x1b[K", "ab", 0, 2},
    {"el_left", 10, 1, "abcdef\x1b[3G\x1b[1K", "   def", 0, 2},
    {"el_all", 10, 1, "abcdef\x1b[2K", "", 0, 6},
    {"el_right_pending_wrap_nothing", 4, 1, "abcd\x1b[K", "abcd", 0, 3},
    {"el_left_pending_wrap_all", 4, 1, "abcd\x1b[1K", "", 0, 3},
    {"ed_below", 10, 3, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[J", "aaa|b|", 1, 1},
    {"ed_above", 10, 3, "aaa\r\nbbb\r\nccc\x1b[2;2H\x1b[1J", "|  b|ccc", 1, 1},
    {"ed_all", 10, 3, "aaa\r\nbbb\x1b[2J", "||", 1, 3},
    {"ed_four_nothing", 10, 2, "aaa\x1b[4J", "aaa|", 0, 3},
    {"el_three_nothing", 10, 1, "aaa\x1b[3K", "aaa", 0, 3},
    {"il", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[L", "a||b|c", 1, 0},
    {"dl", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;1H\x1b[2M", "a|d||", 1, 0},
    {"il_outside_region_nothing", 10, 4, "a\r\nb\r\nc\r\nd\x1b[1;2r\x1b[4;1H\x1b[L", "a|b|c|d", 3, 0},
    {"il_in_region", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[2;1H\x1b[L", "a||b|d", 1, 0},
    {"dl_in_region", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[2;1H\x1b[M", "a|c||d", 1, 0},
    {"su_sd_region", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[S", "a|c||d", 0, 0},
    {"sd_region", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[T", "a||b|d", 0, 0},
    {"lf_scrolls_region", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[3;1H\nx", "a|c|x|d", 2, 1},
    {"ri_scrolls_region", 10, 4, "a\r\nb\r\nc\r\nd\x1b[2;3r\x1b[2;1H\x1bMx", "a|x|b|d", 1, 1},
    {"ri_moves_up", 10, 3, "\x1b[3;1H\x1bMx", "|x|", 1, 1},
    {"ind_nel", 10, 3,
     "ab\x1b"
     "Dc\x1b"
     "Ed",
     "ab|  c|d", 2, 1},
    {"decstbm_equal_ignored", 10, 4, "\x1b[3;3Hx\x1b[5;5r\x1b[Ay", "|   y|  x|", 1, 4},
    {"decstbm_homes", 10, 4, "\x1b[3;3H\x1b[3rx", "x|||", 0, 1},
    {"origin_cup", 10, 10, "\x1b[5;9r\x1b[?6h\x1b[10;5Hx", "||||||||    x|", 8, 5},
    {"origin_relative_up_stops_at_top", 10, 10, "\x1b[5;9r\x1b[?6h\x1b[3;1H\x1b[9Ax", "||||x|||||", 4, 1},
    {"origin_relative_down_stops_at_bottom", 10, 10, "\x1b[5;9r\x1b[?6h\x1b[9Bx", "||||||||x|", 8, 1},
    {"origin_cha_keeps_line", 10, 10, "\x1b[5;9r\x1b[?6h\x1b[2;1H\x1b[3Gx", "|||||  x||||", 5, 3},
    {"origin_cnl", 10, 10, "\x1b[5;9r\x1b[?6h\x1b[2E\x1b[Fx", "|||||x||||", 5, 1},
    {"origin_vpa_counts_from_top", 10, 10, "\x1b[5;9r\x1b[?6h\x1b[2dx", "|||||x||||", 5, 1},
    {"decaln", 3, 2, "\x1b#8", "EEE|EEE", 0, 0},
    {"decsc_decrc", 10, 3,
     "\x1b[2;3H\x1b"
     "7\x1b[H\x1b"
     "8x",
     "|  x|", 1, 3},
    {"scorc_scosc", 10, 3, "\x1b[2;3H\x1b[s\x1b[H\x1b[ux", "|  x|", 1, 3},
    {"rep", 10, 1, "a\x1b[3b\x1b[0b", "aaaaa", 0, 5},
    {"rep_without_char_nothing", 10, 1, "\x1b[3b", "", 0, 0},
    {"csi_c0_inside", 10, 3, "\x1b[1\n0Hx", "||x", 2, 1},
    {"unknown_final_ignored", 10, 1, "a\x1b[5Wb\x1b[?5Wc", "abc", 0, 3},
    {"ris_clears", 10, 3,
     "abc\r\ndef\x1b"
     "c",
     "||", 0, 0},
    {"mode3_clears_and_homes", 10, 3, "abc\r\ndef\x1b[?3h", "||", 0, 0},
};

// Each case name becomes the test name, so names must stay unique and usable as gtest identifiers.
INSTANTIATE_TEST_SUITE_P(Term, ScreenDispatch, ::testing::ValuesIn(kScreenCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TermDispatch, NewTermDefaults) {
  // A zero size is raised to one column and one line.
  Emu e(0, 0);
  EXPECT_EQ(e.term.columns(), 1u);
  EXPECT_EQ(e.term.lines(), 1);
  Emu f(80, 24);
  // This is the mode word at creation, which a full reset later restores.
  EXPECT_EQ(f.term.mode, 0x00028081u);
  // Tab stops sit on every eighth column, starting at column 0.
  for (uint32_t c = 0; c < 80; ++c) EXPECT_EQ(f.term.tabs[c], c % 8 == 0) << c;
  EXPECT_EQ(f.term.scroll_region.top, 0);
  // The scroll region spans the whole screen, with its bottom one past the last line.
  EXPECT_EQ(f.term.scroll_region.bottom, 24);
}

// Each case feeds bytes into a default Emu and checks only the listed mode bits; all other bits
// may be anything.
struct ModeCase {
  const char* name;
  std::string input;
  uint32_t set;    // bits that must be on
  uint32_t clear;  // bits that must be off
};

// This prints the case name when a parameterised mode test fails.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModeDispatch : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeDispatch, SetsBits) {
  Emu e;
  e.feed(GetParam().input);
  EXPECT_EQ(e.term.mode & GetParam().set, GetParam().set);
  EXPECT_EQ(e.term.mode & GetParam().clear, 0u);
}

using M = TermMode;
// Later requests replace earlier ones among the mouse tracking modes (1000/1002/1003) and among
// the mouse encodings (1005/1006). A list of parameters sets each mode in turn. RIS keeps
// MODE_9001, turns autowrap back on and clears application cursor keys.
const ModeCase kModeCases[] = {
    {"decckm", "\x1b[?1h", M::APP_CURSOR_KEYS, 0},
    {"decckm_off", "\x1b[?1h\x1b[?1l", 0, M::APP_CURSOR_KEYS},
    {"dectcem_off", "\x1b[?25l", 0, M::CURSOR_VISIBLE},
    {"decawm_off", "\x1b[?7l", 0, M::AUTOWRAP},
    {"mouse_exclusive", "\x1b[?1000h\x1b[?1003h", M::MOUSE_MOTION, M::MOUSE_CLICK | M::MOUSE_DRAG},
    {"mouse_drag", "\x1b[?1003h\x1b[?1002h", M::MOUSE_DRAG, M::MOUSE_CLICK | M::MOUSE_MOTION},
    {"mouse_sgr_utf8", "\x1b[?1005h\x1b[?1006h", M::MOUSE_SGR, M::MOUSE_UTF8},
    {"mouse_utf8_sgr", "\x1b[?1006h\x1b[?1005h", M::MOUSE_UTF8, M::MOUSE_SGR},
    {"list_of_modes", "\x1b[?2004;1004;2031;67;5h",
     M::BRACKETED_PASTE | M::FOCUS_EVENTS | M::MODE_2031 | M::BACKARROW_KEY | M::REVERSE_VIDEO, 0},
    {"ansi_modes", "\x1b[4;8;20h", M::INSERT_MODE | M::MODE_8 | M::NEWLINE_MODE, 0},
    {"ansi_modes_off", "\x1b[4;8;20h\x1b[4;20l", M::MODE_8, M::INSERT_MODE | M::NEWLINE_MODE},
    {"keypad", "\x1b=", M::APP_KEYPAD, 0},
    {"keypad_off", "\x1b=\x1b>", 0, M::APP_KEYPAD},
    {"alt_scroll_off", "\x1b[?1007l\x1b[?1042l", 0, M::ALT_SCROLL | M::BELL_URGENCY},
    {"ris_keeps_9001",
     "\x1b[?9001h\x1b[?1h\x1b[?7l\x1b"
     "c",
     M::MODE_9001 | M::AUTOWRAP, M::APP_CURSOR_KEYS},
    {"sync_and_visible", "\x1b[?25l\x1b[?2026;25h", M::CURSOR_VISIBLE, 0},
};

// Names each mode case after its `name` field.
INSTANTIATE_TEST_SUITE_P(Term, ModeDispatch, ::testing::ValuesIn(kModeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TermDispatch, FullResetRestoresCreationMode) {
  Emu e;
  // This sets several modes and then sends RIS. Only MODE_9001 outlasts the reset on top of the
  // creation value.
  e.feed(
      "\x1b[?9001h\x1b[?1000h\x1b[4h\x1b[?6h\x1b=\x1b"
      "c");
  EXPECT_EQ(e.term.mode, 0x00028081u | M::MODE_9001);
  // This sets a title, pushes it, sets a cursor shape, shifts to G1, loads DEC graphics into G0,
  // clears all tabs and sets a region. The RIS at the end has to undo every one of these.
  e.feed(
      "\x1b]2;t\x07\x1b[22t\x1b[5 q\x0e\x1b(0\x1b[3g\x1b[2;3r\x1b"
      "c");
  EXPECT_FALSE(e.term.title);
  EXPECT_TRUE(e.term.title_stack.empty());
  EXPECT_FALSE(e.term.cursor_style);
  EXPECT_EQ(e.term.active_charset, 0);
  EXPECT_EQ(e.cursor().charset_state[0], 0);
  EXPECT_TRUE(e.term.tabs[8]);
  EXPECT_EQ(e.term.scroll_region.top, 0);
  EXPECT_EQ(e.term.scroll_region.bottom, 24);
}

// CSI Ps SP q with an even Ps chooses a steady shape and with an odd Ps a blinking one. Ps 0
// removes the style entirely. Private mode 12 toggles blinking, and when no style is set it
// creates a blinking block.
TEST(TermDispatch, CursorStyle) {
  Emu e;
  e.feed("\x1b[6 q");
  ASSERT_TRUE(e.term.cursor_style);
  EXPECT_EQ(e.term.cursor_style->shape, CursorShape::Beam);
  EXPECT_FALSE(e.term.cursor_style->blinking);
  e.feed("\x1b[3 q");
  EXPECT_EQ(e.term.cursor_style->shape, CursorShape::Underline);
  EXPECT_TRUE(e.term.cursor_style->blinking);
  e.feed("\x1b[7 q");  // out of range: unchanged
  EXPECT_EQ(e.term.cursor_style->shape, CursorShape::Underline);
  e.feed("\x1b[?12l");
  EXPECT_FALSE(e.term.cursor_style->blinking);
  e.feed("\x1b[0 q");
  EXPECT_FALSE(e.term.cursor_style);
  e.feed("\x1b[?12h");
  ASSERT_TRUE(e.term.cursor_style);
  EXPECT_EQ(e.term.cursor_style->shape, CursorShape::Block);
  EXPECT_TRUE(e.term.cursor_style->blinking);
}

// ESC ( 0 loads DEC graphics into G0, mapping 'q' and 'x' to box lines, and ESC ( B restores
// ASCII. ESC ) 0 loads G1, SO selects it and SI returns to G0.
TEST(TermDispatch, CharsetSelection) {
  Emu e(20, 1);
  e.feed("\x1b(0qx\x1b(Bq\x1b)0\x0eq\x0fq");
  EXPECT_EQ(e.line(0), "\u2500\u2502q\u2500q");
  // G0 is graphics again, but 'A' has no mapping there. ESC - with any final is ignored.
  e.feed("\x1b(0A\x1b-0");  // A unchanged; other intermediates do nothing
  EXPECT_EQ(e.line(0), "\u2500\u2502q\u2500qA");
}

// The query, push, set and pop forms of CSI … u all produce no reply and no keyboard state.
TEST(TermDispatch, KeyboardProtocolRequestsAreInert) {
  Emu e;
  e.feed("\x1b[?u\x1b[>1u\x1b[=1u\x1b[<u");
  EXPECT_EQ(e.replies(), "");
  EXPECT_EQ(e.term.mode & M::KEYBOARD_FLAGS, 0u);
  EXPECT_TRUE(e.term.keyboard_flags.stack.empty());
}

// OSC 2 sets the title, CSI 22 t pushes it and CSI 23 t pops it. After pushing "one" and "two",
// the pops give "two" and then "one", and a pop on the empty stack keeps the title.
TEST(TermDispatch, TitleStack) {
  Emu e;
  e.feed("\x1b]2;one\x07\x1b[22t\x1b]2;two\x07\x1b[22t\x1b]2;three\x07");
  e.feed("\x1b[23t");
  EXPECT_EQ(e.term.title, "two");
  e.feed("\x1b[23t");
  EXPECT_EQ(e.term.title, "one");
  e.feed("\x1b[23t");  // empty stack: nothing
  EXPECT_EQ(e.term.title, "one");
  Emu f;
  // Nothing has been set here, so an absent title is pushed. The later pop brings back that
  // absence over "x".
  f.feed("\x1b[22t");  // an absent title is pushed and popped as absent
  f.feed("\x1b]2;x\x07\x1b[23t");
  EXPECT_FALSE(f.term.title);
}

TEST(TermDispatch, TitleStackKeepsNewest4096) {
  Emu e;
  // 4097 pushes overflow the stack by one, so "t0" is dropped from the front.
  for (int i = 0; i < 4097; ++i) {
    e.feed("\x1b]2;t" + std::to_string(i) + "\x07\x1b[22t");
  }
  EXPECT_EQ(e.term.title_stack.size(), 4096u);
  EXPECT_EQ(*e.term.title_stack.front(), "t1");
  EXPECT_EQ(*e.term.title_stack.back(), "t4096");
}

TEST(TermDispatch, PushedTitlesShareTheirText) {
  Emu e;
  e.feed("\x1b]2;" + std::string(100000, 'x') + "\x07");
  // Every push of the unchanged title shares one buffer, shown by the first and last entries
  // pointing to the same text.
  for (int i = 0; i < 4096; ++i) e.feed("\x1b[22t");
  EXPECT_EQ(e.term.title_stack.front().get(), e.term.title_stack.back().get());
  // The stack is full, so pushing "other" drops the oldest entry. The first pop returns "other"
  // and the second returns the long title.
  e.feed("\x1b]2;other\x07\x1b[22t\x1b[23t\x1b[23t");
  EXPECT_EQ(e.term.title->size(), 100000u);
}

}  // namespace
}  // namespace vorn::celerix_vt::testing
