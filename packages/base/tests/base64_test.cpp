// Base64 vectors of RFC 4648 in both alphabets and the strict decoder's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "vorn/base/base64.hpp"

namespace vorn {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [raw, enc] : cases) {
    EXPECT_EQ(base64_encode(raw), enc);
    std::string appended = "prefix:";
    base64_encode_append(appended, raw);
    EXPECT_EQ(appended, "prefix:" + enc);
    auto back = base64_decode(enc);
    ASSERT_TRUE(back.ok()) << enc;
    EXPECT_EQ(*back, raw);
    // The URL-safe form has no padding, so the expected text is the standard encoding cut at its
    // first '='.
    std::string url = enc.substr(0, enc.find('='));
    EXPECT_EQ(base64url_encode(raw), url);
    auto url_back = base64url_decode(url);
    ASSERT_TRUE(url_back.ok()) << url;
    EXPECT_EQ(*url_back, raw);
  }
}

// The encoder takes six bytes at a time and works in blocks of 3,072 input
// bytes: every length around those steps, with every byte value, against
// the textbook form of the encoding.
TEST(Base64, EveryLengthAcrossTheEncodersSteps) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto textbook = [&](const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
      unsigned v = 0;
      const size_t n = std::min<size_t>(3, in.size() - i);
      // Missing bytes in the last group count as zero bits.
      for (size_t k = 0; k < 3; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
      // A final group of n input bytes gives n+1 real characters, and the rest are '='. For
      // example, n=1 gives two characters and then "==".
      for (size_t k = 0; k < 4; ++k) out += k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=';
    }
    return out;
  };
  std::string in;
  for (size_t len = 0; len <= 6200; ++len) {
    // Every length up to 40 is checked, and after that only lengths within 20 of a multiple of
    // 3072. For example, 3060 is checked and 100 is not. The skipped lengths still grow the input.
    if (len > 40 && len % 3072 > 20 && len % 3072 < 3052) {
      in += static_cast<char>(len * 7 + 3);
      continue;
    }
    const std::string enc = base64_encode(in);
    ASSERT_EQ(enc, textbook(in)) << len;
    auto back = base64_decode(enc);
    ASSERT_TRUE(back.ok()) << len;
    EXPECT_EQ(*back, in) << len;
    std::string url = base64url_encode(in);
    // The URL form is the padded length minus its '=' padding.
    EXPECT_EQ(url.size(), enc.find('=') == std::string::npos ? enc.size() : enc.find('=')) << len;
    in += static_cast<char>(len * 7 + 3);
  }
}

TEST(Base64, InPlaceLeavesRoomInFrontOfTheSameText) {
  std::string raw;
  // raw grows by one byte after each pass, so lengths 0 through 70 are tried.
  for (size_t len = 0; len <= 70; ++len, raw += static_cast<char>(len * 37 + 11)) {
    for (size_t front : {0, 1, 5, 1024}) {
      std::string text = raw;
      // Enough capacity is reserved for front plus the padded encoding, so encoding in place needs
      // no new allocation.
      text.reserve(front + raw.size() / 3 * 4 + 4);
      const char* room = text.data();
      base64_encode_in_place(text, front);
      // The leading front bytes are zeros, and the encoding follows them.
      ASSERT_EQ(text, std::string(front, '\0') + base64_encode(raw)) << len << " " << front;
      EXPECT_EQ(text.data(), room) << len << " " << front;  // no new buffer
    }
  }
}

TEST(Base64, AlphabetsDiffer) {
  std::string bytes("\xfb\xff\xfe", 3);
  // 0xFB 0xFF 0xFE splits into the indices 62, 63, 63 and 62, which are exactly the two places
  // where the alphabets differ.
  EXPECT_EQ(base64_encode(bytes), "+//+");
  EXPECT_EQ(base64url_encode(bytes), "-__-");
  EXPECT_FALSE(base64_decode("-__-").ok());
  EXPECT_FALSE(base64url_decode("+//+").ok());
}

TEST(Base64, StrictDecodingRefuses) {
  // Offsets point at the first bad character. For example, in "Zh==" the 'h' leaves 0001 in the
  // four discarded low bits. "Zm9v\n" shows that a newline is counted, not skipped.
  const std::pair<std::string, std::string> std_cases[] = {
      {"Zg=", "invalid base64: length is not a multiple of 4"},
      {"Zg", "invalid base64: length is not a multiple of 4"},
      {"Zh==", "invalid base64: non-zero trailing bits"},
      {"Zm9=", "invalid base64: non-zero trailing bits"},
      {"Z===", "invalid base64: bad padding at offset 1"},
      {"Zg==Zg==", "invalid base64: bad padding at offset 2"},
      {"Zg=a", "invalid base64: bad padding at offset 2"},
      {"=Zg=", "invalid base64: bad padding at offset 0"},
      {"Zm 9", "invalid base64: bad character at offset 2"},
      {"Zm9v\n", "invalid base64: length is not a multiple of 4"},
  };
  for (const auto& [text, err] : std_cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error_text(), err) << text;
  }
  // The URL-safe form carries no padding at all.
  for (const char* text : {"Zg==", "Zh", "Z", "Zm9v=", "Zm+v"}) EXPECT_FALSE(base64url_decode(text).ok()) << text;
}

}  // namespace
}  // namespace vorn
