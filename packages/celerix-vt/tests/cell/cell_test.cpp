// Styles, interning, the pen's attributes and cell equality.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <vorn/quillon/sgr.hpp>

#include "vorn/celerix_vt/cell/cell.hpp"
#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {
namespace {

using quillon::SgrAttribute;
using quillon::SgrColor;
using quillon::SgrKind;

struct Pen {
  StyleTable table;
  Cell pen;
  Cell erase;
  void apply(SgrKind k, std::optional<quillon::SgrColor> c = std::nullopt) {
    pen_set_attribute(pen, erase, table, quillon::SgrAttribute{k, c});
  }
  Style style() const { return pen.style(table); }
};

TEST(StyleTable, DefaultIsEntryZeroAndEqualStylesShareAnId) {
  StyleTable t;
  ASSERT_EQ(t.styles.size(), 1u);
  EXPECT_EQ(t.styles[0], Style{});
  Style red;
  red.fg = Color::named(1);
  const uint16_t a = t.intern(red);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(t.intern(red), a);
  // Named colours compare by index only; byte 1 is not part of the value.
  Style red2 = red;
  red2.fg.b1 = 77;
  EXPECT_EQ(t.intern(red2), a);
  EXPECT_EQ(t.styles.size(), 2u);
}

// Equality sees only a colour's value; the table interns by the same
// rule, so equal colours share an id whatever the bytes outside the value.
TEST(StyleTable, ColorsCompareAndInternByTheirValue) {
  struct Pair {
    Color a, b;
    bool equal;
  };
  const Pair pairs[] = {
      {Color{Color::NAMED, 9, 1, 0}, Color::named(1), true},
      {Color::named(1), Color::named(257), false},
      {Color{Color::INDEXED, 196, 4, 5}, Color::indexed(196), true},
      {Color::indexed(1), Color::named(1), false},
      {Color::rgb(1, 2, 3), Color::rgb(1, 2, 4), false},
      {Color::rgb(0, 0, 0), Color::named(0), false},
      {Color{Color::ABSENT, 1, 2, 3}, Color{Color::ABSENT, 0, 0, 0}, true},
  };
  for (const Pair& p : pairs) {
    EXPECT_EQ(p.a == p.b, p.equal) << int(p.a.kind) << " " << int(p.b.kind);
    StyleTable t;
    Style x, y;
    x.bg = p.a;
    y.bg = p.b;
    EXPECT_EQ(t.intern(x) == t.intern(y), p.equal) << int(p.a.kind) << " " << int(p.b.kind);
  }
}

// Interns nth(0), nth(1), ... until the table is full, each getting an id;
// `each` sees the ids so far after every one.
template <class Nth>
std::vector<uint16_t> fill_up(StyleTable& t, Nth nth,
                              const std::function<void(const std::vector<uint16_t>&)>& each = {}) {
  std::vector<uint16_t> ids;
  for (uint32_t i = 0; t.styles.size() < STYLE_TABLE_MAX; ++i) {
    const uint16_t id = t.intern(nth(i));
    EXPECT_NE(id, OVERFLOW_ID) << i;
    if (id == OVERFLOW_ID) break;
    ids.push_back(id);
    if (each) each(ids);
  }
  return ids;
}

// Style i is found again by its value under ids[i], and ids[i] names it.
template <class Nth>
void expect_each_found(StyleTable& t, const std::vector<uint16_t>& ids, Nth nth) {
  for (uint32_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(t.intern(nth(i)), ids[i]) << i << " of " << ids.size();
    ASSERT_EQ(t.at(ids[i]), nth(i)) << i << " of " << ids.size();
  }
}

// The table finds every style it holds by its value, through each doubling
// of its index and once full, whatever styles share a group of tags or a
// tag; a new style past the last id is OVERFLOW_ID and changes nothing.
TEST(StyleTable, EveryStyleKeepsItsIdThroughGrowthAndAFullTable) {
  auto nth = [](uint32_t i) {
    Style s;
    if (i % 3 == 0) {
      s.fg = Color::rgb(uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16));
    } else if (i % 3 == 1) {
      s.bg = Color::indexed(uint8_t(i));
      s.fg = Color::named(uint16_t(i >> 8));
    } else {
      s.underline_color = Color::rgb(uint8_t(i), uint8_t(i >> 8), 1);
      s.attrs = uint16_t(i >> 16);
    }
    return s;
  };
  StyleTable t;
  const std::vector<uint16_t> ids = fill_up(t, nth, [&](const std::vector<uint16_t>& so_far) {
    if (so_far.size() % 4099 == 1) expect_each_found(t, so_far, nth);
  });
  expect_each_found(t, ids, nth);
  Style named_with_noise = nth(1);
  named_with_noise.fg.b1 = 99;
  EXPECT_EQ(t.intern(named_with_noise), ids[1]);
  EXPECT_EQ(t.intern(nth(uint32_t(ids.size()) + 7)), OVERFLOW_ID);
  EXPECT_EQ(t.styles.size(), STYLE_TABLE_MAX);
}

