// Styles, interning, the pen's attributes and cell equality.
#include <gtest/gtest.h>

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
  const Style& style() const { return pen.style(table); }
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
  std::vector<uint16_t> ids;
  for (uint32_t i = 0; t.styles.size() < STYLE_TABLE_MAX; ++i) {
    const uint16_t id = t.intern(nth(i));
    ASSERT_NE(id, OVERFLOW_ID) << i;
    ids.push_back(id);
  }
  for (uint32_t i = 0; i < ids.size(); ++i) {
    ASSERT_EQ(t.intern(nth(i)), ids[i]) << i;
    ASSERT_EQ(t.at(ids[i]), nth(i)) << i;
  }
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

}  // namespace
}  // namespace vorn::celerix_vt
