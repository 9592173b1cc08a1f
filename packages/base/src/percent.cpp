/*
 * Percent-encodes a URL component and decodes it back, one byte at a time. Encoding keeps only
 * ASCII letters, digits and -._~ and writes every other byte, UTF-8 bytes included, as %XX in
 * upper-case hex. Decoding refuses a '%' that is not followed by two hex digits.
 */
#include "vorn/base/percent.hpp"

#include "vorn/base/hex.hpp"

namespace vorn {

std::string percent_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char b : text) {
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
        b == '_' || b == '~') {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Fewer than three bytes remain from the '%'. For example, in "a%4" at i = 1 only two bytes
    // are left.
    if (text.size() - i < 3) return make_error("truncated percent-escape");
    int hi = hex_digit_value(text[i + 1]), lo = hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return make_error("bad percent-escape");
    // A decoded byte may be any value, including NUL or a byte that makes the result invalid
    // UTF-8, and a '+' is kept as it is rather than turned into a space.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace vorn