TEST(Pen, AttributeTable) {
  struct Case {
    const char* name;
    std::vector<SgrAttribute> attrs;
    uint16_t want_attrs;
    bool visible;
  };
  const SgrColor blue = SgrColor::make_named(4);
  const std::vector<Case> cases = {
      {"bold then cancel bold-dim", {{SgrKind::Bold}, {SgrKind::CancelBoldDim}}, 0, false},
      {"dim then cancel bold keeps dim", {{SgrKind::Dim}, {SgrKind::CancelBold}}, attr::DIM, false},
      {"double then single underline", {{SgrKind::DoubleUnderline}, {SgrKind::Underline}}, 0x100, true},
      {"blink slow", {{SgrKind::BlinkSlow}}, attr::BLINK, false},
      {"blink fast is the same bit", {{SgrKind::BlinkFast}}, attr::BLINK, false},
      {"reverse is visible", {{SgrKind::Reverse}}, attr::INVERSE, true},
      {"hidden is visible", {{SgrKind::Hidden}}, attr::HIDDEN, true},
      {"strike is visible", {{SgrKind::Strike}}, attr::STRIKEOUT, true},
      {"curly underline", {{SgrKind::Undercurl}}, 0x300, true},
      {"italic is not visible", {{SgrKind::Italic}}, attr::ITALIC, false},
      {"colours only", {{SgrKind::Foreground, blue}, {SgrKind::Background, blue}}, 0, false},
      {"cancel underline keeps underline colour",
       {{SgrKind::UnderlineColor, blue}, {SgrKind::DashedUnderline}, {SgrKind::CancelUnderline}},
       attr::UNDERLINE_COLOR,
       false},
      {"reset", {{SgrKind::Bold}, {SgrKind::Reverse}, {SgrKind::Reset}}, 0, false},
  };
  for (const Case& c : cases) {
    Pen p;
    for (const SgrAttribute& a : c.attrs) p.apply(a.kind, a.color);
    EXPECT_EQ(p.style().attrs, c.want_attrs) << c.name;
    EXPECT_EQ(p.pen.has(cellflag::VISIBLE_STYLE), c.visible) << c.name;
  }
}

TEST(Pen, ResetGivesStyleZeroAndUnderlineColorSurvivesCancel) {
  Pen p;
  p.apply(SgrKind::Foreground, SgrColor::make_rgb(1, 2, 3));
  EXPECT_NE(p.pen.style_id, 0);
  p.apply(SgrKind::Reset);
  EXPECT_EQ(p.pen.style_id, 0);

  p.apply(SgrKind::UnderlineColor, SgrColor::make_indexed(9));
  p.apply(SgrKind::Underline);
  p.apply(SgrKind::CancelUnderline);
  EXPECT_EQ(p.style().underline_color, Color::indexed(9));
  p.apply(SgrKind::UnderlineColor);  // SGR 59
  EXPECT_EQ(p.style().underline_color, Color::named(NAMED_FOREGROUND));
  EXPECT_EQ(p.style().attrs & attr::UNDERLINE_COLOR, 0);
}

TEST(Pen, EraseTemplateFollowsOnlyTheBackground) {
  Pen p;
  p.apply(SgrKind::Background, SgrColor::make_rgb(10, 20, 30));
  EXPECT_EQ(p.erase.style(p.table).bg, Color::rgb(10, 20, 30));
  EXPECT_EQ(p.erase.style(p.table).fg, Color::named(NAMED_FOREGROUND));
  EXPECT_EQ(p.erase.style(p.table).attrs, 0);
  // Bold and a new foreground leave the template alone, and so does an
  // equal background.
  p.erase.ch = U'x';  // marker: a replaced template would be a space again
  p.apply(SgrKind::Bold);
  p.apply(SgrKind::Foreground, SgrColor::make_named(3));
  p.apply(SgrKind::Background, SgrColor::make_rgb(10, 20, 30));
  EXPECT_EQ(p.erase.ch, U'x');
  p.apply(SgrKind::Background, SgrColor::make_indexed(5));
  EXPECT_EQ(p.erase.ch, U' ');
  EXPECT_EQ(p.erase.style(p.table).bg, Color::indexed(5));
  EXPECT_EQ(p.erase.style(p.table).attrs, 0);
}

