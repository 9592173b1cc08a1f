// SGR onto the pen, and OSC: titles, hyperlinks, cursor shape, colour
// overrides and queries, clipboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <vorn/quillon/sgr.hpp>

#include "emu.hpp"

namespace vorn::celerix_vt::testing {
namespace {

// params is joined between "\x1b[" and "mX", so a case can embed a second sequence. "1;31m\x1b["
// becomes "\x1b[1;31m\x1b[mX", which checks that an empty SGR resets everything.
struct SgrCase {
  const char* name;
  std::string params;  // between CSI and m
  Style expect;
};

void PrintTo(const SgrCase& c, std::ostream* os) { *os << c.name; }

// Builds a Style from raw attribute bits and two colours. By default the colours are the named
// default foreground and background.
Style with(uint16_t attrs, Color fg = Color::named(NAMED_FOREGROUND), Color bg = Color::named(NAMED_BACKGROUND)) {
  Style s;
  s.attrs = attrs;
  s.fg = fg;
  s.bg = bg;
  return s;
}

// Only the underline colour and its attribute bit are set. The underline style bits stay at
// Style's defaults, as SGR 58 alone sets no underline.
Style underline_colored(Color c) {
  Style s;
  s.underline_color = c;
  s.attrs = attr::UNDERLINE_COLOR;
  return s;
}

class SgrDispatch : public ::testing::TestWithParam<SgrCase> {};

TEST_P(SgrDispatch, PenStyle) {
  Emu e;
  e.feed("\x1b[" + GetParam().params + "mX");
  EXPECT_TRUE(e.style_at(0, 0) == GetParam().expect) << GetParam().params;
}

// Colon and semicolon forms must agree, and in the colon form an empty or colour-space slot before
// r:g:b is skipped. An out-of-range index or a missing one leaves the colour at its default. In
// rgb_bad_then_more the 300 drops the colour, and the 4 and 5 after it are read as underline and
// blink. An underline style of 9, or a third value, falls back to a single underline.
const SgrCase kSgrCases[] = {
    {"reset_empty", "1;31m\x1b[", Style{}},
    {"reset_zero", "1;31m\x1b[0", Style{}},
    {"bold_red", "0;1;31", with(attr::BOLD, Color::named(1))},
    {"indexed_semicolon", "38;5;196", with(0, Color::indexed(196))},
    {"indexed_colon", "38:5:196", with(0, Color::indexed(196))},
    {"rgb_semicolon", "38;2;10;20;30", with(0, Color::rgb(10, 20, 30))},
    {"rgb_colon", "38:2:10:20:30", with(0, Color::rgb(10, 20, 30))},
    {"rgb_colon_empty_space", "38:2::10:20:30", with(0, Color::rgb(10, 20, 30))},
    {"rgb_colon_color_space", "38:2:9:10:20:30", with(0, Color::rgb(10, 20, 30))},
    {"indexed_out_of_range", "38;5;300", Style{}},
    {"indexed_missing", "38;5", Style{}},
    {"rgb_bad_then_more", "38;2;300;4;5", with(attr::BLINK | (1 << attr::UNDERLINE_SHIFT))},
    {"undercurl", "4:3", with(3 << attr::UNDERLINE_SHIFT)},
    {"underline_cancel_colon", "4;4:0", Style{}},
    {"underline_big", "4:9", with(1 << attr::UNDERLINE_SHIFT)},
    {"underline_three_values", "4:1:2", with(1 << attr::UNDERLINE_SHIFT)},
    {"double_then_single", "21;4:2;4", with(1 << attr::UNDERLINE_SHIFT)},
    {"underline_color", "58:2::255:0:0", underline_colored(Color::rgb(255, 0, 0))},
    {"underline_color_cleared", "58:2::255:0:0;59", Style{}},
    {"bright_fg", "90", with(0, Color::named(8))},
    {"bright_bg", "107", with(0, Color::named(NAMED_FOREGROUND), Color::named(15))},
    {"ignored_values", "26;53;1:2", Style{}},
    {"bold_cancel_dim", "1;22", Style{}},
    {"dim_cancel_bold", "2;21", with(attr::DIM)},
    {"blinks_alike", "6", with(attr::BLINK)},
    {"attrs", "3;7;8;9", with(attr::ITALIC | attr::INVERSE | attr::HIDDEN | attr::STRIKEOUT)},
    {"cancels", "3;7;8;9;5;23;27;28;29;25", Style{}},
    {"default_colors", "31;41;39;49", Style{}},
};

INSTANTIATE_TEST_SUITE_P(Term, SgrDispatch, ::testing::ValuesIn(kSgrCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The erase paints column 5 with background 4 but no bold, because the erase template takes only
// the background. After SGR 0 the pen and the erase template both go back to style id 0.
TEST(TermSgr, ResetGivesStyleZeroAndBackgroundErase) {
  Emu e(10, 2);
  e.feed("\x1b[1;44mab\x1b[K");
  EXPECT_TRUE(e.style_at(0, 5).bg == Color::named(4));
  EXPECT_EQ(e.style_at(0, 5).attrs, 0);  // erase paints only the background
  e.feed("\x1b[0m");
  EXPECT_EQ(e.cursor().pen.style_id, 0);
  EXPECT_EQ(e.cursor().erase.style_id, 0);
}

// The same attributes reached by different sequences intern to one style id: A and D are both bold
// on red, and C and F both inverse on red. Only F's inverse cell carries VISIBLE_STYLE, though D
// also has a red background. The erase after F paints column 10 with the red background and no
// attributes.
TEST(TermSgr, RepeatedSequencesGiveTheSameStyles) {
  Emu e(20, 1);
  e.feed("\x1b[1;41mA\x1b[0mB\x1b[7;41mC\x1b[0;1;41mD\x1b[0mE\x1b[7;41mF\x1b[K");
  EXPECT_EQ(e.cell(0, 0).style_id, e.cell(0, 3).style_id);
  EXPECT_EQ(e.cell(0, 2).style_id, e.cell(0, 5).style_id);
  EXPECT_TRUE(e.cell(0, 5).has(cellflag::VISIBLE_STYLE));
  EXPECT_FALSE(e.cell(0, 3).has(cellflag::VISIBLE_STYLE));
  EXPECT_EQ(e.cell(0, 4).style_id, 0);
  EXPECT_TRUE(e.style_at(0, 10).bg == Color::named(1));
  EXPECT_EQ(e.style_at(0, 10).attrs, 0);
  e.feed("\x1b[0m\x1b[2K");
  EXPECT_TRUE(e.style_at(0, 10) == Style{});
}

// Attributes in a row reach the pen as one style: the colours between are
// never interned. Whatever follows them (text, an erase, a scroll, the end
// of the feed) sees every one applied, the stream split anywhere or not.
TEST(TermSgr, AttributesInARowInternOnlyTheStyleTheyEndOn) {
  const std::string stream =
      "\x1b[38;2;1;2;3m\x1b[48;2;4;5;6mX"        // an image's cell: fg, then bg
      "\x1b[41m\x1b[48;2;4;5;6m\x1b[1mY\x1b[K"  // a background set and set back
      "\r\n\x1b[0m\x1b[44m\x1b[2K"              // erased in the new background
      "\x1b[0m\x1b[45m\n\n\n"                   // a scroll erases with it too
      "\x1b[46m";                                 // and the feed ends on SGR
  Emu whole(20, 4), split(20, 4);
  whole.feed(stream);
  split.feed_bytewise(stream);
  for (Emu* e : {&whole, &split}) {
    EXPECT_TRUE(e->style_at(-1, 0) == with(0, Color::rgb(1, 2, 3), Color::rgb(4, 5, 6)));
    EXPECT_TRUE(e->style_at(-1, 1) == with(attr::BOLD, Color::rgb(1, 2, 3), Color::rgb(4, 5, 6)));
    EXPECT_TRUE(e->style_at(-1, 5) == with(0, Color::named(NAMED_FOREGROUND), Color::rgb(4, 5, 6)));
    EXPECT_TRUE(e->style_at(0, 3) == with(0, Color::named(NAMED_FOREGROUND), Color::named(4)));
    EXPECT_TRUE(e->style_at(3, 0) == with(0, Color::named(NAMED_FOREGROUND), Color::named(5)));
    EXPECT_TRUE(e->cursor().pen.style(e->term.style_table).bg == Color::named(6));
    EXPECT_TRUE(e->cursor().erase.style(e->term.style_table).bg == Color::named(6));
  }
  // The foreground-only style and the foreground-on-red style exist only between SGRs. Neither may
  // appear in the table.
  const std::vector<Style>& styles = whole.term.style_table.styles;
  for (const Style& between : {with(0, Color::rgb(1, 2, 3)), with(0, Color::rgb(1, 2, 3), Color::named(1))})
    EXPECT_EQ(std::count(styles.begin(), styles.end(), between), 0);
}

// Past a full style table the pen's style lives in its extra record: the
// attributes after it build on that style, an erase paints its background,
// and an interned style lets the record go.
TEST(TermSgr, AFullTableKeepsEveryStyleExact) {
  // The fill adds STYLE_TABLE_MAX-1 foregrounds, all with blue 7, which brings the table to
  // exactly STYLE_TABLE_MAX styles, as the next assert checks.
  Emu e(20, 2);
  std::string fill;
  for (uint32_t i = 0; i + 1 < STYLE_TABLE_MAX; ++i)
    fill += "\x1b[38;2;" + std::to_string(i & 255) + ";" + std::to_string(i >> 8) + ";7mx";
  e.feed(fill);
  ASSERT_EQ(e.term.style_table.styles.size(), STYLE_TABLE_MAX);
  // rgb(1,2,250) has blue 250, which no fill entry has, so A gets OVERFLOW_ID. Bold builds on that
  // same colour for B. The erase from column 2 to 19 paints background rgb(9,9,9) with the default
  // foreground.
  e.feed("\x1b[0m\x1b[H\x1b[38;2;1;2;250mA\x1b[1mB\x1b[48;2;9;9;9m\x1b[K");
  EXPECT_EQ(e.cell(0, 0).style_id, OVERFLOW_ID);
  EXPECT_TRUE(e.style_at(0, 0) == with(0, Color::rgb(1, 2, 250)));
  EXPECT_EQ(e.cell(0, 1).style_id, OVERFLOW_ID);
  EXPECT_TRUE(e.style_at(0, 1) == with(attr::BOLD, Color::rgb(1, 2, 250)));
  EXPECT_EQ(e.cell(0, 19).style_id, OVERFLOW_ID);
  EXPECT_TRUE(e.style_at(0, 19) == with(0, Color::named(NAMED_FOREGROUND), Color::rgb(9, 9, 9)));
  // rgb(5,0,7) is the fill's entry for i = 5, so it is interned, and the pen's extra record is
  // released.
  e.feed("\x1b[0;38;2;5;0;7mC");  // one of the table's
  EXPECT_TRUE(e.style_at(0, 2) == with(0, Color::rgb(5, 0, 7)));
  EXPECT_NE(e.cell(0, 2).style_id, OVERFLOW_ID);
  EXPECT_FALSE(e.cursor().pen.extra);
  EXPECT_EQ(e.term.style_table.styles.size(), STYLE_TABLE_MAX);
}

// A line that wraps scrolls the screen: the new line takes the background
// set just before the character that wrapped, as an erase would.
TEST(TermSgr, AWrapScrollsInTheBackgroundSetJustBefore) {
  const std::string stream = "abcd\r\n\x1b[45mwxyz\x1b[46mQ";
  Emu whole(4, 2), split(4, 2);
  whole.feed(stream);
  split.feed_bytewise(stream);
  for (Emu* e : {&whole, &split}) {
    EXPECT_EQ(e->screen(), "wxyz|Q");
    EXPECT_TRUE(e->style_at(0, 3).bg == Color::named(5));
    EXPECT_TRUE(e->style_at(1, 0).bg == Color::named(6));
    EXPECT_TRUE(e->style_at(1, 3) == with(0, Color::named(NAMED_FOREGROUND), Color::named(6)));
  }
}

// The VT worker's SGR route (the parameters applied in one pass, the pen
// settled when next used, left alone when it ends where it began) beside
// quillon's reader handing term_set_attribute one attribute at a time: the
// same cells, pen and erase template, with a table that has room and with a
// full one.
struct AttributeAtATime : TermPerformer {
  // Only plain SGR, with final byte m and no intermediates, is rerouted. Every other sequence
  // takes the base performer's path.
  void csi_dispatch(const quillon::CsiSequence& seq, const quillon::DispatchContext& ctx) {
    if (seq.final_byte != 'm' || !seq.intermediates.empty()) return TermPerformer::csi_dispatch(seq, ctx);
    // The reader splits the parameters into attributes, and each one is applied to the term on its
    // own.
    quillon::SgrReader reader(seq.params);
    quillon::SgrAttribute a{};
    while (reader.read(a)) term_set_attribute(term, a);
  }
};

// Style ids are compared as well as resolved styles, so both routes must intern new styles in the
// same order.
void expect_same_cell(const Cell& a, const Cell& b, const StyleTable& ta, const StyleTable& tb,
                      const std::string& what) {
  EXPECT_EQ(a.ch, b.ch) << what;
  EXPECT_EQ(a.flags, b.flags) << what;
  EXPECT_EQ(a.style_id, b.style_id) << what;
  EXPECT_TRUE(a.style(ta) == b.style(tb)) << what;
  EXPECT_TRUE(cell_eq(a, b)) << what;
  EXPECT_EQ(a.extra.is_inline(), b.extra.is_inline()) << what;
}

TEST(TermSgr, TheWorkerRouteGivesWhatAttributesOneByOneGive) {
  // The fixed pieces cover set-and-cancel pairs, default colours, an underline colour, a bad rgb
  // value, erases, a scroll and a full clear. 400 random pieces follow.
  std::vector<std::string> pieces = {
      "\x1b[31mred ",
      "\x1b[1;41mbold ",
      "\x1b[38;5;196mx",
      "\x1b[38;2;1;2;3m\x1b[48;2;4;5;6my",
      "\x1b[0m\x1b[Kz",
      "\x1b[48;5;9m\x1b[K",
      "\x1b[31m\x1b[39mq",
      "\x1b[1m\x1b[22mr",
      "\x1b[48;2;7;7;7m\x1b[49ms",
      "\x1b[4:3;58:2::9:9:9mt",
      "\x1b[59;24mu",
      "\x1b[7;27;38;5mv",
      "\x1b[38;2;300;1;1mw",
      "\x1b[m\r\n",
      "\x1b[44m\r\n",
      "\x1b[2J",
  };
  // Seed 7 fixes the random pieces. Each has 1 to 6 groups: an rgb foreground with blue 9, an
  // indexed background, or a bare value from 0 to 49. Each ends with one letter so that the pen is
  // used.
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    std::string p = "\x1b[";
    const int n = 1 + int(rng() % 6);
    for (int k = 0; k < n; ++k) {
      if (k) p += ';';
      const int v = int(rng() % 5);
      p += v == 0   ? "38;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";9"
           : v == 1 ? "48;5;" + std::to_string(rng() % 256)
                    : std::to_string(rng() % 50);
    }
    pieces.push_back(p + "m" + std::string(1, char('a' + rng() % 26)));
  }
  // Run once with room in the table and once with it filled by foregrounds with blue 8. With the
  // full table, the random blue-9 foregrounds never match an entry and must overflow.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full table" : "table with room");
    Emu fast(30, 6, 50), slow(30, 6, 50);
    // by_attribute drives slow.term; slow is only ever fed through slow.proc with this performer.
    AttributeAtATime by_attribute{{slow.term}};
    std::string fill;
    if (full)
      for (uint32_t i = 0; i + 1 < STYLE_TABLE_MAX; ++i)
        fill += "\x1b[38;2;" + std::to_string(i & 255) + ";" + std::to_string(i >> 8) + ";8mx";
    fast.feed(fill);
    // The fill also takes the attribute-at-a-time route, so both tables start from the same
    // sequence of styles.
    slow.proc.advance(by_attribute, fill, MonotonicTime{});
    for (size_t i = 0; i < pieces.size(); ++i) {
      fast.feed(pieces[i]);
      slow.proc.advance(by_attribute, pieces[i], MonotonicTime{});
      // Both terms are settled before comparing, because the worker route may leave the pen
      // unsettled until next use.
      term_settle(fast.term);
      term_settle(slow.term);
      const std::string what = "after piece " + std::to_string(i);
      const Cursor& a = fast.cursor();
      const Cursor& b = slow.cursor();
      expect_same_cell(a.pen, b.pen, fast.term.style_table, slow.term.style_table, what + ", pen");
      expect_same_cell(a.erase, b.erase, fast.term.style_table, slow.term.style_table, what + ", erase");
      // Equal sizes after every piece mean neither route interned a style the other did not.
      ASSERT_EQ(fast.term.style_table.styles.size(), slow.term.style_table.styles.size()) << what;
    }
    // The whole 6x30 screen is compared at the end, cell by cell.
    for (int32_t l = 0; l < 6; ++l)
      for (size_t c = 0; c < 30; ++c)
        expect_same_cell(fast.cell(l, c), slow.cell(l, c), fast.term.style_table, slow.term.style_table,
                         "line " + std::to_string(l) + " column " + std::to_string(c));
  }
}

// An image's cell: a half block between a foreground and a background SGR.
// No two of the first 65,536 cells share a foreground.
std::string image_cell(uint32_t i) {
  // The foreground is (i & 255, (i >> 8) & 255, 9) and the background is (i*7 & 255, (i >> 3) &
  // 255, 200), followed by the upper half block. For example, i = 300 gives foreground 44;1;9 and
  // background 52;37;200.
  auto v = [](uint32_t x) { return std::to_string(x & 255); };
  return "\x1b[38;2;" + v(i) + ";" + v(i >> 8) + ";9m\x1b[48;2;" + v(i * 7) + ";" + v(i >> 3) + ";200m\xe2\x96\x80";
}

// Builds count consecutive image cells, numbered from `from`.
std::string image_cells(uint32_t from, uint32_t count) {
  std::string out;
  for (uint32_t i = from; i < from + count; ++i) out += image_cell(i);
  return out;
}

// Image cells fed whole take the one-cell routes: the CSI read in one pass,
// the lone character handed over without a scan, the colour applied at
// once, the cell written in place. Fed a byte at a time they take the state
// table and per-character printing. Both give the same cells, pen, erase
// template and style table, with room in the table and with a full one.
TEST(TermSgr, ImageCellsFedWholeGiveWhatByteByByteGives) {
  struct Case {
    const char* name;
    std::string stream;
  };
  // Forty "1;" parameters before the colour make one sequence too long for the one-colour form.
  const std::string many_params = "\x1b[" + [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "1;";
    return s;
  }() + "38;2;1;2;3m\xe2\x96\x80";
  // Each case pushes the one-cell route into one edge: margins, wrapping, insert mode, or
  // overwriting half of a wide character. Others cover resets, underline colour, links, erases,
  // malformed or unusual colour forms, UTF-8 of each length and invalid forms, joining marks, and
  // the special graphics set.
  const Case cases[] = {
      {"a row that wraps and scrolls", image_cells(0, 30) + "\x1b[0m\r\n" + image_cells(5, 14)},
      {"no autowrap", "\x1b[?7l" + image_cells(40, 15) + "\x1b[?7h"},
      {"at the right margin", "\x1b[11G" + image_cells(60, 3)},
      {"insert mode", "abcdefgh\x1b[3G\x1b[4h" + image_cells(70, 3) + "\x1b[4l"},
      {"over wide characters", "\u4E2D\u6587\u5B57\u7B26\x1b[2G" + image_cells(80, 1) + "\x1b[5G" + image_cells(81, 2)},
      {"reset in the run", image_cell(90) + "\x1b[0m\xe2\x96\x80" + image_cell(91) + "\x1b[m\xe2\x96\x84"},
      {"underline colour", "\x1b[4;58;2;9;9;9m" + image_cells(100, 2) + "\x1b[59m" + image_cell(102) + "\x1b[24m"},
      {"hyperlink", "\x1b]8;id=a;http://x\x07" + image_cells(110, 2) + "\x1b]8;;\x07" + image_cell(112)},
      {"erase after", image_cell(120) + "\x1b[48;2;1;2;3m\x1b[K\x1b[2;5H\x1b[48;2;3;2;1m\x1b[J" + image_cell(121) +
                          "\x1b[3X\x1b[0m\x1b[K"},
      {"colours the one-colour form does not take",
       many_params + "\x1b[38;2;1;2;3;4;5;6;7;8m\xe2\x96\x80\x1b[38;2;256;0;0m\xe2\x96\x80\x1b[58;2;1;2;3m\xe2\x96\x80"
                     "\x1b[38:2::1:2:3m\xe2\x96\x80\x1b[38;2;1;2m\xe2\x96\x80\x1b[48;5;100m\xe2\x96\x80"
                     "\x1b[00038;002;0001;02;65539m\xe2\x96\x80\x1b[48;2;1;;3m\xe2\x96\x80"},
      {"lone characters of every length",
       "\x1b[31m\xc3\xa9\x1b[32m\xe2\x96\x80\x1b[33m\xf0\x9f\x98\x80\x1b[34m\xe0\xa0\x80\x1b[35m\xed\x9f\xbf"
       "\x1b[36m\xef\xbf\xbd\x1b[37m\xe2\x96\x80\r\xe2\x96\x84\x7f\x1b[m\xe2\x96\x80\xe2\x96\x84\x1b[m"},
      {"invalid three-byte forms",
       "\x1b[31m\xe0\x80\x80\x1b[32m\xed\xa0\x80\x1b[33m\xe2\x96\x1b[34m\xe2\x80\x1b[m\xe2\x96\x80\xc2\x1b[m"},
      {"a mark joining a block", image_cell(130) + "\xcc\x81" + image_cell(131) + "\x1b[m\u200D\xe2\x96\x80"},
      {"special graphics", "\x1b(0" + image_cells(140, 2) + "q\x1b(B"},
  };
  // The reset between cases returns the pen, screen and cursor to the same start. History carries
  // on, but it grows alike in both Emus.
  const std::string reset = "\x1b[0m\x1b[2J\x1b[H";
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full table" : "table with room");
    Emu whole(12, 4, 20), bytewise(12, 4, 20);
    if (full) {
      // STYLE_TABLE_MAX distinct image cells are more than the table can take, so it ends full, as
      // the assert checks.
      const std::string fill = image_cells(1000, STYLE_TABLE_MAX) + reset;
      whole.feed(fill);
      bytewise.feed(fill);
      ASSERT_EQ(whole.term.style_table.styles.size(), STYLE_TABLE_MAX);
    }
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      whole.feed(c.stream);
      {
        // One performer for all the bytes, as for one chunk: each performer
        // settles the pen when it goes.
        TermPerformer perf{bytewise.term};
        // Handing the proc one byte per call sends every case through the state table and
        // per-character printing.
        for (char b : c.stream) bytewise.proc.advance(perf, std::string_view(&b, 1), MonotonicTime{});
      }
      term_settle(whole.term);
      term_settle(bytewise.term);
      const StyleTable& ta = whole.term.style_table;
      const StyleTable& tb = bytewise.term.style_table;
      // The tables must match entry by entry and in order, not just in size.
      ASSERT_TRUE(std::equal(ta.styles.begin(), ta.styles.end(), tb.styles.begin(), tb.styles.end()));
      const Grid& ga = whole.term.grid;
      for (int32_t l = -int32_t(ga.history()); l < int32_t(ga.lines); ++l)
        for (size_t col = 0; col < ga.columns; ++col)
          expect_same_cell(grid_cell(ga, l, col), grid_cell(bytewise.term.grid, l, col), ta, tb,
                           "line " + std::to_string(l) + " column " + std::to_string(col));
      expect_same_cell(whole.cursor().pen, bytewise.cursor().pen, ta, tb, "pen");
      expect_same_cell(whole.cursor().erase, bytewise.cursor().erase, ta, tb, "erase");
      EXPECT_EQ(whole.cursor().column, bytewise.cursor().column);
      EXPECT_EQ(whole.cursor().line, bytewise.cursor().line);
      EXPECT_EQ(whole.cursor().wrap_pending, bytewise.cursor().wrap_pending);
      // The last graphic character kept by the proc must also agree across both routes.
      EXPECT_EQ(whole.proc.last_graphic_char(), bytewise.proc.last_graphic_char());
      whole.feed(reset);
      bytewise.feed(reset);
    }
  }
}

