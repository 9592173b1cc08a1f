// The pool of large buffers: what it keeps, what it hands out again, and
// that nothing stays past its time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/daemon/sys/memory.hpp"

namespace vorn::daemon {
namespace {

TEST(BufferPool, KeepsLargeBuffersForAWhileAndHandsOutTheSmallestThatFits) {
  const MonotonicTime t0{};
  memory_buffers_expire(t0 + std::chrono::hours(1'000'000));  // whatever others left
  ASSERT_EQ(memory_buffers_kept(), 0u);

  std::string small;
  small.reserve(buffer_pool_min / 2);
  memory_buffer_give(std::move(small), t0);
  EXPECT_EQ(memory_buffers_kept(), 0u);  // not worth keeping

  std::string big = memory_buffer_take(3 * buffer_pool_min);
  std::string bigger = memory_buffer_take(6 * buffer_pool_min);
  big = "snapshot text";
  const char* big_room = big.data();
  memory_buffer_give(std::move(bigger), t0);
  memory_buffer_give(std::move(big), t0 + std::chrono::seconds(1));
  EXPECT_GE(memory_buffers_kept(), 9 * buffer_pool_min);

  std::string again = memory_buffer_take(2 * buffer_pool_min);
  EXPECT_EQ(again.data(), big_room);  // the smaller of the two that fit
  EXPECT_TRUE(again.empty());
  memory_buffer_give(std::move(again), t0 + std::chrono::seconds(1));

  // The older one goes first; then the other.
  memory_buffers_expire(t0 + buffer_pool_keep);
  EXPECT_LT(memory_buffers_kept(), 6 * buffer_pool_min);
  std::string left = memory_buffer_take(buffer_pool_min);
  EXPECT_EQ(left.data(), big_room);
  memory_buffer_give(std::move(left), t0 + std::chrono::seconds(1));
  memory_buffers_expire(t0 + std::chrono::seconds(1) + buffer_pool_keep);
  EXPECT_EQ(memory_buffers_kept(), 0u);
}

TEST(BufferPool, KeepsNoMoreThanItsLimit) {
  const MonotonicTime t0{};
  memory_buffers_expire(t0 + std::chrono::hours(1'000'000));
  std::vector<std::string> taken;
  for (int i = 0; i < 5; ++i) taken.push_back(memory_buffer_take(buffer_pool_max / 4));
  for (std::string& buffer : taken) memory_buffer_give(std::move(buffer), t0);
  EXPECT_LE(memory_buffers_kept(), buffer_pool_max);
  memory_buffers_expire(t0 + buffer_pool_keep);
  EXPECT_EQ(memory_buffers_kept(), 0u);
}

TEST(ReserveMapped, KeepsTheTextAndGivesAtLeastTheRoomAskedFor) {
  // Below the map-ahead size, in small pages, and in huge pages (rounded).
  for (size_t size : {size_t{4096}, size_t{300} << 10, size_t{2} << 20, (size_t{6} << 20) + 12345}) {
    std::string out = "frame head";
    memory_reserve_mapped(out, size);
    EXPECT_GE(out.capacity(), size) << size;
    EXPECT_EQ(out, "frame head");
    // Every byte of the room can be written and read back.
    out.append(size - out.size(), 'x');
    EXPECT_EQ(out.size(), size);
    EXPECT_EQ(out.compare(0, 10, "frame head"), 0);
    EXPECT_EQ(out.back(), 'x');
  }
}

}  // namespace
}  // namespace vorn::daemon
