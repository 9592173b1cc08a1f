// Control-character escaping and hex for printed and logged texts.
#include "vorn/daemon/sys/text.hpp"

#include "vorn/base/utf8.hpp"

namespace vorn::daemon {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

void append_hex_byte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(hex_digits[b >> 4]);
  out.push_back(hex_digits[b & 15]);
}

// Covers C0 controls, DEL and the C1 range U+0080 to U+009F.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string escape_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    Utf8Char c = utf8_decode_one(text);
    if (!c.ok) {
      for (size_t i = 0; i < c.len; ++i) append_hex_byte(out, static_cast<unsigned char>(text[i]));
    } else if (c.code_point < 0x20 || c.code_point == 0x7F) {
      append_hex_byte(out, static_cast<unsigned char>(c.code_point));
    } else if (c.code_point >= 0x80 && c.code_point <= 0x9F) {
      out += "\\u{";
      out.push_back(hex_digits[c.code_point >> 4]);
      out.push_back(hex_digits[c.code_point & 15]);
      out += "}";
    } else {
      out.append(text.substr(0, c.len));
    }
    text.remove_prefix(c.len);
  }
  return out;
}

// Malformed bytes do not count here, unlike in escape_control_chars, so text made only of invalid
// UTF-8 returns false.
bool has_control_chars(std::string_view text) {
  while (!text.empty()) {
    Utf8Char c = utf8_decode_one(text);
    if (c.ok && is_control(c.code_point)) return true;
    text.remove_prefix(c.len);
  }
  return false;
}

// Writes two digits per byte, high nibble first: bytes 0x0a 0xff give "0aff".
std::string hex_lower(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(hex_digits[b >> 4]);
    out.push_back(hex_digits[b & 15]);
  }
  return out;
}

}  // namespace vorn::daemon