// Inverse marks a cell VISIBLE_STYLE; bold alone does not.
TEST(TermSgr, VisibleStyleFlag) {
  Emu e;
  e.feed("\x1b[7ma\x1b[0;1mb");
  EXPECT_TRUE(e.cell(0, 0).has(cellflag::VISIBLE_STYLE));
  EXPECT_FALSE(e.cell(0, 1).has(cellflag::VISIBLE_STYLE));
}

// OSC 0 keeps everything after the first semicolon, so the title is "a;b". " hello " is stored
// trimmed. OSC 2 without a semicolon leaves the title, as do OSC 1 and "02". An empty payload
// clears it.
TEST(TermOsc, Titles) {
  Emu e;
  e.feed("\x1b]0;a;b\x07");
  EXPECT_EQ(e.term.title, "a;b");
  e.feed("\x1b]2; hello \x1b\\");
  EXPECT_EQ(e.term.title, "hello");
  e.feed("\x1b]2\x07\x1b]1;x\x07\x1b]02;y\x07");
  EXPECT_EQ(e.term.title, "hello");
  e.feed("\x1b]2;\x07");
  EXPECT_EQ(e.term.title, "");
  e.feed("\x1b]2;ok\x18");  // CAN still dispatches
  EXPECT_EQ(e.term.title, "ok");
  EXPECT_EQ(e.replies(), "");
}

