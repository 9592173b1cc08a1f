// The scrollback ring: scrolling regions against a plain model, history
// limits, the view offset, repacking and resets.
#include <gtest/gtest.h>

#include <random>

#include "grid_testing.hpp"
#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {
namespace {

using testing::line_text;
using testing::write_text;

std::u32string label(int n) { return U"L" + std::u32string(1, char32_t(U'A' + n % 26)) + char32_t(U'a' + n / 26 % 26); }

TEST(Grid, NewAndFirstScrollAllocatesSlotsInSteps) {
  Grid g = grid_new(24, 80, 10000);
  EXPECT_EQ(g.storage.slots.size(), 24u);
  EXPECT_EQ(g.storage.len, 24u);
  EXPECT_EQ(g.history(), 0u);
  grid_scroll_up(g, 0, 24, 1);
  EXPECT_EQ(g.storage.slots.size(), 1024u);
  EXPECT_EQ(g.history(), 1u);
}

TEST(Grid, ScrollingTheFullScreenByMoreThanItsLines) {
  Grid g = grid_new(24, 80, 10000);
  for (int i = 0; i < 24; ++i) write_text(g, i, label(i));
  grid_scroll_up(g, 0, 24, 30);
  EXPECT_EQ(g.history(), 30u);
  EXPECT_EQ(line_text(g, -30), label(0));
  EXPECT_EQ(line_text(g, -7), label(23));
  EXPECT_EQ(line_text(g, -6), U"");
  for (int i = 0; i < 24; ++i) EXPECT_EQ(line_text(g, i), U"");
}

TEST(Grid, ScrollOnAGridWithoutHistoryByMoreThanItsLinesOnlyClears) {
  Grid g = grid_new(5, 10, 0);
  for (int i = 0; i < 5; ++i) write_text(g, i, label(i));
  grid_scroll_up(g, 0, 5, 9);
  EXPECT_EQ(g.history(), 0u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(line_text(g, i), U"");
}

TEST(Grid, RegionBelowTheTopScrolledByItsSizeOnlyResets) {
  Grid g = grid_new(24, 80, 100);
  for (int i = 0; i < 24; ++i) write_text(g, i, label(i));
  grid_scroll_up(g, 5, 10, 7);
  EXPECT_EQ(g.history(), 0u);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(line_text(g, i), i >= 5 && i < 10 ? U"" : label(i)) << i;
}

TEST(Grid, FullHistoryDropsTheOldestLines) {
  Grid g = grid_new(4, 10, 6);
  for (int n = 0; n < 20; ++n) {
    write_text(g, 3, label(n));
    grid_scroll_up(g, 0, 4, 1);
  }
  EXPECT_EQ(g.history(), 6u);
  EXPECT_EQ(g.storage.len, 10u);
  // What was written on the bottom line needs three more scrolls to leave.
  EXPECT_EQ(line_text(g, -1), label(16));
  EXPECT_EQ(line_text(g, -6), label(11));
  EXPECT_THROW(grid_line(g, -7), VtFault);
  EXPECT_THROW(grid_line(g, 4), VtFault);
}

TEST(Grid, ViewOffsetFollowsScrolledContent) {
  Grid g = grid_new(4, 10, 12);
  for (int n = 0; n < 10; ++n) grid_scroll_up(g, 0, 4, 1);
  g.view_offset = 10;
  grid_scroll_up(g, 0, 4, 1);
  grid_scroll_up(g, 0, 4, 2);
  EXPECT_EQ(g.view_offset, 12u);  // 13, capped at the history limit
}

// A plain model of screen and history: scrolling moves strings.
struct Model {
  std::vector<std::u32string> history, screen;
  size_t limit;

  void scroll_up(int start, int end, int n) {
    if (start != 0 && end - start <= n) {
      for (int i = start; i < end; ++i) screen[i].clear();
      return;
    }
    if (start == 0)
      for (int i = 0; i < n; ++i) history.push_back(screen[i]);
    while (history.size() > limit) history.erase(history.begin());
    for (int i = start; i < end - n; ++i) screen[i] = screen[i + n];
    for (int i = end - n; i < end; ++i) screen[i].clear();
  }
  void scroll_down(int start, int end, int n) {
    if (end - start <= n) {
      for (int i = start; i < end; ++i) screen[i].clear();
      return;
    }
    for (int i = end - 1; i >= start + n; --i) screen[i] = screen[i - n];
    for (int i = start; i < start + n; ++i) screen[i].clear();
  }
};

void expect_matches(const Grid& g, const Model& m, int step) {
  ASSERT_EQ(g.history(), m.history.size()) << "step " << step;
  for (size_t i = 0; i < m.screen.size(); ++i) ASSERT_EQ(line_text(g, int32_t(i)), m.screen[i]) << "step " << step;
  for (size_t i = 0; i < m.history.size(); ++i)
    ASSERT_EQ(line_text(g, -int32_t(m.history.size() - i)), m.history[i]) << "step " << step;
}

TEST(Grid, RandomRegionScrollsAgreeWithTheModel) {
  for (uint64_t limit : {uint64_t(0), uint64_t(7), uint64_t(3000)}) {
    std::mt19937 rng(42 + limit);
    const int lines = 9;
    Grid g = grid_new(lines, 12, limit);
    Model m{{}, std::vector<std::u32string>(lines), limit};
    int next = 0;
    for (int step = 0; step < 4000; ++step) {
      for (int i = 0; i < lines; ++i)
        if (m.screen[i].empty() && rng() % 2) {
          m.screen[i] = label(next++);
          write_text(g, i, m.screen[i]);
        }
      int start = int(rng() % lines);
      if (rng() % 3 == 0) start = 0;
      int end = start + 1 + int(rng() % (lines - start));
      if (rng() % 3 == 0) end = lines;
      int n = 1 + int(rng() % (end - start));
      if (rng() % 2) {
        grid_scroll_up(g, start, end, n);
        m.scroll_up(start, end, n);
      } else {
        grid_scroll_down(g, start, end, n);
        m.scroll_down(start, end, n);
      }
      if (step % 97 == 0) storage_repack(g);
      expect_matches(g, m, step);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(Grid, ShiftRegionUpLeavesTheHistoryAlone) {
  Grid g = grid_new(6, 10, 100);
  for (int i = 0; i < 6; ++i) write_text(g, i, label(i));
  grid_shift_region_up(g, 0, 6, 2);
  EXPECT_EQ(g.history(), 0u);
  EXPECT_EQ(line_text(g, 0), label(2));
  EXPECT_EQ(line_text(g, 3), label(5));
}

// 40 letters in a row grown by doubling: a buffer of 64 cells, worth packing.
void fill_history(Grid& g, int count) {
  for (int n = 0; n < count; ++n) {
    write_text(g, 0, label(n) + std::u32string(37, U'x'));
    grid_scroll_up(g, 0, int32_t(g.lines), 1);
  }
}

bool is_packed(const Grid& g, int32_t line) {
  const Slot& s = g.storage.slots[storage_slot_index(g.storage, line)];
  return s.packed && !s.row_cache;
}

TEST(Repack, OnlyLinesFarAboveTheScreenArePacked) {
  Grid g = grid_new(24, 80, 10000);
  g.now = [] { return GridClock::time_point{}; };  // repacks during scrolling are rate-limited away
  fill_history(g, 300);
  g.storage.full_repack = true;
  storage_repack(g);
  for (int32_t l = -300; l <= -257; ++l) EXPECT_TRUE(is_packed(g, l)) << l;
  for (int32_t l = -256; l <= -1; ++l) EXPECT_FALSE(is_packed(g, l)) << l;
  // Reading decodes into the cache; the packed form stays; the next repack
  // drops the cache again.
  EXPECT_EQ(line_text(g, -300), label(0) + std::u32string(37, U'x'));
  const Slot& s = g.storage.slots[storage_slot_index(g.storage, -300)];
  EXPECT_TRUE(s.packed && s.row_cache);
  ASSERT_EQ(g.storage.unpacked_slots.size(), 1u);
  storage_repack(g);
  EXPECT_TRUE(is_packed(g, -300));
  // Writing makes the row plain again.
  write_text(g, -299, U"changed");
  EXPECT_FALSE(g.storage.slots[storage_slot_index(g.storage, -299)].packed);
  storage_repack(g);
  EXPECT_TRUE(is_packed(g, -299));
  EXPECT_EQ(line_text(g, -299), U"changed" + std::u32string(33, U'x'));
  for (int n = 0; n < 300; ++n)
    if (n != 1) {
      ASSERT_EQ(line_text(g, -300 + n), label(n) + std::u32string(37, U'x'));
    }
}

// A grid nobody watches packs every row it can, the screen's too; reading
// and writing then work as on any packed row.
TEST(Repack, PackingForAnUnwatchedGridTakesTheScreenToo) {
  Grid g = grid_new(24, 80, 10000);
  g.now = [] { return GridClock::time_point{}; };
  fill_history(g, 300);
  for (int i = 0; i < 24; ++i) write_text(g, i, label(i) + std::u32string(20, U'y'));
  storage_pack_history(g);
  for (int32_t l = -300; l < 24; ++l) EXPECT_TRUE(is_packed(g, l)) << l;
  for (int i = 0; i < 24; ++i) EXPECT_EQ(line_text(g, i), label(i) + std::u32string(20, U'y')) << i;
  write_text(g, 3, U"new");
  EXPECT_EQ(line_text(g, 3), U"new" + label(3).substr(3) + std::u32string(20, U'y'));
  grid_scroll_up(g, 0, 24, 1);
  EXPECT_EQ(line_text(g, -1), label(0) + std::u32string(20, U'y'));
  EXPECT_EQ(line_text(g, 23), U"");
}

TEST(Repack, IncrementalRepackFollowsScrolledLines) {
  Grid g = grid_new(24, 80, 10000);
  auto clock = std::make_shared<GridClock::time_point>();
  static GridClock::time_point* now_value;
  now_value = clock.get();
  g.now = [] { return *now_value; };
  fill_history(g, 300);
  storage_repack(g);
  for (int i = 0; i < 4; ++i) {
    *now_value += std::chrono::seconds(1);
    fill_history(g, 256);  // triggers a scheduled repack
  }
  EXPECT_FALSE(g.storage.full_repack);
  storage_repack(g);
  const int32_t top = -int32_t(g.history());
  for (int32_t l = top; l <= -257; ++l) ASSERT_TRUE(is_packed(g, l)) << l;
}

TEST(Repack, TooManyTouchesFallBackToAFullPass) {
  Grid g = grid_new(4, 80, 10000);
  g.now = [] { return GridClock::time_point{}; };
  fill_history(g, 5000);
  g.storage.full_repack = true;
  storage_repack(g);
  for (int32_t l = -4400; l < -4400 + 4096; ++l) (void)grid_line(g, l);
  EXPECT_FALSE(g.storage.full_repack);
  EXPECT_EQ(g.storage.unpacked_slots.size(), 4096u);
  (void)grid_line(g, -300);
  EXPECT_TRUE(g.storage.full_repack);
  EXPECT_TRUE(g.storage.unpacked_slots.empty());
  storage_repack(g);
  EXPECT_TRUE(is_packed(g, -300));
  EXPECT_TRUE(is_packed(g, -4400));
}

TEST(Grid, ResetAndClearHistory) {
  Grid g = grid_new(4, 10, 5000);
  fill_history(g, 3000);
  g.cursor.line = 3;
  g.cursor.column = 7;
  cell_push_zerowidth(g.cursor.pen, 0x301);
  write_text(g, 1, U"screen");
  grid_reset(g);
  EXPECT_EQ(g.history(), 0u);
  EXPECT_LE(g.storage.slots.size(), g.storage.len + SLOT_STEP);
  EXPECT_EQ(g.cursor.line, 0);
  EXPECT_EQ(g.cursor.column, 0u);
  EXPECT_FALSE(g.cursor.pen.extra);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(grid_line(g, i).cells.empty());

  fill_history(g, 10);
  write_text(g, 1, U"keep");
  grid_clear_history(g);
  EXPECT_EQ(g.history(), 0u);
  EXPECT_EQ(line_text(g, 1), U"keep");
}

TEST(Grid, ResetLineUsesTheEraseTemplateAndKeepsASpareBuffer) {
  Grid g = grid_new(3, 20, 0);
  write_text(g, 1, U"0123456789");
  g.cursor.erase.style_id = 4;
  g.cursor.erase.flags = cellflag::VISIBLE_STYLE | cellflag::SOFT_WRAP;
  grid_reset_line(g, 1);
  const Row& r = grid_line(g, 1);
  EXPECT_TRUE(r.cells.empty());
  EXPECT_EQ(r.template_cell.style_id, 4);
  EXPECT_EQ(r.template_cell.flags, cellflag::VISIBLE_STYLE);
  EXPECT_EQ(g.spare_cells.capacity(), 16u);
  // The next row written without a buffer takes the spare.
  write_text(g, 2, U"a");
  EXPECT_EQ(grid_line(g, 2).cells.capacity(), 16u);
  EXPECT_EQ(g.spare_cells.capacity(), 0u);
}

TEST(Grid, ClearWrapAbove) {
  Grid g = grid_new(3, 5, 10);
  row_cell_mut(grid_line_mut(g, 0), 4).flags |= cellflag::SOFT_WRAP;
  grid_clear_wrap_above(g, 1);
  EXPECT_FALSE(grid_line(g, 0).wraps());
  grid_clear_wrap_above(g, 0);  // no line above the screen: nothing
  EXPECT_EQ(g.history(), 0u);
}

}  // namespace
}  // namespace vorn::celerix_vt

namespace vorn::celerix_vt {
namespace {

GridClock::time_point fake_now;

TEST(Repack, ScheduledRepacksAreSpacedOut) {
  using std::chrono::milliseconds;
  fake_now = GridClock::time_point{} + std::chrono::hours(1);
  const auto start = fake_now;
  Grid g = grid_new(4, 80, 10000);
  g.now = [] { return fake_now; };
  fill_history(g, 255);
  EXPECT_FALSE(g.pack_time);
  fill_history(g, 1);
  ASSERT_TRUE(g.pack_time);
  EXPECT_EQ(*g.pack_time, start);
  fake_now = start + milliseconds(100);
  fill_history(g, 256);
  EXPECT_EQ(*g.pack_time, start);  // too soon: skipped
  fake_now = start - milliseconds(5);
  fill_history(g, 256);
  EXPECT_EQ(*g.pack_time, start);  // the clock went back: skipped
  fake_now = start + milliseconds(300);
  fill_history(g, 256);
  EXPECT_EQ(*g.pack_time, start + milliseconds(300));
  // A grid without history never schedules one.
  Grid alt = grid_new(4, 80, 0);
  alt.now = g.now;
  for (int i = 0; i < 600; ++i) grid_scroll_up(alt, 0, 4, 1);
  EXPECT_FALSE(alt.pack_time);
}

// Output that replaces the whole history between two repacks would have
// every row packed only to be recycled: that repack packs nothing, and the
// next one, once output slows, packs the whole history, rows intact.
TEST(Repack, AHistoryReplacedBetweenRepacksIsPackedOnceOutputSlows) {
  using std::chrono::milliseconds;
  fake_now = GridClock::time_point{} + std::chrono::hours(2);
  const auto start = fake_now;
  Grid g = grid_new(4, 80, 1000);
  g.now = [] { return fake_now; };
  auto numbered = [](int n) {
    std::u32string s = U"row ";
    for (char c : std::to_string(n)) s += char32_t(c);
    return s + std::u32string(30, U'z');
  };
  int written = 0;
  auto write = [&](int count) {
    for (int i = 0; i < count; ++i, ++written) {
      write_text(g, 0, numbered(written));
      grid_scroll_up(g, 0, 4, 1);
    }
  };
  auto packed_rows = [&] {
    int n = 0;
    for (int32_t l = -1000; l <= -257; ++l) n += is_packed(g, l);
    return n;
  };
  write(2048);  // the history filled and turned over, all within one interval
  ASSERT_TRUE(g.pack_time);
  EXPECT_EQ(*g.pack_time, start);
  fake_now = start + milliseconds(300);
  write(256);
  EXPECT_EQ(*g.pack_time, fake_now);  // due, but passed over
  EXPECT_EQ(packed_rows(), 0);
  fake_now = start + milliseconds(600);
  write(256);
  EXPECT_EQ(*g.pack_time, fake_now);
  EXPECT_EQ(packed_rows(), 1000 - 256);
  for (int32_t l : {-1000, -700, -257, -256, -1}) EXPECT_EQ(line_text(g, l), numbered(written + l)) << l;
}

// References to extra held by cells anywhere in the grid's slots, plain or
// packed, rows past the history's end included.
uint32_t held_by_slots(const Grid& g, const ExtraRef& extra) {
  uint32_t n = 0;
  for (const Slot& s : g.storage.slots) {
    if (s.row_cache)
      for (const Cell& c : s.row_cache->cells) n += c.extra == extra;
    if (s.packed)
      for (const auto& [pos, e] : s.packed.extras()) n += e == extra;
  }
  return n;
}

// Rows with hyperlinks scrolled through a full history many times over: a
// recycled row gives its extras back, whether its mark held or a write
// cleared it, so every reference left belongs to a cell that still exists.
TEST(Grid, RecycledHistoryRowsReleaseTheirExtras) {
  const ExtraRef extra = [] {
    Cell c;
    cell_set_hyperlink(c, std::make_shared<const Hyperlink>(Hyperlink{"", "https://example.invalid/"}));
    return c.extra;
  }();
  Grid g = grid_new(4, 10, 6);
  for (int n = 0; n < 5000; ++n) {
    Row& r = grid_line_mut(g, 3);
    for (size_t i = 0; i < 5; ++i) {
      Cell& c = row_cell_mut(r, i);
      c.ch = U'a' + char32_t(n % 26);
      if (n % 3 == 0 && i == 2) c.extra = extra;
    }
    grid_scroll_up(g, 0, 4, 1);
    // A write to a row already in the history clears its mark.
    if (n % 5 == 0) row_cell_mut(grid_line_mut(g, -1), 0).ch = U'!';
    if (n % 701 == 0) storage_repack(g);
  }
  // Line 2 holds the row of n = 4999; the '!' of n = 4995 went to the row
  // of n = 4992, then at line -1.
  EXPECT_EQ(line_text(g, 2), U"hhhhh");
  EXPECT_EQ(line_text(g, -1), U"eeeee");
  EXPECT_EQ(line_text(g, -5), U"!aaaa");
  EXPECT_GT(held_by_slots(g, extra), 0u);
  EXPECT_EQ(extra.use_count(), 1 + held_by_slots(g, extra));
  grid_reset(g);
  grid_clear_history(g);
  EXPECT_EQ(extra.use_count(), 1 + held_by_slots(g, extra));
}

}  // namespace
}  // namespace vorn::celerix_vt