// True colours that differ in one byte, as an image's neighbouring cells
// do, up to the table's limit: each finds its own id again, none another's,
// and a full table refuses new styles without growing.
TEST(StyleTable, AFullTableOfNearColorsFindsEachStyleByItsOwnId) {
  StyleTable t;
  auto nth = [](uint32_t i) {
    Style s;
    s.fg = Color::rgb(uint8_t(i), uint8_t(i >> 8), 7);
    s.bg = Color::rgb(7, uint8_t(i >> 8), uint8_t(i));
    s.attrs = uint16_t(i >> 16);
    return s;
  };
  const std::vector<uint16_t> ids = fill_up(t, nth);
  expect_each_found(t, ids, nth);
  Style fresh = nth(0);
  fresh.underline_color = Color::indexed(3);
  EXPECT_EQ(t.intern(fresh), OVERFLOW_ID);
  EXPECT_EQ(t.intern(nth(uint32_t(ids.size()))), OVERFLOW_ID);
  EXPECT_EQ(t.styles.size(), STYLE_TABLE_MAX);
  EXPECT_EQ(t.intern(Style{}), 0);
}

TEST(StyleTable, OverflowMovesTheStyleIntoTheExtra) {
  StyleTable t;
  for (uint32_t i = 1; t.styles.size() < STYLE_TABLE_MAX; ++i) {
    Style s;
    s.fg = Color::rgb(uint8_t(i), uint8_t(i >> 8), uint8_t(i >> 16));
    ASSERT_NE(t.intern(s), OVERFLOW_ID);
  }
  Style extra_style;
  extra_style.bg = Color::rgb(200, 201, 202);
  extra_style.attrs = attr::INVERSE;
  Cell c;
  cell_set_style(c, t, extra_style);
  EXPECT_EQ(c.style_id, OVERFLOW_ID);
  ASSERT_TRUE(c.extra);
  EXPECT_EQ(c.style(t), extra_style);
  EXPECT_TRUE(c.has(cellflag::VISIBLE_STYLE));
  EXPECT_EQ(t.styles.size(), STYLE_TABLE_MAX);

  // An interned style removes the extra's style and the emptied extra.
  cell_set_style(c, t, Style{});
  EXPECT_EQ(c.style_id, 0);
  EXPECT_FALSE(c.extra);
  EXPECT_FALSE(c.has(cellflag::VISIBLE_STYLE));

  // An extra that still holds a zero-width character stays.
  cell_set_style(c, t, extra_style);
  cell_push_zerowidth(c, 0x301);
  cell_set_style(c, t, Style{});
  ASSERT_TRUE(c.extra);
  EXPECT_FALSE(c.extra->style);
  EXPECT_EQ(c.extra->zerowidth.size(), 1u);
}

TEST(ZeroWidthMemo, EqualPushesShareARecordAndChangesStayPerCell) {
  ZeroWidthMemo memo;
  Cell a, b;
  memo.push(a, 0x200D);
  memo.push(b, 0x200D);
  ASSERT_TRUE(a.extra);
  EXPECT_EQ(a.extra, b.extra);  // one record for both
  memo.push(a, 0x1F469);
  memo.push(b, 0x1F469);
  EXPECT_EQ(a.extra, b.extra);
  EXPECT_EQ(a.extra->zerowidth, (std::vector<char32_t>{0x200D, 0x1F469}));

  // A push that differs gives b its own record; a keeps what it had.
  memo.push(b, 0x301);
  EXPECT_NE(a.extra, b.extra);
  EXPECT_EQ(a.extra->zerowidth, (std::vector<char32_t>{0x200D, 0x1F469}));
  EXPECT_EQ(b.extra->zerowidth, (std::vector<char32_t>{0x200D, 0x1F469, 0x301}));

  // The same character after records of different content gives different
  // records, and after a record that only its cell holds, that record.
  auto link = std::make_shared<const Hyperlink>(Hyperlink{"", "http://x"});
  Cell c;
  cell_set_hyperlink(c, link);
  const CellExtra* own = c.extra.get();
  memo.push(c, 0x200D);
  EXPECT_EQ(c.extra.get(), own);
  EXPECT_EQ(c.extra->hyperlink, link);
  Cell d;
  memo.push(d, 0x200D);
  EXPECT_EQ(d.extra->hyperlink, nullptr);
  EXPECT_EQ(d.extra->zerowidth, std::vector<char32_t>{0x200D});
}