// A link without an id gets a generated one ending "_celerix". "id=a:b=c" takes the id a. A
// semicolon after the parameters stays in the URI, and an empty URI ends the link, so D has none.
TEST(TermOsc, Hyperlinks) {
  Emu e;
  e.feed(
      "\x1b]8;;x\x07"
      "A\x1b]8;id=a:b=c;u\x07"
      "B\x1b]8;;u;v\x07"
      "C\x1b]8;;\x07"
      "D");
  const Hyperlink* a = e.cell(0, 0).hyperlink();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->uri, "x");
  EXPECT_TRUE(a->id.size() > 8 && a->id.substr(a->id.size() - 8) == "_celerix") << a->id;
  const Hyperlink* b = e.cell(0, 1).hyperlink();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->id, "a");
  EXPECT_EQ(b->uri, "u");
  ASSERT_TRUE(e.cell(0, 2).hyperlink());
  EXPECT_EQ(e.cell(0, 2).hyperlink()->uri, "u;v");
  EXPECT_FALSE(e.cell(0, 3).hyperlink());
  EXPECT_FALSE(e.cursor().pen.extra);  // the pen's extra held only the link
}

// stoul reads the leading digits, so consecutive generated ids count up by one.
TEST(TermOsc, GeneratedIdsCount) {
  Emu e;
  e.feed(
      "\x1b]8;;x\x07"
      "A\x1b]8;;y\x07"
      "B");
  std::string a = e.cell(0, 0).hyperlink()->id, b = e.cell(0, 1).hyperlink()->id;
  EXPECT_EQ(std::stoul(b), std::stoul(a) + 1);
}

