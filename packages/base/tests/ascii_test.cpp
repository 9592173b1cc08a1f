/*
 * Checks that ascii_trim strips only the six ASCII white-space bytes from both ends, and leaves
 * U+00A0 and other control bytes in place. It also checks that ascii_iequal folds case only for
 * ASCII letters and still compares lengths.
 */
#include "vorn/base/ascii.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Ascii, TrimTakesOnlyAsciiWhiteSpace) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {" \t\n\v\f\r a b \r\n", "a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // U+00A0 is not ASCII
      {"\x1f"
       "x",
       "\x1f"
       "x"},                    // other controls stay
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ascii_trim(c.in), c.out) << c.in;
}

TEST(AsciiTest, CaseBlindEquality) {
  EXPECT_TRUE(ascii_iequal("iOS", "ios"));
  EXPECT_TRUE(ascii_iequal("TRUE", "tRuE"));
  EXPECT_TRUE(ascii_iequal("", ""));
  EXPECT_FALSE(ascii_iequal("ios ", "ios"));
  EXPECT_FALSE(ascii_iequal("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
  // '[' and '{' differ by 0x20, just like a letter's two cases, but they are not letters.
  EXPECT_FALSE(ascii_iequal("[", "{"));
}

}  // namespace
}  // namespace vorn
