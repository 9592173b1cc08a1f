// Rows: the stored prefix, its growth, cutting by fill and reset, and the
// resize helpers.
#include <gtest/gtest.h>

#include "vorn/celerix_vt/cell/fault.hpp"
#include "vorn/celerix_vt/grid/row.hpp"

namespace vorn::celerix_vt {
namespace {

// Builds a cell with the given character, style and flags; every other field keeps its default.
Cell styled(char32_t ch, uint16_t style, uint16_t flags = 0) {
  Cell c;
  c.ch = ch;
  c.style_id = style;
  c.flags = flags;
  return c;
}

// Writes the text through row_cell_mut from column 0, so the stored prefix and written_len grow as
// they do for ordinary writes. Columns past the text read as the template cell.
Row text_row(const std::u32string& text, uint64_t columns, uint16_t style = 0) {
  Row r(columns);
  for (size_t i = 0; i < text.size(); ++i) row_cell_mut(r, i) = styled(text[i], style);
  return r;
}

// A fresh row stores nothing and reads its template, so capacity is traced write by write. Writing
// index 5 needs 6 cells and gets exactly 6. Index 6 needs 7, and doubling gives 12. Index 60 needs
// 61, and since doubling gives only 24, capacity jumps straight to 61.
TEST(Row, GrowthDoublesFromFourCappedAtTheWidth) {
  Row r(80);
  EXPECT_EQ(r.at(79).ch, U' ');
  EXPECT_TRUE(r.cells.empty());
  row_cell_mut(r, 5).ch = U'x';
  EXPECT_EQ(r.cells.size(), 6u);
  EXPECT_EQ(r.cells.capacity(), 6u);
  EXPECT_EQ(r.written_len, 6u);
  row_cell_mut(r, 6);
  EXPECT_EQ(r.cells.capacity(), 12u);
  row_cell_mut(r, 60);
  EXPECT_EQ(r.cells.capacity(), 61u);  // doubling gives 24, too small for the write

  // A write past the width widens the row to cover it. A cell range whose start lies after its end
  // raises VtFault.
  Row wide(80);
  row_cell_mut(wide, 100);
  EXPECT_EQ(wide.cells.size(), 101u);
  EXPECT_EQ(wide.columns, 101u);
  EXPECT_THROW(row_cells_mut(wide, 5, 4), VtFault);
}

// Each case stores `stored` cells of 'a', fills [a, b) with a style-7 blank, then checks the
// stored count, the template's style and written_len. A range reaching the width becomes the new
// template, and cells are stored only below its start. A range ending inside the row stores cells
// up to its end.
TEST(Row, FillTable) {
  const Cell blue = styled(U' ', 7);
  struct Case {
    const char* name;
    size_t stored;  // cells stored before, 'a' each
    size_t a, b;
    size_t want_stored;
    uint16_t want_template_style;
    uint64_t want_written;
  };
  const Case cases[] = {
      {"to the end with another cell keeps the look of the prefix", 3, 10, 80, 10, 7, 10},
      {"from 0 to the end empties the row", 20, 0, 80, 0, 7, 0},
      {"inside the row stores up to the end of the range", 0, 10, 20, 20, 0, 20},
      {"start past the width does nothing", 5, 81, 90, 5, 0, 5},
      {"to the end cuts a longer prefix", 40, 10, 80, 10, 7, 10},
  };
  for (const Case& c : cases) {
    Row r(80);
    for (size_t i = 0; i < c.stored; ++i) row_cell_mut(r, i).ch = U'a';
    row_fill(r, c.a, c.b, blue);
    EXPECT_EQ(r.cells.size(), c.want_stored) << c.name;
    EXPECT_EQ(r.template_cell.style_id, c.want_template_style) << c.name;
    EXPECT_EQ(r.written_len, c.want_written) << c.name;
    // Only cells before both the old prefix end and the fill start are checked; the filled range
    // reads as the fill cell.
    for (size_t i = 0; i < std::min(c.stored, c.a); ++i) EXPECT_EQ(r.at(i).ch, U'a') << c.name;
  }
  // Positions below the cut keep the old template's look; later ones read
  // as the fill cell.
  Row r(80);
  row_fill(r, 10, 80, blue);
  EXPECT_EQ(r.at(9).style_id, 0);
  EXPECT_EQ(r.at(10).style_id, 7);
  EXPECT_EQ(r.at(79).style_id, 7);
  // Filling to the end with the template itself only drops stored cells.
  Row same = text_row(U"abcdefgh", 80);
  // Cell{} matches the default template, so the fill only drops stored cells 4..7 and leaves the
  // template as it was.
  row_fill(same, 4, 80, Cell{});
  EXPECT_EQ(same.cells.size(), 4u);
  EXPECT_EQ(same.written_len, 4u);
}

TEST(Row, ResetKeepsOnlyVisibleStyle) {
  Row r = text_row(U"hello", 80);
  // Stored cells and their buffer are released. The template takes style 3, but of the flags
  // passed it keeps only the bit the test expects; the width stays the same.
  row_reset(r, 3, 0x001F);
  EXPECT_TRUE(r.cells.empty());
  EXPECT_EQ(r.cells.capacity(), 0u);
  EXPECT_EQ(r.written_len, 0u);
  EXPECT_EQ(r.template_cell.flags, 0x0010);
  EXPECT_EQ(r.template_cell.style_id, 3);
  EXPECT_EQ(r.columns, 80u);
}

// row_fill_cell yields a plain blank when everything after the last text is blanks of one
// non-default style, counting template columns in short rows. Mixed styles or a default style give
// nothing.
TEST(Row, FillCellTable) {
  // Makes the width equal the stored cells, so the template never shows.
  auto full = [](CellBuffer cells) {
    Row r(cells.size());
    r.cells = std::move(cells);
    r.written_len = r.cells.size();
    return r;
  };
  const Cell red = styled(U' ', 2), green = styled(U' ', 3), dflt = styled(U' ', 0), x = styled(U'x', 0);
  struct Case {
    const char* name;
    Row row;
    std::optional<uint16_t> want;
  };
  // Ten columns with nothing stored. The copies below put a single cell at column 0 and keep the
  // red template for columns 1..9.
  Row short_red(10);
  short_red.template_cell = red;
  Row short_red_text = short_red;
  row_cell_mut(short_red_text, 0) = x;
  Row short_red_blanks = short_red;
  row_cell_mut(short_red_blanks, 0) = dflt;
  std::vector<Case> cases;
  cases.push_back({"text then three red blanks", full({x, x, red, red, red}), 2});
  cases.push_back({"two backgrounds", full({x, green, red, red}), std::nullopt});
  cases.push_back({"default space last", full({x, red, dflt}), std::nullopt});
  cases.push_back({"all red", full({red, red, red}), 2});
  cases.push_back({"red after default blank", full({dflt, red}), std::nullopt});
  cases.push_back({"short, red template, no cells", short_red, 2});
  cases.push_back({"short, red template after text", short_red_text, 2});
  cases.push_back({"short, red template after blanks", short_red_blanks, std::nullopt});
  cases.push_back({"short, default template", text_row(U"ab", 10), std::nullopt});
  for (const Case& c : cases) {
    auto fill = row_fill_cell(c.row);
    ASSERT_EQ(fill.has_value(), c.want.has_value()) << c.name;
    if (fill) {
      EXPECT_EQ(fill->style_id, *c.want) << c.name;
      // The returned cell keeps only the style: a space with no flags.
      EXPECT_EQ(fill->ch, U' ');
      EXPECT_EQ(fill->flags, 0);
    }
  }
}

TEST(Row, ShrinkAndFrontSplit) {
  Row r = text_row(U"0123456789", 20);
  // This grows the prefix to 15 cells: 10 text cells, default cells 10..13, and a space at 14.
  row_cell_mut(r, 14).ch = U' ';  // clear tail inside the stored cells
  auto cut = row_shrink(r, 8);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u);  // "89": the clear cells after them are dropped
  EXPECT_EQ(r.columns, 8u);
  EXPECT_EQ(r.written_len, 8u);
  EXPECT_FALSE(row_shrink(r, 8));

  Row s = text_row(U"abc", 20);
  // Nothing past column 10 is stored, so nothing is cut, yet the width still drops to 10.
  EXPECT_FALSE(row_shrink(s, 10));
  EXPECT_EQ(s.columns, 10u);

  Row f = text_row(U"abcdef", 10);
  // This takes columns 0..3 and leaves "ef" stored in a row now 6 columns wide.
  auto front = row_front_split_off(f, 4);
  ASSERT_EQ(front.size(), 4u);
  EXPECT_EQ(front[3].ch, U'd');
  EXPECT_EQ(f.columns, 6u);
  EXPECT_EQ(f.cells.size(), 2u);
  // Asking for 5 of the remaining 6 columns returns the 2 stored cells plus 3 template copies,
  // leaving one empty column.
  auto rest = row_front_split_off(f, 5);
  EXPECT_EQ(rest.size(), 5u);  // 2 stored + 3 template copies
  EXPECT_EQ(rest[1].ch, U'f');
  EXPECT_EQ(rest[4].ch, U' ');
  EXPECT_TRUE(f.cells.empty());
  EXPECT_EQ(f.columns, 1u);
}

}  // namespace
}  // namespace vorn::celerix_vt
