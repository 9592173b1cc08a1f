/*
 * Checks that component encoding keeps only letters, digits and -._~ and writes every other byte
 * as an uppercase %XX, and that decoding reverses it. Decoding also takes lowercase hex, leaves +
 * alone and refuses cut or non-hex escapes.
 */
#include "vorn/base/percent.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(Percent, EncodesEverythingButTheUnreserved) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"aZ09-._~", "aZ09-._~"},
      {"a b/c", "a%20b%2Fc"},
      {"a b&c=d/\xc3\xa9", "a%20b%26c%3Dd%2F%C3%A9"},
      {"\xc3\xa9?", "%C3%A9%3F"},
      {"+%", "%2B%25"},
      {std::string_view("\0\xff", 2), "%00%FF"},
      {"", ""},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(percent_encode_component(plain), encoded) << plain;
    EXPECT_EQ(percent_decode(encoded).value(), plain) << encoded;
  }
}

TEST(Percent, DecodesEitherCaseAndRefusesBrokenEscapes) {
  // %e9 decodes to a lone byte that is not valid UTF-8, and + stays a plus.
  EXPECT_EQ(percent_decode("a%41+%2fb%e9").value(), "aA+/b\xe9");
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"%", "truncated percent-escape"},
      {"ab%2", "truncated percent-escape"},
      {"%zz", "bad percent-escape"},
      {"%2g%", "bad percent-escape"},
  };
  for (auto [text, want] : bad) EXPECT_EQ(percent_decode(text).error_text(), want) << text;
}

}  // namespace
}  // namespace vorn