TEST(Cell, BrokenStyleInvariantsAreFaults) {
  StyleTable t;
  Cell c;
  c.style_id = OVERFLOW_ID;
  EXPECT_THROW((void)c.style(t), VtFault);
  try {
    (void)c.style(t);
  } catch (const VtFault& e) {
    EXPECT_STREQ(e.what(), "Cell::style: OVERFLOW_ID without extra.style payload");
  }
  c.style_id = 5;
  EXPECT_THROW((void)c.style(t), VtFault);
}

TEST(Cell, EqualityAndCopyOnWrite) {
  auto h1 = std::make_shared<const Hyperlink>(Hyperlink{"id", "http://x"});
  auto h2 = std::make_shared<const Hyperlink>(Hyperlink{"id", "http://x"});
  Cell a, b;
  a.ch = b.ch = U'a';
  cell_set_hyperlink(a, h1);
  cell_set_hyperlink(b, h2);
  EXPECT_TRUE(cell_eq(a, b));  // separately made, equal links

  Cell c = a;  // shares the extra
  EXPECT_EQ(a.extra.use_count(), 2u);
  cell_push_zerowidth(c, 0x301);
  EXPECT_EQ(a.extra.use_count(), 1u);
  EXPECT_TRUE(a.extra->zerowidth.empty());  // the change did not show in a
  EXPECT_FALSE(cell_eq(a, c));               // differs only in zero-width characters
  EXPECT_EQ(c.extra->hyperlink, h1);         // the copy keeps the same link

  Cell d = a;
  d.flags = cellflag::SOFT_WRAP;
  EXPECT_FALSE(cell_eq(a, d));
  Cell plain;
  plain.ch = U'a';
  EXPECT_FALSE(cell_eq(a, plain));
  cell_set_hyperlink(a, nullptr);
  EXPECT_FALSE(a.extra);
  EXPECT_TRUE(cell_eq(a, plain));
}

TEST(Cell, ClearPredicates) {
  struct Case {
    char32_t ch;
    uint16_t style;
    uint16_t flags;
    bool zw;
    bool clear;
    bool clear_any;
  };
  const Case cases[] = {
      {U' ', 0, 0, false, true, true},
      {U'\t', 0, 0, false, true, true},
      {U' ', 3, 0, false, false, true},
      {U'a', 0, 0, false, false, false},
      {U' ', 0, cellflag::SOFT_WRAP, false, false, false},
      {U' ', 0, cellflag::WIDE_TAIL, false, false, false},
      {U' ', 0, cellflag::DOUBLE_WIDTH, false, true, true},  // 0x02 is not in the mask
      {U' ', 0, cellflag::VISIBLE_STYLE, false, false, false},
      {U' ', 0, 0x80, false, false, false},
      {U' ', 0, 0, true, false, false},
  };
  for (const Case& c : cases) {
    Cell cell;
    cell.ch = c.ch;
    cell.style_id = c.style;
    cell.flags = c.flags;
    if (c.zw) cell_push_zerowidth(cell, 0x301);
    EXPECT_EQ(cell_is_clear(cell), c.clear) << uint32_t(c.ch) << " " << c.flags;
    EXPECT_EQ(cell_is_clear_any_style(cell), c.clear_any) << uint32_t(c.ch) << " " << c.flags;
  }
}

// Styles an extra can hold in its word and styles it cannot, and a record
// for comparison: the word is the fast route, a record holding only the
// style the slow one.
Style style_of(Color fg, Color bg, uint16_t attrs, Color ul = Color::named(NAMED_FOREGROUND)) {
  Style s;
  s.fg = fg;
  s.bg = bg;
  s.attrs = attrs;
  s.underline_color = ul;
  return s;
}

struct ExtraStyleCase {
  const char* name;
  Style style;
  bool in_word;
};

