// Grid resize: line changes, column growth and shrink with and without
// reflow, the fill cell of coloured rows, and the parallel reflow path.
#include <gtest/gtest.h>

#include <random>

#include "grid_testing.hpp"
#include "vorn/celerix_vt/grid/resize.hpp"

namespace vorn::celerix_vt {
namespace {

using testing::line_text;
using testing::Printer;
using testing::write_text;

// Builds n characters by adding i mod 26 to first. For example, letters(3, U'a' + 23) gives "xyz",
// and letters(30) repeats the alphabet from 'a'.
std::u32string letters(size_t n, char32_t first = U'a') {
  std::u32string s;
  for (size_t i = 0; i < n; ++i) s.push_back(char32_t(first + i % 26));
  return s;
}

// Resizes the grid and fails the current test if grid_resize reports an error. An ASSERT inside a
// void helper only returns from the helper, so the calling test goes on running after a failure.
void resize(Grid& g, bool reflow, uint64_t lines, uint64_t columns) {
  ASSERT_TRUE(grid_resize(g, reflow, lines, columns).ok());
}

// When lines are removed, blank rows below the cursor are cut first. Only when the cursor would
// fall off the bottom are top rows moved into history, and the cursor moves up by the same count.
TEST(ResizeLines, ShrinkCutsBlankBottomLinesOrPushesTheTopIntoHistory) {
  {
    Grid g = grid_new(24, 20, 100);
    for (int i = 0; i < 5; ++i) write_text(g, i, letters(3, U'a' + i));
    g.cursor.line = 5;
    resize(g, true, 20, 20);
    EXPECT_EQ(g.history(), 0u);
    EXPECT_EQ(g.cursor.line, 5);
    EXPECT_EQ(line_text(g, 4), letters(3, U'e'));
  }
  {
    // Every row holds text and the cursor is on the last line, so 24 minus 20 gives 4 top rows in
    // history, and the cursor goes from 23 to 19.
    Grid g = grid_new(24, 20, 100);
    for (int i = 0; i < 24; ++i) write_text(g, i, letters(3, U'a' + i));
    g.cursor.line = 23;
    resize(g, true, 20, 20);
    EXPECT_EQ(g.history(), 4u);
    EXPECT_EQ(g.cursor.line, 19);
    EXPECT_EQ(line_text(g, -4), letters(3, U'a'));
    EXPECT_EQ(line_text(g, 19), letters(3, U'a' + 23));
  }
  {
    // Text below the cursor keeps its place on screen; the cursor goes up,
    // not above line 0.
    Grid g = grid_new(24, 20, 100);
    write_text(g, 20, U"low");
    g.cursor.line = 3;
    g.cursor_saved.line = 15;
    resize(g, true, 10, 20);
    EXPECT_EQ(g.history(), 11u);
    EXPECT_EQ(g.cursor.line, 0);
    EXPECT_EQ(line_text(g, 9), U"low");
    EXPECT_EQ(g.cursor_saved.line, 9);  // only clamped
  }
}

TEST(ResizeLines, GrowTakesLinesBackFromTheHistory) {
  {
    Grid g = grid_new(10, 20, 100);
    // Each pass writes at the top and scrolls the whole screen up, so the history holds the rows
    // written for n = 0 to 14 in that order, oldest first.
    for (int n = 0; n < 15; ++n) {
      write_text(g, 0, letters(4, U'a' + n));
      grid_scroll_up(g, 0, 10, 1);
    }
    g.cursor.line = 4;
    g.view_offset = 5;
    resize(g, true, 13, 20);
    EXPECT_EQ(g.cursor.line, 7);
    EXPECT_EQ(g.history(), 12u);
    EXPECT_EQ(line_text(g, 0), letters(4, U'a' + 12));
    EXPECT_EQ(line_text(g, 2), letters(4, U'a' + 14));
    EXPECT_EQ(g.view_offset, 2u);
  }
  {
    // With no history to draw from, the added lines are blank rows at the bottom, and the cursor
    // keeps its line.
    Grid g = grid_new(10, 20, 100);
    write_text(g, 0, U"top");
    g.cursor.line = 2;
    resize(g, true, 14, 20);
    EXPECT_EQ(g.cursor.line, 2);
    EXPECT_EQ(g.history(), 0u);
    EXPECT_EQ(line_text(g, 0), U"top");
    EXPECT_EQ(line_text(g, 13), U"");
  }
}

// Resizing to the current size must leave both the text and the cursor column unchanged.
TEST(ResizeLines, SameSizeChangesNothing) {
  Grid g = grid_new(5, 10, 100);
  write_text(g, 1, U"x");
  g.cursor.column = 4;
  resize(g, true, 5, 10);
  EXPECT_EQ(line_text(g, 1), U"x");
  EXPECT_EQ(g.cursor.column, 4u);
}

// Without reflow, the row is simply truncated to 20 cells and gets no soft wrap. The cursor at
// column 35 is clamped to the last column, 19.
TEST(ShrinkColumns, WithoutReflowCellsAreCut) {
  Grid g = grid_new(3, 40, 100);
  write_text(g, 0, letters(30));
  g.cursor.column = 35;
  resize(g, false, 3, 20);
  EXPECT_EQ(line_text(g, 0), letters(20));
  EXPECT_FALSE(grid_line(g, 0).wraps());
  EXPECT_EQ(g.cursor.column, 19u);
  EXPECT_EQ(g.history(), 0u);
}

// With reflow, 30 letters need 20 plus 10 cells. The extra row is taken at the top, because the
// cursor is on the bottom line.
TEST(ShrinkColumns, LongLinesWrap) {
  Grid g = grid_new(4, 40, 100);
  write_text(g, 0, letters(30));
  g.cursor.line = 3;
  resize(g, true, 4, 20);
  // The second row pushed the screen up by one line.
  EXPECT_EQ(g.history(), 1u);
  const Row& first = grid_line(g, -1);
  const Row& second = grid_line(g, 0);
  EXPECT_TRUE(first.wraps());
  EXPECT_EQ(line_text(g, 0), letters(30).substr(20));
  EXPECT_EQ(second.cells.size(), 20u);
  EXPECT_EQ(second.written_len, 10u);
  EXPECT_FALSE(second.wraps());
}

// 55 letters printed at width 40 occupy a full row plus a 15-cell continuation. Reflow must pack
// the cells afresh: 30+25 at width 30, and 20+20+15 at width 20. The cursor is moved to an empty
// line so that it does not drag the text.
TEST(ShrinkColumns, CarriedCellsJoinTheContinuationRow) {
  for (auto [width, want] : std::vector<std::pair<uint64_t, std::vector<size_t>>>{{30, {30, 25}}, {20, {20, 20, 15}}}) {
    Grid g = grid_new(6, 40, 100);
    Printer p{g};
    p.print(letters(55));
    g.cursor.line = 5;
    g.cursor.column = 0;
    g.cursor.wrap_pending = false;
    resize(g, true, 6, width);
    int32_t top = -int32_t(g.history());
    std::vector<size_t> got;
    for (int32_t l = top; l < 6; ++l) {
      size_t n = line_text(g, l).size();
      if (n) got.push_back(n);
    }
    EXPECT_EQ(got, want) << width;
  }
}

TEST(ShrinkColumns, TrailingBlanksAndBackgroundBars) {
  {
    // Trailing default blanks beyond the new width are dropped instead of wrapping, so the row
    // stays single and unwrapped.
    Grid g = grid_new(3, 40, 100);
    write_text(g, 0, letters(10) + std::u32string(30, U' '));
    g.cursor.line = 2;
    resize(g, true, 3, 20);
    EXPECT_EQ(g.history(), 0u);
    EXPECT_FALSE(grid_line(g, 0).wraps());
  }
  {
    // Ten letters and a blue bar: the cut blue blanks are dropped, and a later
    // widening extends the bar again.
    Grid g = grid_new(3, 40, 100);
    // The loop below turns the first ten cells back into style-0 letters, which leaves cells 10 to
    // 39 as style-5 blanks.
    write_text(g, 0, letters(10));
    write_text(g, 0, std::u32string(10, U'.') + std::u32string(30, U' '), 5);
    for (size_t i = 0; i < 10; ++i) {
      Cell& c = row_cell_mut(grid_line_mut(g, 0), i);
      c.ch = U'a' + i;
      c.style_id = 0;
    }
    g.cursor.line = 2;
    resize(g, true, 3, 20);
    EXPECT_EQ(g.history(), 0u);
    EXPECT_FALSE(grid_line(g, 0).wraps());
    // Widening to 50 shows the bar again at column 45, while the letters keep style 0.
    resize(g, true, 3, 50);
    EXPECT_EQ(grid_line(g, 0).at(45).style_id, 5);
    EXPECT_EQ(grid_line(g, 0).at(5).style_id, 0);
  }
}

// The wide character occupies columns 4 and 5. At width 5 it cannot start in column 4, so that
// column becomes a leading spacer and the character opens the next row.
TEST(ShrinkColumns, WideCharacterAtTheMargin) {
  Grid g = grid_new(3, 10, 100);
  Printer p{g};
  p.print(U"abcd");
  p.print(U"\u4E00");  // columns 4 and 5
  p.print(U"ef");
  g.cursor.line = 2;
  g.cursor.column = 0;
  g.cursor.wrap_pending = false;
  resize(g, true, 3, 5);
  const Row& first = grid_line(g, -1);
  EXPECT_TRUE(first.at(4).has(cellflag::WIDE_LEAD_PAD));
  EXPECT_TRUE(first.wraps());
  const Row& second = grid_line(g, 0);
  EXPECT_EQ(second.at(0).ch, U'\u4E00');
  EXPECT_TRUE(second.at(0).has(cellflag::DOUBLE_WIDTH));
  EXPECT_TRUE(second.at(1).has(cellflag::WIDE_TAIL));
  EXPECT_EQ(second.at(2).ch, U'e');
}

// The cursor follows the cell it stood on. Column 25 of a 30-cell line becomes column 5 of the
// continuation row.
TEST(ShrinkColumns, CursorBeyondTheNewWidth) {
  {
    Grid g = grid_new(4, 40, 100);
    write_text(g, 3, letters(30));
    g.cursor.line = 3;
    g.cursor.column = 25;
    resize(g, true, 4, 20);
    EXPECT_EQ(g.cursor.line, 3);
    EXPECT_EQ(g.cursor.column, 5u);
    EXPECT_EQ(line_text(g, 3), letters(30).substr(20));
  }
  {
    Grid g = grid_new(4, 40, 100);
    write_text(g, 3, letters(30));
    g.cursor.line = 3;
    g.cursor.column = 5;
    resize(g, true, 4, 20);
    EXPECT_EQ(g.cursor.line, 2);
    EXPECT_EQ(g.cursor.column, 5u);
  }
  {
    // Blank space before the cursor wraps like text.
    Grid g = grid_new(4, 80, 100);
    // On an empty screen, 60 blank columns before the cursor form three full rows of 20. The
    // cursor ends on the last cell of the third row with a wrap pending, and 2 rows are pushed
    // into history.
    g.cursor.line = 3;
    g.cursor.column = 60;
    resize(g, true, 4, 20);
    EXPECT_EQ(g.cursor.column, 19u);
    EXPECT_TRUE(g.cursor.wrap_pending);
    EXPECT_EQ(g.cursor.line, 3);
    EXPECT_EQ(g.history(), 2u);
  }
  {
    // With a fill cell (a coloured row) nothing is wrapped; the cursor is
    // clamped without the pending wrap.
    Grid g = grid_new(4, 80, 100);
    grid_line_mut(g, 3).template_cell.style_id = 6;
    g.cursor.line = 3;
    g.cursor.column = 60;
    resize(g, true, 4, 20);
    EXPECT_EQ(g.cursor.column, 19u);
    EXPECT_FALSE(g.cursor.wrap_pending);
    EXPECT_EQ(g.history(), 0u);
  }
}

// The wrapped line adds one row. The screen still has blank rows at the bottom, so everything
// below moves down a line instead of pushing into history: the cursor goes from 5 to 6 and "below"
// from 30 to 31. The saved cursor only has its column clamped, from 30 to 19.
TEST(ShrinkColumns, TextBelowTheCursorGrowsDownward) {
  Grid g = grid_new(40, 40, 100);
  write_text(g, 2, letters(35));
  write_text(g, 30, U"below");
  g.cursor.line = 5;
  g.cursor_saved.line = 7;
  g.cursor_saved.column = 30;
  resize(g, true, 40, 20);
  EXPECT_EQ(g.history(), 0u);
  EXPECT_EQ(g.cursor.line, 6);
  EXPECT_EQ(line_text(g, 31), U"below");
  EXPECT_EQ(g.cursor_saved.line, 7);
  EXPECT_EQ(g.cursor_saved.column, 19u);
}

// The wrapped line above adds a row. The prompt keeps the cursor's line, so the top row goes into
// history instead. line_text drops the prompt's trailing blank.
TEST(ShrinkColumns, PromptWithNothingBelowStaysOnItsLine) {
  Grid g = grid_new(10, 40, 100);
  write_text(g, 1, letters(35));
  write_text(g, 5, U"$ ");
  g.cursor.line = 5;
  g.cursor.column = 2;
  resize(g, true, 10, 20);
  EXPECT_EQ(g.cursor.line, 5);
  EXPECT_EQ(line_text(g, 5), U"$");
  EXPECT_EQ(g.history(), 1u);
}

// Four 40-letter lines at width 10 become 16 rows. Only the 4 screen rows plus the history limit
// of 3 are kept, which makes storage length 7.
TEST(ShrinkColumns, HistoryLimitCutsTheOldestRows) {
  Grid g = grid_new(4, 40, 3);
  for (int i = 0; i < 4; ++i) write_text(g, i, letters(40));
  g.cursor.line = 3;
  resize(g, true, 4, 10);
  EXPECT_EQ(g.history(), 3u);
  EXPECT_EQ(g.storage.len, 7u);
}

// At one column, each character takes a row of its own. Collecting the first cell of each row,
// while skipping tails and blanks, must give back the text in order.
TEST(ShrinkColumns, OneColumn) {
  Grid g = grid_new(3, 10, 100);
  Printer p{g};
  p.print(U"abcd\u4E00e");
  g.cursor.line = 2;
  g.cursor.column = 0;
  g.cursor.wrap_pending = false;
  resize(g, true, 3, 1);
  std::u32string got;
  for (int32_t l = -int32_t(g.history()); l < 3; ++l) {
    const Row& r = grid_line(g, l);
    if (!r.at(0).has(cellflag::WIDE_TAIL) && r.at(0).ch != U' ') got.push_back(r.at(0).ch);
    if (line_text(g, l).size() && l < -1) {
      EXPECT_TRUE(r.wraps()) << l;
    }
  }
  EXPECT_EQ(got, U"abcd\u4E00e");
}

// Growing from 20 to 40 joins the 20-cell and 10-cell rows back into one unwrapped line. The
// cursor, which was below the text, moves up by the row that was freed.
TEST(GrowColumns, JoinsWrappedLines) {
  {
    Grid g = grid_new(4, 20, 100);
    Printer p{g};
    p.print(letters(30));
    p.newline();
    resize(g, true, 4, 40);
    EXPECT_EQ(line_text(g, 0), letters(30));
    EXPECT_FALSE(grid_line(g, 0).wraps());
    EXPECT_EQ(line_text(g, 1), U"");
    EXPECT_EQ(g.cursor.line, 1);
  }
  {
    // At width 25, only 5 of the 10 continuation cells fit on the first row, so it still wraps
    // onto a 5-cell row.
    Grid g = grid_new(4, 20, 100);
    Printer p{g};
    p.print(letters(30));
    p.newline();
    resize(g, true, 4, 25);
    EXPECT_EQ(line_text(g, 0), letters(25));
    EXPECT_TRUE(grid_line(g, 0).wraps());
    EXPECT_EQ(line_text(g, 1), letters(30).substr(25));
  }
}

TEST(GrowColumns, WideCharacterDoesNotSplit) {
  Grid g = grid_new(4, 6, 100);
  Printer p{g};
  p.print(U"abcdefgh\u4E00ij");  // abcdef| gh W_ ij
  p.newline();
  // Free space 3: g and h move up, the wide character does not fit.
  resize(g, true, 4, 9);
  const Row& r0 = grid_line(g, 0);
  EXPECT_EQ(line_text(g, 0), U"abcdefgh");
  // After "abcdefgh", only column 8 is free, and a wide character needs two columns, so that
  // column is a leading spacer.
  EXPECT_TRUE(r0.at(8).has(cellflag::WIDE_LEAD_PAD));
  EXPECT_TRUE(r0.wraps());
  EXPECT_EQ(grid_line(g, 1).at(0).ch, U'\u4E00');
  EXPECT_EQ(line_text(g, 1), U"\u4E00 ij");
  // A row ending in a leading spacer loses it first, so the wide character
  // moves up once there is room.
  resize(g, true, 4, 12);
  // 8 letters plus the wide character plus "ij" is exactly 12 cells, so the line now fits on one
  // row.
  EXPECT_EQ(line_text(g, 0), U"abcdefgh\u4E00 ij");
  EXPECT_FALSE(grid_line(g, 0).wraps());
}

TEST(GrowColumns, CursorFollowsItsText) {
  {
    // The continuation row is only partly pulled up.
    Grid g = grid_new(4, 10, 100);
    Printer p{g};
    p.print(letters(20));
    g.cursor.line = 1;
    g.cursor.column = 2;
    g.cursor.wrap_pending = false;
    resize(g, true, 4, 15);
    // The cursor's cell moves with the text: column 2 of the continuation becomes 10 plus 2, which
    // is 12, on the first row.
    EXPECT_EQ(g.cursor.column, 12u);
    // No rows beyond the screen to give up: the cursor moves up with its
    // text.
    EXPECT_EQ(g.cursor.line, 0);
    EXPECT_EQ(line_text(g, 1), letters(20).substr(15));
  }
  {
    // With a row beyond the screen, the bottom line is given up instead and
    // the cursor keeps its line, now on the joined line.
    Grid g = grid_new(4, 10, 100);
    write_text(g, 0, U"old");
    grid_scroll_up(g, 0, 4, 1);
    Printer p{g};
    p.print(letters(20));
    g.cursor.line = 1;
    g.cursor.column = 2;
    g.cursor.wrap_pending = false;
    resize(g, true, 4, 15);
    EXPECT_EQ(g.cursor.column, 12u);
    EXPECT_EQ(g.cursor.line, 1);
    EXPECT_EQ(line_text(g, 1), letters(15));
    EXPECT_EQ(line_text(g, 0), U"old");
    EXPECT_EQ(g.history(), 0u);
  }
  {
    // Pulled up whole: the emptied row goes and the cursor stands on the
    // joined line.
    Grid g = grid_new(4, 10, 100);
    Printer p{g};
    p.print(letters(20));
    g.cursor.line = 1;
    g.cursor.column = 5;
    g.cursor.wrap_pending = false;
    resize(g, true, 4, 20);
    EXPECT_EQ(g.cursor.column, 15u);
    EXPECT_EQ(g.cursor.line, 0);
    EXPECT_EQ(line_text(g, 0), letters(20));
  }
  {
    // Pending wrap after a full continuation row that moves up whole.
    Grid g = grid_new(4, 10, 100);
    Printer p{g};
    p.print(letters(20));
    ASSERT_TRUE(g.cursor.wrap_pending);
    // All 20 letters now fit on row 0, and the cursor keeps its pending wrap at the last column,
    // 19.
    resize(g, true, 4, 20);
    EXPECT_EQ(g.cursor.line, 0);
    EXPECT_EQ(g.cursor.column, 19u);
    EXPECT_TRUE(g.cursor.wrap_pending);
  }
}

// Without reflow, rows are only widened. The soft wrap flag at column 9 stays, and the cursor
// keeps column 5.
TEST(GrowColumns, WithoutReflowRowsOnlyGetLonger) {
  Grid g = grid_new(3, 10, 100);
  Printer p{g};
  p.print(letters(15));
  row_fill(grid_line_mut(g, 2), 3, 10, [] {
    Cell c;
    c.style_id = 4;
    return c;
  }());
  resize(g, false, 3, 20);
  EXPECT_TRUE(grid_line(g, 0).at(9).has(cellflag::SOFT_WRAP));
  EXPECT_EQ(grid_line(g, 0).columns, 20u);
  EXPECT_EQ(g.cursor.column, 5u);
  // The widened cells of row 2 take the row's fill cell, so the style-4 bar reaches column 15.
  EXPECT_EQ(grid_line(g, 2).at(15).style_id, 4);  // fill cell continues the bar
}

// Two identical grids: a long history of wrapped and unwrapped lines.
Grid long_history(unsigned seed, size_t width, size_t rows) {
  std::mt19937 rng(seed);
  // The history capacity sits 1000 rows above the target, so that rows are not dropped before the
  // loop ends. The same seed yields the same grid on each call.
  Grid g = grid_new(20, width, rows + 1000);
  Printer p{g};
  while (g.history() < rows) {
    size_t len = rng() % (3 * width);
    for (size_t i = 0; i < len; ++i) {
      unsigned k = rng() % 10;
      // About 80% letters, 10% blanks and 10% wide characters, each with a random style from 0 to
      // 3. Line lengths up to three widths give both wrapped and single-row lines.
      p.put(k < 8 ? char32_t(U'a' + rng() % 26) : k == 8 ? U' ' : char32_t(0x4E00 + rng() % 100), uint16_t(rng() % 4));
    }
    p.newline();
  }
  // The coin comes from the same seeded stream, so grids built with one seed agree on whether
  // storage was repacked.
  if (rng() % 2) storage_repack(g);
  return g;
}

// Compares history length, the cursor with its pending wrap, the view offset, and every row's
// cells, width, written length and fill cell. The ASSERTs stop at the first mismatch.
void expect_identical(const Grid& a, const Grid& b) {
  ASSERT_EQ(a.history(), b.history());
  ASSERT_EQ(a.cursor.line, b.cursor.line);
  ASSERT_EQ(a.cursor.column, b.cursor.column);
  ASSERT_EQ(a.cursor.wrap_pending, b.cursor.wrap_pending);
  ASSERT_EQ(a.view_offset, b.view_offset);
  for (int32_t l = -int32_t(a.history()); l < int32_t(a.lines); ++l) {
    const Row& x = grid_line(a, l);
    const Row& y = grid_line(b, l);
    ASSERT_EQ(x.cells.size(), y.cells.size()) << l;
    ASSERT_EQ(x.columns, y.columns) << l;
    ASSERT_EQ(x.written_len, y.written_len) << l;
    ASSERT_TRUE(cell_eq(x.template_cell, y.template_cell)) << l;
    for (size_t i = 0; i < x.cells.size(); ++i) ASSERT_TRUE(cell_eq(x.cells[i], y.cells[i])) << l << ":" << i;
  }
}

TEST(ParallelReflow, GivesTheSerialResult) {
  struct Case {
    size_t from, to;
  };
  // One shrink (50 to 33) and one grow (33 to 71). Each is run with one worker and with eight, and
  // the grids must come out identical.
  for (Case c : {Case{50, 33}, Case{33, 71}}) {
    Grid serial = long_history(7, c.from, 40000);
    Grid parallel = long_history(7, c.from, 40000);
    ASSERT_TRUE(grid_resize(serial, true, 20, c.to, ReflowOptions{1}).ok());
    ASSERT_TRUE(grid_resize(parallel, true, 20, c.to, ReflowOptions{8}).ok());
    expect_identical(serial, parallel);
  }
}

TEST(ParallelReflow, AFailingWorkerFailsTheResizeNotTheProcess) {
  for (bool grow : {false, true}) {
    Grid g = long_history(3, 40, 40000);
    // The hook is called with a chunk index and throws on chunk 1. The exception must come back as
    // an error status from grid_resize, naming the direction of the reflow.
    ReflowOptions options{8, [](size_t chunk) {
                            if (chunk == 1) throw std::runtime_error("boom");
                          }};
    Status st = grid_resize(g, true, 20, grow ? 60 : 30, options);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error_text(), grow ? "grow reflow worker panicked" : "shrink reflow worker panicked");
    // The grid is left a blank screen that can still be read and written.
    EXPECT_EQ(g.history(), 0u);
    EXPECT_EQ(line_text(g, 19), U"");
    write_text(g, 0, U"ok");
    EXPECT_EQ(line_text(g, 0), U"ok");
  }
}

TEST(ParallelReflow, SplitChunksOnLineBoundaries) {
  // Builds 4-column rows whose first cell holds the row index, so that chunk contents can be
  // identified. Rows listed in wrapping get the soft wrap flag in their last cell.
  auto rows_with_wraps = [](size_t n, std::vector<size_t> wrapping) {
    std::vector<Row> rows;
    for (size_t i = 0; i < n; ++i) {
      Row r(4);
      row_cell_mut(r, 0).ch = char32_t(i);
      rows.push_back(std::move(r));
    }
    for (size_t i : wrapping) row_cell_mut(rows[i], 3).flags |= cellflag::SOFT_WRAP;
    return rows;
  };
  auto sizes = [](const std::vector<std::vector<Row>>& chunks) {
    std::vector<size_t> s;
    for (auto& c : chunks) s.push_back(c.size());
    return s;
  };
  {
    auto chunks = reflow_split_chunks(rows_with_wraps(40000, {}), 2);
    EXPECT_EQ(sizes(chunks), (std::vector<size_t>{20000, 20000}));
    EXPECT_EQ(chunks[0][0].at(0).ch, char32_t(20000));  // top chunk first
  }
  {
    // The three wrapping rows join their neighbours into one logical line, so the boundary moves
    // away from the even split, giving 19997 and 20003.
    auto chunks = reflow_split_chunks(rows_with_wraps(40000, {20000, 20001, 20002}), 2);
    EXPECT_EQ(sizes(chunks), (std::vector<size_t>{19997, 20003}));
  }
  {
    std::vector<size_t> all;
    for (size_t i = 5; i < 100; ++i) all.push_back(i);
    // Rows 5 to 99 all wrap, which leaves no line boundary to split at, so only one chunk comes
    // back.
    EXPECT_EQ(reflow_split_chunks(rows_with_wraps(100, all), 4).size(), 1u);
  }
  // Three rows are too few to spread over four workers, and a single chunk is expected.
  EXPECT_EQ(reflow_split_chunks(rows_with_wraps(3, {}), 4).size(), 1u);
  {
    auto chunks = reflow_split_chunks(rows_with_wraps(200000, {}), 4);
    EXPECT_EQ(sizes(chunks), (std::vector<size_t>{50000, 50000, 50000, 50000}));
  }
}

}  // namespace
}  // namespace vorn::celerix_vt
