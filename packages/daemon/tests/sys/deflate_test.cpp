// Raw deflate: what one level packs every level and the plain inflater read
// back; the failure texts are checked through the spill that reports them.
#include "vorn/daemon/sys/deflate.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorn::daemon {
namespace {

TEST(Deflate, RoundTripsAtEveryLevelAndSize) {
  std::string text;
  for (int i = 0; text.size() < 200000; ++i)
    text.append("\x1b[3").append(std::to_string(i % 8)).append("mline ").append(std::to_string(i)).append("\r\n");
  for (int level : {1, 6, 12, 0 /* out of range: the fastest */}) {
    for (size_t n : {size_t{0}, size_t{1}, size_t{65536}, text.size()}) {
      SCOPED_TRACE(testing::Message() << "level " << level << " size " << n);
      auto packed = deflate_raw(std::string_view(text).substr(0, n), level);
      ASSERT_TRUE(packed) << packed.error_text();
      if (n > 1000) {
        EXPECT_LT(packed->size(), n / 3);
      }
      std::string back(n, '\0');
      ASSERT_TRUE(inflate_raw(*packed, back.data(), n));
      EXPECT_EQ(back, text.substr(0, n));
    }
  }
}

}  // namespace
}  // namespace vorn::daemon
