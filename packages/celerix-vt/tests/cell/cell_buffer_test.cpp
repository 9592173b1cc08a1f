// The row cell buffer: vector behaviour, the no-extras mark that lets a
// recycled row be emptied without reading its cells, and that every way of
// dropping cells still releases their extras.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vorn/celerix_vt/cell/cell_buffer.hpp"

namespace vorn::celerix_vt {
namespace {

// Builds a cell with only its character set and every other field left at its default, so it
// carries no extra.
Cell plain(char32_t ch) {
  Cell c;
  c.ch = ch;
  return c;
}

// Each copy of the returned cell adds one to the extra's use count, and the tests below check
// those counts.
Cell linked(char32_t ch, const ExtraRef& extra) {
  Cell c = plain(ch);
  c.extra = extra;
  return c;
}

// The scratch cell is destroyed on return, so the caller's reference is the only one left; the
// tests rely on this when they expect a use count of 1 once every cell is gone.
ExtraRef some_extra() {
  Cell c;
  cell_set_hyperlink(c, std::make_shared<const Hyperlink>(Hyperlink{"", "https://example.invalid/"}));
  return c.extra;
}

// Gives only the characters in order, so contents can be compared as a string regardless of style,
// flags or extras.
std::u32string text(const CellBuffer& b) {
  std::u32string s;
  for (const Cell& c : b) s.push_back(c.ch);
  return s;
}

// Every step runs on the same buffer, so each expectation depends on what the earlier steps left.
// Writable access clears the mark although nothing is written, and cutting linked cells off keeps
// it cleared; only a recheck or a clear sets it again.
TEST(CellBuffer, MarkFollowsWhatIsWritten) {
  const ExtraRef extra = some_extra();
  Cell pen;
  Cell linked_pen = linked(U' ', extra);
  const unsigned char abc[] = {'a', 'b', 'c'};
  const char32_t wide[] = {U'\u4E2D'};
  struct Step {
    const char* what;
    std::function<void(CellBuffer&)> run;
    bool no_extras;
  };
  const Step steps[] = {
      {"a fresh buffer", [](CellBuffer&) {}, true},
      {"appending plain cells", [](CellBuffer& b) { b.push_back(plain(U'x')); }, true},
      {"append_fill without an extra",
       [&](CellBuffer& b) {
         // Room for the three cells the fill adds is reserved before appending.
         b.reserve(b.size() + 3);
         b.append_fill(abc, 3, pen, 0);
       },
       true},
      {"append_wide without an extra",
       [&](CellBuffer& b) {
         b.reserve(b.size() + 2);
         // One wide character takes a lead cell and a tail cell, hence the two reserved cells.
         b.append_wide(wide, 1, pen, cellflag::DOUBLE_WIDTH, cellflag::WIDE_TAIL);
       },
       true},
      {"reading through a const view", [](CellBuffer& b) { (void)std::as_const(b)[0]; }, true},
      {"shrinking", [](CellBuffer& b) { b.truncate(2); }, true},
      {"growing with a plain cell", [](CellBuffer& b) { b.resize(6, plain(U'y')); }, true},
      {"writable access", [](CellBuffer& b) { (void)b[0]; }, false},
      {"a recheck that finds nothing", [](CellBuffer& b) { b.recheck_extras(); }, true},
      {"appending a cell with an extra", [&](CellBuffer& b) { b.push_back(linked(U'z', extra)); }, false},
      {"a recheck that finds the extra", [](CellBuffer& b) { b.recheck_extras(); }, false},
      {"emptying", [](CellBuffer& b) { b.clear(); }, true},
      {"append_fill with a linked pen",
       [&](CellBuffer& b) {
         b.reserve(3);
         b.append_fill(abc, 3, linked_pen, 0);
       },
       false},
      {"cutting the linked cells off", [](CellBuffer& b) { b.truncate(0); }, false},
      {"a recheck of the empty buffer", [](CellBuffer& b) { b.recheck_extras(); }, true},
      {"growing with a linked cell", [&](CellBuffer& b) { b.resize(2, linked(U'q', extra)); }, false},
  };
  // Sizes across the steps: 0, 1, 4, 6, 6, 2, 6.
  CellBuffer b;
  for (const Step& s : steps) {
    s.run(b);
    EXPECT_EQ(b.holds_no_extras(), s.no_extras) << s.what;
  }
}

// The fill builds cells in groups and writes each whole: every length around
// a group's edge, from an odd start, over storage that still holds the bytes
// of dropped linked cells (a stale extra pointer, other style and flags).
TEST(CellBuffer, AppendFillWritesEveryCellWhole) {
  const ExtraRef extra = some_extra();
  // The expectation takes each byte as its own code point, so 0xE9 must become U+00E9 and is not
  // decoded as UTF-8.
  const unsigned char chars[] = {'a', 0xE9, 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q'};
  Cell pen;
  pen.style_id = 0xBEEF;
  // Includes a bit outside the named flags; the cells must store this value exactly as given.
  const uint16_t flags = cellflag::VISIBLE_STYLE | 0x0100;
  // The lengths sit around 4, 8 and 16, so fills end on, just before and just after a group edge.
  for (size_t n : {0, 1, 3, 4, 5, 7, 8, 9, 16, 17}) {
    for (bool with_link : {false, true}) {
      Cell p = pen;
      if (with_link) p.extra = extra;
      CellBuffer b;
      b.reserve(1 + n);
      Cell dirty = linked(U'#', extra);
      dirty.style_id = 7;
      dirty.flags = cellflag::DOUBLE_WIDTH;
      for (size_t i = 0; i <= n; ++i) b.push_back(dirty);
      // Drops the dirty cells so the fill starts at index 1 over stale storage; the count is read
      // only after this.
      b.truncate(1);
      const uint32_t refs = extra.use_count();
      b.append_fill(chars, n, p, flags);
      ASSERT_EQ(b.size(), 1 + n);
      for (size_t k = 0; k < n; ++k) {
        const Cell& c = std::as_const(b)[1 + k];
        EXPECT_EQ(c.ch, char32_t(chars[k])) << n << " cells, cell " << k;
        EXPECT_EQ(c.style_id, 0xBEEF) << n << " cells, cell " << k;
        EXPECT_EQ(c.flags, flags) << n << " cells, cell " << k;
        EXPECT_EQ(c.extra.get(), with_link ? extra.get() : nullptr) << n << " cells, cell " << k;
      }
      // The fill adds one reference per cell with a linked pen and none with a plain one.
      EXPECT_EQ(extra.use_count(), refs + (with_link ? n : 0)) << n << " cells";
    }
  }
}

TEST(CellBuffer, EveryWayOfDroppingCellsReleasesTheirExtras) {
  const ExtraRef extra = some_extra();
  struct Case {
    const char* what;
    std::function<void(CellBuffer&)> drop;
    std::u32string left;
  };
  const Case cases[] = {
      {"clear", [](CellBuffer& b) { b.clear(); }, U""},
      {"truncate", [](CellBuffer& b) { b.truncate(1); }, U"a"},
      {"pop_back", [](CellBuffer& b) { b.pop_back(), b.pop_back(), b.pop_back(); }, U"a"},
      {"erase_front", [](CellBuffer& b) { b.erase_front(3); }, U"d"},
      {"resize smaller", [](CellBuffer& b) { b.resize(1); }, U"a"},
      {"move-assigned over", [](CellBuffer& b) { b = CellBuffer{plain(U'n')}; }, U"n"},
      {"copy-assigned over", [](CellBuffer& b) { b = CellBuffer(2, plain(U'c')); }, U"cc"},
  };
  for (const Case& c : cases) {
    {
      // The pushed and popped cell checks that pop_back releases its reference; the count of 3 is
      // the local reference plus the two linked cells.
      CellBuffer b{plain(U'a'), linked(U'b', extra), linked(U'c', extra), plain(U'd')};
      b.push_back(linked(U'e', extra));
      b.pop_back();
      ASSERT_EQ(extra.use_count(), 3u) << c.what;
      c.drop(b);
      EXPECT_EQ(text(b), c.left) << c.what;
      // Whatever is left, none of the dropped linked cells may still hold a reference.
      EXPECT_EQ(extra.use_count(), 1u) << c.what;
    }
    // The count must stay at 1 after the buffer is destroyed, so dropped cells are not released a
    // second time.
    EXPECT_EQ(extra.use_count(), 1u) << c.what;
  }
  {
    CellBuffer b{linked(U'x', extra)};
    ASSERT_EQ(extra.use_count(), 2u);
  }
  EXPECT_EQ(extra.use_count(), 1u) << "destructor";
}

TEST(CellBuffer, CopiesMovesAndGrowthKeepTheCells) {
  const ExtraRef extra = some_extra();
  CellBuffer b;
  for (char32_t c = U'a'; c <= U'z'; ++c) b.push_back(c == U'm' ? linked(c, extra) : plain(c));
  EXPECT_EQ(text(b), U"abcdefghijklmnopqrstuvwxyz");
  EXPECT_GE(b.capacity(), 26u);
  EXPECT_EQ(extra.use_count(), 2u);

  // Only 'm' is linked, so copying the buffer adds exactly one reference.
  CellBuffer copy = b;
  EXPECT_EQ(copy, b);
  EXPECT_EQ(extra.use_count(), 3u);
  EXPECT_FALSE(copy.holds_no_extras());

  // A move hands the cells over without touching the count and leaves the source empty and marked
  // as holding no extras.
  CellBuffer moved = std::move(copy);
  EXPECT_EQ(moved, b);
  EXPECT_TRUE(copy.empty());
  EXPECT_TRUE(copy.holds_no_extras());
  EXPECT_EQ(extra.use_count(), 3u);

  // The front insert and erase and the regrowth to 1000 must keep both the cells and the reference
  // count unchanged.
  moved.push_front(plain(U'0'));
  moved.erase_front(1);
  EXPECT_EQ(moved, b);
  moved.reserve(1000);
  EXPECT_EQ(moved, b);
  EXPECT_EQ(extra.use_count(), 3u);
}

}  // namespace
}  // namespace vorn::celerix_vt
