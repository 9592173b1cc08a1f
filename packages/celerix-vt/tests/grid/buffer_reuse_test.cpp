// Scrolling through a full history reuses the rows' buffers: after one
// pass no buffer is made, however the line lengths vary; short lines keep
// short buffers; a quiet lets go of the pools and the slab.
#include <gtest/gtest.h>

#include "grid_testing.hpp"

namespace vorn::celerix_vt {
namespace {

using testing::line_text;
using testing::write_text;

std::u32string line_of(int n, size_t longest) { return std::u32string(size_t(n) * 37 % longest + 1, U'a' + n % 26); }

void scroll_lines(Grid& g, int from, int count, size_t longest) {
  for (int n = from; n < from + count; ++n) {
    write_text(g, int32_t(g.lines) - 1, line_of(n, longest));
    grid_scroll_up(g, 0, int32_t(g.lines), 1);
  }
}

TEST(BufferReuse, AFullHistoryScrollsWithoutMakingBuffers) {
  Grid g = grid_new(24, 80, 1000);
  g.now = [] { return GridClock::time_point{}; };  // no scheduled repack after the first
  scroll_lines(g, 0, 2500, 79);
  const uint64_t made = g.buffers_made;
  EXPECT_GT(made, SLAB_AFTER_BUFFERS);
  EXPECT_GT(g.slab.chunk_count(), 0u);
  scroll_lines(g, 2500, 3000, 79);
  EXPECT_EQ(g.buffers_made, made);
  for (int32_t l = -1000; l < -1; l += 97) EXPECT_EQ(line_text(g, l), line_of(5477 + l, 79)) << l;

  storage_pack_idle(g);
  EXPECT_EQ(g.slab.chunk_count(), 0u);
  EXPECT_TRUE(g.cell_pool.empty());
  EXPECT_TRUE(g.row_pool.empty());
  EXPECT_EQ(g.spare_cells.capacity(), 0u);
  for (int32_t l = -1000; l < -1; l += 97) EXPECT_EQ(line_text(g, l), line_of(5477 + l, 79)) << l;
}

TEST(BufferReuse, ShortLinesKeepShortBuffers) {
  Grid g = grid_new(24, 80, 1000);
  g.now = [] { return GridClock::time_point{}; };
  scroll_lines(g, 0, 3000, 3);
  for (int32_t l = -1000; l < 0; ++l) ASSERT_LE(grid_line(g, l).cells.capacity(), 4u) << l;
}

}  // namespace
}  // namespace vorn::celerix_vt
