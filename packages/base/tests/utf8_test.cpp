// UTF-8 validation positions and lossy replacement of maximal invalid subparts.
#include <gtest/gtest.h>

#include "vorn/base/utf8.hpp"

namespace vorn {
namespace {

// valid_up_to is the length of the valid prefix and error_len the number of bytes to skip past the
// fault. No error_len means the input ended inside a character.
struct Case {
  std::string bytes;
  bool valid;
  std::size_t valid_up_to;
  std::optional<std::size_t> error_len;
  std::string lossy;
};

TEST(Utf8, ValidationAndLossyConversion) {
  const std::string R = "\xef\xbf\xbd";
  // Each maximal invalid subpart becomes one U+FFFD. A well-begun sequence cut short, such as E2
  // 82 before x, is one. Bytes that cannot start or continue any valid form, as in the overlong C0
  // 80, are one each.
  const Case cases[] = {
      {"", true, 0, {}, ""},
      {"abc", true, 0, {}, "abc"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, 0, {}, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff", false, 1, 1, "a" + R},
      {"\xc0\x80", false, 0, 1, R + R},                 // overlong
      {"\xed\xa0\x80", false, 0, 1, R + R + R},         // surrogate
      {"\xf4\x90\x80\x80", false, 0, 1, R + R + R + R}, // above U+10FFFF
      {"\xe2\x82", false, 0, {}, R},                    // cut short at the end
      {"\xe2\x82x", false, 0, 2, R + "x"},
      {"\xf0\x9f\x98", false, 0, {}, R},
      {"ok\x80", false, 2, 1, "ok" + R},
      {"0123456789\xff", false, 10, 1, "0123456789" + R},  // past a word of ASCII
  };
  for (const auto& c : cases) {
    auto err = utf8_validate(c.bytes);
    EXPECT_EQ(!err.has_value(), c.valid);
    EXPECT_EQ(utf8_is_valid(c.bytes), c.valid);
    if (err) {
      EXPECT_EQ(err->valid_up_to, c.valid_up_to);
      EXPECT_EQ(err->error_len, c.error_len);
    }
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
  }
}

TEST(Utf8, DecodeAndAppend) {
  auto c = utf8_decode_one("\xf0\x9f\x98\x80z");
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.code_point, 0x1F600u);
  EXPECT_EQ(c.len, 4u);
  // E2 must be followed by a continuation byte; 28 is not, so only the lead byte is consumed.
  auto bad = utf8_decode_one("\xe2\x28");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.len, 1u);
  std::string out;
  // A surrogate and a value above U+10FFFF are written as U+FFFD.
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600', char32_t(0xD800), char32_t(0x110000)})
    utf8_append(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace vorn