const ExtraStyleCase kExtraStyles[] = {
    {"default", Style{}, true},
    {"rgb both", style_of(Color::rgb(255, 0, 128), Color::rgb(1, 254, 3), 0), true},
    {"rgb extremes", style_of(Color::rgb(255, 255, 255), Color::rgb(0, 0, 0), 0), true},
    {"indexed", style_of(Color::indexed(255), Color::indexed(0), attr::BOLD), true},
    {"named", style_of(Color::named(15), Color::named(NAMED_BACKGROUND), attr::INVERSE), true},
    {"named past the basic ones", style_of(Color::named(0xFFFF), Color::named(258), 0), true},
    {"every attribute and underline kind", style_of(Color::rgb(9, 8, 7), Color::indexed(3), 0x07FF), true},
    {"dashed underline, italic", style_of(Color::named(3), Color::rgb(3, 2, 1), 0x0502), true},
    {"absent kinds", style_of(Color{Color::ABSENT, 0, 0, 0}, Color{Color::ABSENT, 0, 0, 0}, 0), true},
    {"an underline colour",
     style_of(Color::rgb(1, 2, 3), Color::rgb(4, 5, 6), attr::UNDERLINE_COLOR | 0x0100, Color::indexed(9)), false},
    {"an underline colour of rgb",
     style_of(Color::named(1), Color::named(2), attr::UNDERLINE_COLOR, Color::rgb(0, 0, 0)), false},
    {"attribute bits past the known ones", style_of(Color::rgb(1, 2, 3), Color::rgb(4, 5, 6), 0x0800), false},
    {"a kind past the known ones", style_of(Color{7, 1, 2, 3}, Color::rgb(4, 5, 6), 0), false},
};

Cell with_record_style(const Style& s) {
  Cell c;
  c.ch = U'x';
  c.style_id = OVERFLOW_ID;
  c.extra.make_mut().style = s;
  return c;
}

TEST(CellExtra, AStyleAloneIsHeldInTheWordAndReadsAsARecordHoldingIt) {
  StyleTable table;
  for (const ExtraStyleCase& k : kExtraStyles) {
    SCOPED_TRACE(k.name);
    Cell fast;
    fast.ch = U'x';
    fast.style_id = OVERFLOW_ID;
    cell_set_extra_style(fast, k.style);
    const Cell slow = with_record_style(k.style);
    EXPECT_EQ(fast.extra.is_inline(), k.in_word);
    ASSERT_TRUE(fast.extra.has_style());
    EXPECT_EQ(fast.extra.style(), k.style);
    EXPECT_EQ(fast.style(table), slow.style(table));
    EXPECT_TRUE(cell_eq(fast, slow));
    EXPECT_TRUE(cell_eq(slow, fast));
    EXPECT_FALSE(fast.has_zerowidth());
    EXPECT_EQ(fast.hyperlink(), nullptr);
    EXPECT_EQ(fast.extra.use_count(), 1u);

    // A copy is an equal word; changing it makes a record of its own.
    Cell copy = fast;
    EXPECT_EQ(copy.extra, fast.extra);
    cell_push_zerowidth(copy, 0x301);
    EXPECT_FALSE(copy.extra.is_inline());
    EXPECT_EQ(copy.extra.style(), k.style);
    EXPECT_EQ(copy.extra->zerowidth, std::vector<char32_t>{0x301});
    EXPECT_FALSE(fast.has_zerowidth());
    EXPECT_FALSE(cell_eq(copy, fast));

    // A hyperlink added and taken away again leaves the style as it was.
    Cell linked = fast;
    auto link = std::make_shared<const Hyperlink>(Hyperlink{"i", "http://x"});
    cell_set_hyperlink(linked, link);
    EXPECT_EQ(linked.hyperlink(), link.get());
    EXPECT_EQ(linked.extra.style(), k.style);
    cell_set_hyperlink(linked, nullptr);
    EXPECT_EQ(linked.extra.is_inline(), k.in_word);
    EXPECT_TRUE(cell_eq(linked, fast));

    // An interned style lets the word go, as it lets a record go.
    Cell dropped = fast;
    cell_set_style(dropped, table, Style{});
    EXPECT_FALSE(dropped.extra);
    EXPECT_EQ(dropped.style_id, 0);
  }
}

TEST(CellExtra, StylesInTheWordDifferAsTheirStylesDo) {
  for (const ExtraStyleCase& a : kExtraStyles) {
    for (const ExtraStyleCase& b : kExtraStyles) {
      Cell x, y;
      x.ch = y.ch = U'x';
      x.style_id = y.style_id = OVERFLOW_ID;
      cell_set_extra_style(x, a.style);
      cell_set_extra_style(y, b.style);
      const bool same = a.style == b.style;
      EXPECT_EQ(cell_eq(x, y), same) << a.name << " / " << b.name;
      EXPECT_EQ(cell_eq(x, with_record_style(b.style)), same) << a.name << " / " << b.name;
      EXPECT_EQ(x.extra == y.extra, same && a.in_word) << a.name << " / " << b.name;
    }
  }
  // A Named colour's byte 1 is not part of its value: the word drops it.
  Cell x, y;
  cell_set_extra_style(x, style_of(Color{Color::NAMED, 7, 3, 0}, Color::named(1), 0));
  cell_set_extra_style(y, style_of(Color::named(3), Color::named(1), 0));
  EXPECT_EQ(x.extra, y.extra);
}

