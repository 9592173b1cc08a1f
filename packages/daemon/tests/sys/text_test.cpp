// Control characters in outside texts are shown, never sent.
#include <gtest/gtest.h>

#include "vorn/daemon/sys/text.hpp"

namespace vorn::daemon {
namespace {

TEST(EscapeControlChars, ShowsEveryControlInOneReadableForm) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain title", "plain title"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
      {"\x1b]0;evil\x07", "\\x1b]0;evil\\x07"},
      {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u{9b}2J"},
      {"nel\xc2\x85", "nel\\u{85}"},
      {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},
      {"raw\x9b"
       "byte",
       "raw\\x9bbyte"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_control_chars(c.in), c.out) << c.in;
}

TEST(HasControlChars, C0DelAndC1) {
  // Two-byte UTF-8 C1 characters count as control characters, while "\xc2\xa0" just past that
  // range does not.
  for (const char* s : {"\t", "a\nb", "\x7f", "\xc2\x85", "\xc2\x9f", "\x1f"}) EXPECT_TRUE(has_control_chars(s)) << s;
  for (const char* s : {"", "a b", "\xc2\xa0", "~", "\xe2\x82\xac"}) EXPECT_FALSE(has_control_chars(s)) << s;
}

// Each byte gives two lowercase hex digits, NUL included, so three input bytes make six
// characters.
TEST(HexLower, Bytes) { EXPECT_EQ(hex_lower(std::string("\x00\xab\x7f", 3)), "00ab7f"); }

}  // namespace
}  // namespace vorn::daemon