// Cells printed under one link point to the same Hyperlink object.
TEST(TermOsc, HyperlinkSharedByCells) {
  Emu e;
  e.feed("\x1b]8;id=k;http://e\x07xyz");
  EXPECT_EQ(e.cell(0, 0).hyperlink(), e.cell(0, 2).hyperlink());
}

// An OSC 4 pair without a colour leaves its index unset. A pair with a bad index is skipped and
// the next pair still applies. OSC 10's values set the foreground, background and cursor colours
// in turn; a fourth value leaves index 259 unset. OSC 104 with indices resets only those, skipping
// x; without indices it resets the palette. OSC 110 and 111 reset the foreground and background,
// and OSC 112 resets the cursor.
TEST(TermOsc, ColorOverrides) {
  Emu e;
  e.feed("\x1b]4;1;rgb:ff/00/00\x07");
  ASSERT_TRUE(e.term.colors[1]);
  EXPECT_EQ(*e.term.colors[1], (Rgb{255, 0, 0}));
  e.feed("\x1b]4;256;#fff\x07\x1b]4;2\x07\x1b]4;x;#fff;3;#123456\x07");
  EXPECT_FALSE(e.term.colors[2]);
  EXPECT_EQ(*e.term.colors[3], (Rgb{0x12, 0x34, 0x56}));
  e.feed("\x1b]10;#010203;#040506;#070809;#0a0b0c\x07");
  EXPECT_EQ(*e.term.colors[COLOR_FG], (Rgb{1, 2, 3}));
  EXPECT_EQ(*e.term.colors[COLOR_BG], (Rgb{4, 5, 6}));
  EXPECT_EQ(*e.term.colors[COLOR_CURSOR], (Rgb{7, 8, 9}));
  EXPECT_FALSE(e.term.colors[259]);
  e.feed("\x1b]4;5;#555\x07\x1b]104;3;x;5\x07");
  EXPECT_FALSE(e.term.colors[3]);
  EXPECT_FALSE(e.term.colors[5]);
  EXPECT_TRUE(e.term.colors[1]);
  e.feed("\x1b]104\x07");
  EXPECT_FALSE(e.term.colors[1]);
  e.feed("\x1b]110\x07\x1b]111\x07");
  EXPECT_FALSE(e.term.colors[COLOR_FG]);
  EXPECT_FALSE(e.term.colors[COLOR_BG]);
  EXPECT_TRUE(e.term.colors[COLOR_CURSOR]);
  e.feed("\x1b]112\x07");
  EXPECT_FALSE(e.term.colors[COLOR_CURSOR]);
}