// style_apply_sgr (the fast route) beside quillon's reader applying one
// attribute at a time (the slow one), from several styles, over a table of
// parameter lists and random ones.
quillon::Params params_of(std::string_view text) {
  quillon::Params p;
  uint32_t v = 0;
  for (char c : text) {
    if (c == ';' || c == ':') {
      if (c == ';')
        p.push(uint16_t(v));
      else
        p.extend(uint16_t(v));
      v = 0;
    } else {
      v = std::min<uint32_t>(v * 10 + uint32_t(c - '0'), 65535);
    }
  }
  p.push(uint16_t(v));
  return p;
}

Style slow_sgr(Style s, const quillon::Params& p) {
  quillon::SgrReader reader(p);
  SgrAttribute a{};
  while (reader.read(a)) style_apply_attribute_in_place(s, a);
  return s;
}

TEST(StyleApplySgr, GivesWhatEachAttributeInTurnGives) {
  std::vector<std::string> lists = {
      "",
      "0",
      "1;2;3;4;5;6;7;8;9",
      "21;22;23;24;25;26;27;28;29",
      "30;41;92;103;39;49",
      "37;47;90;100;97;107",
      "38;5;196",
      "38;5;300;4",
      "38;5",
      "38",
      "48;2;10;20;30",
      "38;2;300;4;5",
      "38;2;1;2",
      "38;2;1;2;256;7",
      "38;7;1",
      "38:2::10:20:30",
      "38:2:9:10:20:30",
      "38:2:1:2",
      "38:5:196",
      "38:5:256",
      "48:5",
      "58:2::255:0:0",
      "58;2;255;0;0;59",
      "58;5;9;24",
      "58:5:9:1:2:3",
      "4:3",
      "4:0",
      "4:9",
      "4:1:2",
      "1:2",
      "0:1",
      "38;5:1;2",
      "38;2;1:9;2;3",
      "48;5;255;58;2;0;0;0;38;2;0;0;0",
      "108;65535;53;10;20;60;89;98;99",
      "1;0;2",
      "7;27;8;28;9;29;5;25",
      "4;21;2;22;1;23;3",
  };
  for (uint16_t v = 0; v <= 110; ++v) lists.push_back(std::to_string(v));
  std::string all_slots;
  for (int i = 0; i < 32; ++i) all_slots += (i ? ";" : "") + std::to_string(30 + i % 10);
  lists.push_back(all_slots);
  // Random lists from the values that mean something, and some that do not.
  std::mt19937 rng(36);
  const uint16_t values[] = {0,  1,  2,  3,  4,  5,  7,  9,   21,  22,  24,  27,  30,  37,  38,    39, 40,
                             47, 48, 49, 58, 59, 90, 97, 100, 107, 108, 255, 256, 300, 999, 65535, 6};
  for (int n = 0; n < 3000; ++n) {
    std::string list;
    const size_t count = 1 + rng() % 14;
    for (size_t i = 0; i < count; ++i) {
      if (i) list += rng() % 5 == 0 ? ":" : ";";
      if (rng() % 12) list += std::to_string(values[rng() % std::size(values)]);
    }
    lists.push_back(list);
  }
  const Style starts[] = {
      Style{},
      style_of(Color::rgb(1, 2, 3), Color::indexed(4), attr::BOLD | attr::ITALIC | 0x0300),
      style_of(Color::named(5), Color::rgb(7, 7, 7), attr::UNDERLINE_COLOR | attr::INVERSE, Color::indexed(200)),
  };
  for (const std::string& list : lists) {
    const quillon::Params p = params_of(list);
    for (const Style& start : starts) {
      Style fast = start;
      style_apply_sgr(fast, p);
      const Style slow = slow_sgr(start, p);
      EXPECT_EQ(std::memcmp(&fast, &slow, sizeof(Style)), 0) << "CSI " << list << " m";
    }
  }
}

}  // namespace
}  // namespace vorn::celerix_vt
