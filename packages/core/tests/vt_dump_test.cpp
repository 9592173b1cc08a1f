// The snapshot line renderer: exact bytes for small fixtures.
#include <gtest/gtest.h>

#include "vorn/core/vt_dump.hpp"
#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::core {
namespace {

using celerix_vt::Cell;
using celerix_vt::Color;
using celerix_vt::Grid;
using celerix_vt::Style;
namespace cellflag = celerix_vt::cellflag;
namespace attr = celerix_vt::attr;

// Three lines of ten columns with 100 history lines; styles go through the fixture's own table.
struct Fixture {
  Grid grid = celerix_vt::grid_new(3, 10, 100);
  celerix_vt::StyleTable table;

  Cell& at(int32_t line, size_t col) { return celerix_vt::row_cell_mut(celerix_vt::grid_line_mut(grid, line), col); }
  void put(int32_t line, size_t col, char32_t ch, const Style& s = Style{}) {
    Cell& c = at(line, col);
    c.ch = ch;
    // Stores the style through the table, so the cell holds an id that the renderer looks up in
    // table.styles.
    celerix_vt::cell_set_style(c, table, s);
  }
  void text(int32_t line, size_t col, const std::u32string& s, const Style& st = Style{}) {
    // Places one character per cell with no width handling; wide characters need their flags set
    // by hand.
    for (size_t i = 0; i < s.size(); ++i) put(line, col + i, s[i], st);
  }
  // Renders ten columns. When last is true the trailing "\r\n" is left off.
  std::string line(int32_t l, bool last = false) { return vt_dump_line(grid, l, 10, table.styles, last); }
};

Style fg(Color c) {
  Style s;
  s.fg = c;
  return s;
}

Style bg(Color c) {
  Style s;
  s.bg = c;
  return s;
}

TEST(VtDump, LineTable) {
  struct Case {
    const char* name;
    void (*setup)(Fixture&);
    bool last;
    std::string want;
  };
  const Case cases[] = {
      {"two letters", [](Fixture& f) { f.text(0, 0, U"ab"); }, false, "ab\r\n"},
      {"two letters as the last line", [](Fixture& f) { f.text(0, 0, U"ab"); }, true, "ab"},
      {"empty line", [](Fixture&) {}, false, "\r\n"},
      {"wrapped line keeps its blanks and has no line end",
       [](Fixture& f) {
         f.text(0, 0, U"ab");
         // With SOFT_WRAP on the last cell, all ten columns are written, so eight blanks follow
         // "ab" and no line end is added.
         f.at(0, 9).flags |= cellflag::SOFT_WRAP;
       },
       false, "ab        "},
      {"ends in a red cell",
       [](Fixture& f) {
         f.text(0, 0, U"ab");
         // The first styled cell opens with a reset as "0;31", and the line closes with a reset
         // before its end.
         f.put(0, 2, U'c', fg(Color::named(1)));
       },
       false, "ab\x1b[0;31mc\x1b[0m\r\n"},
      {"bold red",
       [](Fixture& f) {
         f.text(0, 0, U"x", [] {
           Style s = fg(Color::named(1));
           s.attrs = attr::BOLD;
           return s;
         }());
       },
       false, "\x1b[0;1;31mx\x1b[0m\r\n"},
      {"blank tail with a background is kept",
       [](Fixture& f) {
         f.text(0, 0, U"a");
         // Blanks with a non-default background count as content, so they are not trimmed.
         f.text(0, 1, U"  ", bg(Color::indexed(4)));
       },
       false, "a\x1b[0;48;5;4m  \x1b[0m\r\n"},
      {"default background set explicitly is still blank",
       [](Fixture& f) {
         f.text(0, 0, U"a");
         // A background that equals the named default is treated as blank and trimmed, so nothing
         // is emitted for it.
         f.text(0, 1, U"  ", bg(Color::named(celerix_vt::NAMED_BACKGROUND)));
       },
       false, "a\r\n"},
      {"wide character renders once",
       [](Fixture& f) {
         f.put(0, 0, U'\u4E00');
         f.at(0, 0).flags |= cellflag::DOUBLE_WIDTH;
         // The tail cell writes nothing; the wide character is written once, at its lead cell.
         f.at(0, 1).flags |= cellflag::WIDE_TAIL;
         f.put(0, 2, U'x');
       },
       false, "\xE4\xB8\x80x\r\n"},
      {"leading spacer renders nothing",
       [](Fixture& f) {
         f.text(0, 0, U"abcdefghi");
         // The pad cell writes nothing, and SOFT_WRAP leaves off the line end.
         f.at(0, 9).flags |= cellflag::WIDE_LEAD_PAD | cellflag::SOFT_WRAP;
       },
       false, "abcdefghi"},
      {"zero-width character follows its base and is never cut",
       [](Fixture& f) {
         f.put(0, 0, U'e');
         celerix_vt::cell_push_zerowidth(f.at(0, 0), 0x301);
         f.put(0, 1, U' ');
         // A zero-width character on a space keeps that space from being trimmed, so both marks
         // are written after their bases.
         celerix_vt::cell_push_zerowidth(f.at(0, 1), 0x200D);
       },
       false, "e\xCC\x81 \xE2\x80\x8D\r\n"},
      {"tab stands for the blanks after it",
       [](Fixture& f) {
         f.put(0, 0, U'a');
         f.put(0, 1, U'\t');
         // The tab cell and the blank cells 2 to 7 each become a space, so b still lands in column
         // 8.
         f.put(0, 8, U'b');
       },
       false, "a       b\r\n"},
      {"indexed underline colour after the other colours",
       [](Fixture& f) {
         // Parameters come out as attributes, then foreground, then background, then underline
         // colour, as the expected bytes show.
         Style s = fg(Color::rgb(1, 2, 3));
         s.bg = Color::indexed(200);
         s.underline_color = Color::indexed(7);
         s.attrs = attr::UNDERLINE_COLOR | 0x0100;
         f.put(0, 0, U'u', s);
       },
       false, "\x1b[0;4:1;38;2;1;2;3;48;5;200;58;5;7mu\x1b[0m\r\n"},
      {"every attribute",
       [](Fixture& f) {
         Style s;
         s.attrs = attr::BOLD | attr::DIM | attr::ITALIC | 0x0300 | attr::BLINK | attr::INVERSE | attr::HIDDEN |
                   attr::STRIKEOUT | attr::UNDERLINE_COLOR;
         // Named 9 gives 91 and named 15 gives 107, the bright forms.
         s.fg = Color::named(9);
         s.bg = Color::named(15);
         s.underline_color = Color::rgb(4, 5, 6);
         f.put(0, 0, U'z', s);
       },
       false, "\x1b[0;1;2;3;4:3;5;7;8;9;91;107;58;2;4;5;6mz\x1b[0m\r\n"},
      {"foreground set to the default background renders 39",
       [](Fixture& f) { f.put(0, 0, U'q', fg(Color::named(celerix_vt::NAMED_BACKGROUND))); }, false,
       "\x1b[0;39mq\x1b[0m\r\n"},
      {"NUL renders as a space and trims like one",
       [](Fixture& f) {
         // A NUL renders as a space, and a trailing NUL is trimmed like one.
         f.put(0, 0, 0);
         f.put(0, 1, U'k');
         f.put(0, 2, 0);
       },
       false, " k\r\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    c.setup(f);
    EXPECT_EQ(f.line(0, c.last), c.want) << c.name;
  }
}

TEST(VtDump, Hyperlinks) {
  Fixture f;
  // An empty id is still written, as "id=".
  auto link = std::make_shared<const celerix_vt::Hyperlink>(celerix_vt::Hyperlink{"", "https://a.test/"});
  f.text(0, 0, U"abcd");
  // The link covers the first three cells, so it closes before d.
  for (size_t i = 0; i < 3; ++i) celerix_vt::cell_set_hyperlink(f.at(0, i), link);
  EXPECT_EQ(f.line(0), "\x1b]8;id=;https://a.test/\x1b\\abc\x1b]8;;\x1b\\d\r\n");

  // A line that ends inside a link closes it before the reset and line end.
  Fixture g;
  g.put(0, 0, U'x', fg(Color::named(2)));
  celerix_vt::cell_set_hyperlink(
      g.at(0, 0), std::make_shared<const celerix_vt::Hyperlink>(celerix_vt::Hyperlink{"7", "file:///x"}));
  // The style is written before the link opens, and the link closes before the final reset.
  EXPECT_EQ(g.line(0), "\x1b[0;32m\x1b]8;id=7;file:///x\x1b\\x\x1b]8;;\x1b\\\x1b[0m\r\n");

  // Equal links made separately do not reopen.
  Fixture h;
  h.text(0, 0, U"ab");
  celerix_vt::cell_set_hyperlink(h.at(0, 0),
                                 std::make_shared<const celerix_vt::Hyperlink>(celerix_vt::Hyperlink{"i", "u"}));
  celerix_vt::cell_set_hyperlink(h.at(0, 1),
                                 std::make_shared<const celerix_vt::Hyperlink>(celerix_vt::Hyperlink{"i", "u"}));
  // Links are compared by their id and URI, not by pointer, so the two separate objects do not
  // reopen.
  EXPECT_EQ(h.line(0, true), "\x1b]8;id=i;u\x1b\\ab\x1b]8;;\x1b\\");
}

TEST(VtDump, CellsCarryTheStateAcrossLines) {
  Fixture f;
  f.put(0, 0, U'\u4E00');
  f.at(0, 0).flags |= cellflag::DOUBLE_WIDTH;
  f.at(0, 1).flags |= cellflag::WIDE_TAIL;
  f.put(1, 0, U'r', fg(Color::named(1)));
  std::string out;
  // Because the style starts unknown, even a default-styled first cell begins with \x1b[0m.
  DumpState state;  // unknown style: the first rendered cell resets
  vt_dump_cells(out, f.grid, 0, 2, f.table.styles, state);
  // vt_dump_cells writes no line end, so the red r follows the wide character directly.
  vt_dump_cells(out, f.grid, 1, 1, f.table.styles, state);
  EXPECT_EQ(out, "\x1b[0m\xE4\xB8\x80\x1b[0;31mr");
  ASSERT_TRUE(state.style);
  // After rendering, the state keeps the last style that was written.
  EXPECT_EQ(state.style->fg, Color::named(1));

  std::string spacer_first;
  DumpState fresh;
  f.at(2, 0).flags |= cellflag::WIDE_LEAD_PAD;
  vt_dump_cells(spacer_first, f.grid, 2, 1, f.table.styles, fresh);
  // Nothing is written and the state stays unset, so the next rendered cell will still reset.
  EXPECT_EQ(spacer_first, "");  // a skipped spacer does not count
  EXPECT_FALSE(fresh.style);
}

TEST(VtDump, LineLengthAndHistoryLines) {
  Fixture f;
  f.text(0, 0, U"hist");
  // Scrolls "hist" off the top into history, where it becomes line -1.
  celerix_vt::grid_scroll_up(f.grid, 0, 3, 1);
  f.text(2, 0, U"abc  x");
  // Inner blanks count up to the last non-blank cell: "abc  x" has length 6.
  EXPECT_EQ(vt_dump_line_length(f.grid, 2, 10, f.table.styles), 6u);
  EXPECT_EQ(vt_dump_line_length(f.grid, 1, 10, f.table.styles), 0u);
  EXPECT_EQ(f.line(-1), "hist\r\n");
}

// Named 0 to 7 give 30+n and 40+n, named 8 to 15 give 90 and 100 upward, and an empty string means
// nothing is emitted. Named colours have no underline form.
TEST(VtDump, ColorParams) {
  struct Case {
    Color c;
    std::string fg, bg, ul;
  };
  const Case cases[] = {
      {Color::named(0), "30", "40", ""},
      {Color::named(7), "37", "47", ""},
      {Color::named(8), "90", "100", ""},
      {Color::named(15), "97", "107", ""},
      {Color::named(celerix_vt::NAMED_FOREGROUND), "", "49", ""},
      {Color::named(celerix_vt::NAMED_BACKGROUND), "39", "", "59"},
      {Color::named(300), "39", "49", "59"},
      {Color::indexed(0), "38;5;0", "48;5;0", "58;5;0"},
      {Color::rgb(255, 0, 10), "38;2;255;0;10", "48;2;255;0;10", "58;2;255;0;10"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vt_dump_color_param(c.c, ColorPosition::Foreground), c.fg);
    EXPECT_EQ(vt_dump_color_param(c.c, ColorPosition::Background), c.bg);
    EXPECT_EQ(vt_dump_color_param(c.c, ColorPosition::Underline), c.ul);
  }
}

TEST(VtDump, BrokenStyleIsAFault) {
  Fixture f;
  // Style id 999 is not in the table, so rendering throws VtFault instead of writing a style.
  f.at(0, 0).style_id = 999;
  EXPECT_THROW(f.line(0), celerix_vt::VtFault);
}

}  // namespace
}  // namespace vorn::core