// Colour queries, clipboard reads and writes, and a pointer shape request all produce no bytes for
// the shell.
TEST(TermOsc, QueriesAndClipboardNeverReachTheShell) {
  Emu e;
  e.feed("\x1b]10;?;?\x07\x1b]4;1;?\x1b\\\x1b]52;c;?\x07\x1b]52;c;aGk=\x07\x1b]22;pointer\x07");
  EXPECT_EQ(e.replies(), "");
}

// CursorShape=1 gives a steady beam. "2xyz" still reads as underline. A value of 9 or a missing
// value keeps the shape already set.
TEST(TermOsc, CursorShape) {
  Emu e;
  e.feed("\x1b]50;CursorShape=1\x07");
  ASSERT_TRUE(e.term.cursor_style);
  EXPECT_EQ(e.term.cursor_style->shape, CursorShape::Beam);
  EXPECT_FALSE(e.term.cursor_style->blinking);
  e.feed("\x1b]50;CursorShape=2xyz\x07");
  EXPECT_EQ(e.term.cursor_style->shape, CursorShape::Underline);
  e.feed("\x1b]50;CursorShape=9\x07\x1b]50;CursorShape\x07");
  EXPECT_EQ(e.term.cursor_style->shape, CursorShape::Underline);
}

// A 100,000-byte title is kept whole, and parsing resumes after it, so A lands at column 0.
TEST(TermOsc, LargeArgumentIsHandled) {
  Emu e;
  std::string big(100000, 'x');
  e.feed("\x1b]2;" + big +
         "\x07"
         "A");
  EXPECT_EQ(e.term.title->size(), big.size());
  EXPECT_EQ(e.line(0).substr(0, 1), "A");
}

}  // namespace
}  // namespace vorn::celerix_vt::testing
