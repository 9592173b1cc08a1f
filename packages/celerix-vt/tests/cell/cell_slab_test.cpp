// The cell slab: room handed out and reused per size, chunks that stay
// while in use and go when released empty, frees from other threads and
// after the slab itself is gone, and cell buffers that move in and out.
#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "vorn/celerix_vt/cell/cell_buffer.hpp"
#include "vorn/celerix_vt/cell/cell_slab.hpp"

namespace vorn::celerix_vt {
namespace {

TEST(CellSlab, RoomIsReusedPerSizeAndEmptyChunksGoOnRelease) {
  CellSlab slab;
  auto* a = static_cast<Cell*>(slab.allocate(1920));
  auto* b = static_cast<Cell*>(slab.allocate(1920));
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
  EXPECT_GE(std::abs(b - a), 120);
  EXPECT_EQ(slab.chunk_count(), 1u);
  cell_slab_free(a);
  EXPECT_EQ(slab.allocate(1920), a);  // freed room first
  void* other = slab.allocate(640);  // another size, another chunk
  ASSERT_TRUE(other);
  EXPECT_EQ(slab.chunk_count(), 2u);
  cell_slab_free(other);
  slab.release_free();
  EXPECT_EQ(slab.chunk_count(), 1u);  // the other one still holds a and b
  cell_slab_free(a);
  cell_slab_free(b);
  // Kept until released: output that goes on takes it again.
  EXPECT_EQ(slab.chunk_count(), 1u);
  void* small = slab.allocate(64);  // an empty chunk takes any size
  EXPECT_TRUE(small);
  EXPECT_EQ(slab.chunk_count(), 1u);
  cell_slab_free(small);
}

TEST(CellSlab, ASlabThatGoesLeavesItsEmptyChunksToTheNext) {
  cell_slab_release_spare();
  void* first;
  {
    CellSlab slab;
    first = slab.allocate(1920);
    cell_slab_free(first);
  }
  EXPECT_EQ(cell_slab_spare_count(), 1u);
  {
    CellSlab slab;
    void* again = slab.allocate(1920);
    EXPECT_EQ(again, first);  // the same chunk, set up afresh
    EXPECT_EQ(cell_slab_spare_count(), 0u);
    cell_slab_free(again);
  }
  cell_slab_release_spare();
  EXPECT_EQ(cell_slab_spare_count(), 0u);
}

TEST(CellSlab, RefusesWhatNoChunkHolds) {
  CellSlab slab;
  EXPECT_EQ(slab.allocate(0), nullptr);
  EXPECT_EQ(slab.allocate(1 << 20), nullptr);
  void* large = slab.allocate(1 << 16);
  EXPECT_NE(large, nullptr);
  cell_slab_free(large);
  // A buffer that asks for more room than a chunk holds gets it from the
  // allocator.
  CellBuffer cells;
  cells.reserve_in(slab, 1 << 16);
  EXPECT_FALSE(cells.in_slab());
  EXPECT_GE(cells.capacity(), size_t(1) << 16);
}

TEST(CellSlab, RoomOutlivesTheSlabAndMayBeFreedOnAnyThread) {
  std::vector<Cell*> room;
  {
    CellSlab slab;
    for (int i = 0; i < 3000; ++i) room.push_back(static_cast<Cell*>(slab.allocate(1920)));
    EXPECT_GE(slab.chunk_count(), 3u);
    for (Cell* c : room) ASSERT_TRUE(c);
  }
  // Written and freed after the slab went, from four threads at once.
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = t; i < room.size(); i += 4) {
        new (room[i]) Cell{};
        room[i]->ch = U'x';
        cell_slab_free(room[i]);
      }
    });
  for (std::thread& th : threads) th.join();
}

Cell letter(char32_t ch) {
  Cell c;
  c.ch = ch;
  return c;
}

TEST(CellSlab, CellBuffersMoveInAndOutWithTheirCells) {
  CellSlab slab;
  CellBuffer cells;
  for (char32_t ch : U"abc") cells.push_back(letter(ch));
  cells.reserve_in(slab, 100);
  ASSERT_TRUE(cells.in_slab());
  EXPECT_EQ(cells.capacity(), 100u);
  EXPECT_EQ(cells.size(), 4u);
  EXPECT_EQ(cells[1].ch, U'b');

  CellBuffer copy = cells;  // copies go to the allocator
  EXPECT_FALSE(copy.in_slab());
  EXPECT_EQ(copy, cells);
  CellBuffer moved = std::move(cells);
  EXPECT_TRUE(moved.in_slab());
  EXPECT_FALSE(cells.in_slab());

  moved.resize(150, letter(U'z'));  // past its room: to the allocator
  EXPECT_FALSE(moved.in_slab());
  EXPECT_EQ(moved[2].ch, U'c');
  EXPECT_EQ(moved[149].ch, U'z');

  moved.reserve_in(slab, 300);
  ASSERT_TRUE(moved.in_slab());
  moved.leave_slab();
  EXPECT_FALSE(moved.in_slab());
  EXPECT_EQ(moved.capacity(), 150u);  // just the cells
  EXPECT_EQ(moved[0].ch, U'a');
  EXPECT_EQ(moved[149].ch, U'z');

  CellBuffer empty;
  empty.reserve_in(slab, 10);
  empty.leave_slab();
  EXPECT_EQ(empty.capacity(), 0u);
  slab.release_free();
  EXPECT_EQ(slab.chunk_count(), 0u);
}

}  // namespace
}  // namespace vorn::celerix_vt
