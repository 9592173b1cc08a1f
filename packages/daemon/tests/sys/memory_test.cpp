// Room reserved for large buffers: the text kept, all of the room usable.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vorn/daemon/sys/memory.hpp"

namespace vorn::daemon {
namespace {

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
