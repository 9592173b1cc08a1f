/*
 * Checks that bytes turn into lowercase hex, that hex of either case reads back, and that odd
 * lengths, non-hex digits and blanks are refused.
 */
#include "vorn/base/hex.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Hex, RoundTripAndRefusals) {
  std::vector<std::uint8_t> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  EXPECT_EQ(from_hex("000FA5ff"), bytes);
  EXPECT_EQ(from_hex(""), std::vector<std::uint8_t>{});
  for (std::string_view bad : {"0", "0g", "zz", " 00"}) EXPECT_FALSE(from_hex(bad)) << bad;
}

}  // namespace
}  // namespace vorn
