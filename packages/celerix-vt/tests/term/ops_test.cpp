// Term operations that need more than a screen comparison: the alternate
// screen, history on erase and scroll, repaint de-duplication, wide
// characters under delete and erase, line text, tab stops on resize.
#include <gtest/gtest.h>

#include "emu.hpp"

namespace vorn::celerix_vt::testing {
namespace {

using namespace cellflag;

TEST(TermOps, AltScreen1049RestoresPrimary) {
  Emu e(10, 3);
  e.feed("prim\r\nsecond\x1b[2;3H");
  e.feed("\x1b[?1049h");
  EXPECT_TRUE(e.term.has_mode(TermMode::ALT_SCREEN));
  EXPECT_EQ(e.screen(), "||");
  e.feed("ALT\x1b[?1049h");  // a second enter changes nothing
  EXPECT_EQ(e.screen(), "|  ALT|");
  e.feed("\x1b[?1049l");
  EXPECT_EQ(e.screen(), "prim|second|");
  EXPECT_EQ(e.cursor().line, 1);
  EXPECT_EQ(e.cursor().column, 2u);
  e.feed("\x1b[?1049l");  // already on the primary screen
  EXPECT_EQ(e.screen(), "prim|second|");
  // The alternate screen kept its content; 47 shows it without clearing.
  e.feed("\x1b[?47h");
  EXPECT_EQ(e.screen(), "|  ALT|");
  e.feed("\x1b[?47l\x1b[?1047h");
  EXPECT_EQ(e.screen(), "|  ALT|");
  e.feed("\x1b[?1047l\x1b[?47h");  // 1047 cleared it on the way out
  EXPECT_EQ(e.screen(), "||");
}

TEST(TermOps, AltScreenHasNoHistory) {
  Emu e(10, 2);
  e.feed("\x1b[?1049h1\r\n2\r\n3\r\n4");
  EXPECT_EQ(e.term.grid.history(), 0u);
  e.feed("\x1b[2J");
  EXPECT_EQ(e.term.grid.history(), 0u);
  e.feed("\x1b[?1049l");
  EXPECT_EQ(e.term.grid.history(), 0u);
}

TEST(TermOps, EraseDisplayMovesScreenIntoHistory) {
  Emu e(10, 24);
  e.feed("a\r\nb\r\nc\r\nd");
  e.feed("\x1b[2J");
  EXPECT_EQ(e.term.grid.history(), 4u);
  EXPECT_EQ(e.line(-4), "a");
  EXPECT_EQ(e.line(-1), "d");
  EXPECT_EQ(e.screen(), std::string(23, '|'));
  e.feed("\x1b[2J");  // nothing on screen: nothing added
  EXPECT_EQ(e.term.grid.history(), 4u);
  e.feed("x\x1b[3J");
  EXPECT_EQ(e.term.grid.history(), 0u);
  EXPECT_EQ(e.line(3), " x");
  EXPECT_EQ(e.cursor().column, 2u);
}

TEST(TermOps, LinesScrollIntoHistory) {
  Emu e(10, 3, 100);
  for (int i = 0; i < 10; ++i) e.feed("line" + std::to_string(i) + "\r\n");
  EXPECT_EQ(e.term.grid.history(), 8u);
  EXPECT_EQ(e.line(-8), "line0");
  EXPECT_EQ(e.screen(), "line8|line9|");
}

TEST(TermOps, ScrollRegionNotAtTopKeepsHistory) {
  Emu e(10, 4);
  e.feed("\x1b[2;4r\x1b[4;1H");
  for (int i = 0; i < 5; ++i) e.feed("x\n");
  EXPECT_EQ(e.term.grid.history(), 0u);
}

TEST(TermOps, DeleteCharsOnWideRightHalf) {
  Emu e(10, 1);
  e.feed("a\u4E2Db\x1b[3G\x1b[P");
  EXPECT_EQ(e.line(0), "ab");
  EXPECT_FALSE(e.cell(0, 1).has(DOUBLE_WIDTH));
}

TEST(TermOps, EraseCharsOnWideLeftHalf) {
  Emu e(10, 1);
  e.feed("a\u4E2Db\x1b[2G\x1b[X");
  EXPECT_EQ(e.line(0), "a  b");
  EXPECT_FALSE(e.cell(0, 2).has(WIDE_TAIL));
}

TEST(TermOps, EraseUsesBackgroundColor) {
  Emu e(10, 2);
  e.feed("abc\x1b[42m\x1b[2K");
  EXPECT_TRUE(e.style_at(0, 0).bg == Color::named(2));
  EXPECT_TRUE(e.style_at(0, 9).bg == Color::named(2));
  e.feed("\x1b[0m\x1b[2;1H\x1b[41m\x1b[L");  // a line reset takes the erase style
  EXPECT_TRUE(e.style_at(1, 0).bg == Color::named(1));
}

TEST(TermOps, LineTextWithTabsAndWide) {
  Emu e(20, 2);
  e.feed("\tX\r\n\u4E2Dz");
  EXPECT_EQ(term_line_to_string(e.term, 0, 19), "\tX\n");
  EXPECT_EQ(term_line_to_string(e.term, 1, 19), "\u4E2Dz\n");
  EXPECT_EQ(term_line_to_string(e.term, 1, 1), "\u4E2D");
  Emu w(3, 2);
  w.feed("abcd");
  EXPECT_EQ(term_line_to_string(w.term, 0, 2), "abc");  // wrapped: no line feed
  EXPECT_EQ(term_line_to_string(w.term, 1, 2), "d\n");
  Emu blank(5, 1);
  EXPECT_EQ(term_line_to_string(blank.term, 0, 4), "\n");
}

TEST(TermOps, AlignmentStoresEveryCell) {
  Emu e(80, 24);
  e.feed("\x1b[31m\x1b#8");
  for (int32_t l = 0; l < 24; ++l) {
    const Row& r = grid_line(e.term.grid, l);
    EXPECT_EQ(r.cells.size(), 80u);
    EXPECT_EQ(r.cells[79].ch, U'E');
    EXPECT_EQ(r.cells[79].style_id, 0);
  }
}

TEST(TermOps, TabStopsFollowResize) {
  Emu e(80, 2);
  e.feed("\x1b[3g");
  term_resize_tabs(e.term, 100);
  for (uint32_t c = 0; c < 80; ++c) EXPECT_FALSE(e.term.tabs[c]) << c;
  EXPECT_TRUE(e.term.tabs[80]);
  EXPECT_TRUE(e.term.tabs[88]);
  EXPECT_TRUE(e.term.tabs[96]);
  EXPECT_FALSE(e.term.tabs[99]);
  term_resize_tabs(e.term, 10);
  EXPECT_EQ(e.term.tabs.size(), 10u);
}

TEST(TermOps, RegionBeyondScreenIgnored) {
  Emu e(10, 4);
  e.feed("\x1b[2;2H\x1b[30;40r");
  EXPECT_EQ(e.term.scroll_region.top, 0);
  EXPECT_EQ(e.term.scroll_region.bottom, 4);
  EXPECT_EQ(e.cursor().line, 1);
  e.feed("\x1b[2;99r");
  EXPECT_EQ(e.term.scroll_region.top, 1);
  EXPECT_EQ(e.term.scroll_region.bottom, 4);
}

// Repaint de-duplication: a program that homes the cursor and repaints the
// screen makes the lines scrolled off the top arrive a second time.
class Repaint : public ::testing::Test {
 protected:
  static TermOptions dedup(bool on) {
    TermOptions o;
    o.repaint_dedup = on;
    return o;
  }
};

TEST_F(Repaint, OffKeepsEveryLine) {
  Emu e(10, 2, 100, dedup(false));
  e.feed("A\r\nB\r\nC\r\n");  // history A, B
  e.feed("\x1b[HA\r\nB\r\nC\r\n");
  EXPECT_EQ(e.term.grid.history(), 4u);
}

TEST_F(Repaint, DropsRepeatedLinesUntilOneDiffers) {
  Emu e(10, 2, 100, dedup(true));
  e.feed("A\r\nB\r\nX\r\n");  // history A, B, X? screen: X, ""
  ASSERT_EQ(e.term.grid.history(), 2u);
  e.feed("\x1b[H");  // captures B, A (nearest first)
  ASSERT_EQ(e.term.repaint_lines.size(), 2u);
  EXPECT_EQ(e.term.repaint_lines[0].text, "B");
  e.feed("B\r\nA\r\n");  // scrolled-off copies match: nothing added
  EXPECT_EQ(e.term.grid.history(), 2u);
  e.feed("C\r\nD\r\n");  // C differs: the capture is disarmed, C enters
  EXPECT_EQ(e.term.grid.history(), 3u);
  EXPECT_FALSE(e.term.repaint_armed);
  e.feed("E\r\n");
  EXPECT_EQ(e.term.grid.history(), 4u);
}

TEST_F(Repaint, BlankLinesDroppedOnlyAfterAMatch) {
  Emu e(10, 2, 100, dedup(true));
  e.feed("A\r\nB\r\n\r\n");  // history A, B
  ASSERT_EQ(e.term.grid.history(), 2u);
  e.feed("\x1b[H\r\n\r\n");  // blanks before any match enter the history
  EXPECT_EQ(e.term.grid.history(), 3u);
  e.feed("\x1b[H\x1b[2J");
  EXPECT_EQ(e.term.grid.history(), 3u);
}

TEST_F(Repaint, BlankLinesDroppedAfterAMatch) {
  Emu e(10, 2, 100, dedup(true));
  e.feed("B\r\nQ\r\n");  // history B; screen Q
  e.feed("\x1b[HB\r\n\r\n\r\n");
  EXPECT_EQ(e.term.grid.history(), 1u);
  EXPECT_TRUE(e.term.repaint_matched);
}

TEST_F(Repaint, EqualCapturedLinesMatchOneCopyEach) {
  Emu e(10, 2, 100, dedup(true));
  e.feed("A\r\nA\r\nX\r\n");  // history A, A
  ASSERT_EQ(e.term.grid.history(), 2u);
  e.feed("\x1b[HA\r\nA\r\nA\r\n");  // two lines scroll off: both match
  EXPECT_EQ(e.term.grid.history(), 2u);
  e.feed("A\r\n");  // a third copy finds no unmatched entry
  EXPECT_EQ(e.term.grid.history(), 3u);
  EXPECT_FALSE(e.term.repaint_armed);
}

TEST_F(Repaint, ScrollingByTwoNeverDeduplicates) {
  Emu e(10, 2, 100, dedup(true));
  e.feed("A\r\nB\r\nC\r\n");
  e.feed("\x1b[HB\r\nA\x1b[2S");
  EXPECT_EQ(e.term.grid.history(), 4u);
}

TEST_F(Repaint, ScrolledBackNeverDeduplicates) {
  Emu e(10, 2, 100, dedup(true));
  e.feed("A\r\nB\r\nC\r\n");
  e.feed("\x1b[HB\r\n");
  e.term.grid.view_offset = 1;
  e.feed("\n");
  EXPECT_EQ(e.term.grid.history(), 3u);
}

TEST(TermOps, InsertDeleteCharsClamp) {
  Emu e(5, 1);
  e.feed("abcde\x1b[3G\x1b[99@");
  EXPECT_EQ(e.line(0), "ab");
  e.feed("\r\x1b[0Kabcde\x1b[2G\x1b[99P");
  EXPECT_EQ(e.line(0), "a");
}

}  // namespace
}  // namespace vorn::celerix_vt::testing
