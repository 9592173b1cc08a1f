// Trailing white-space trimming for line text comparisons.
#include "term/text_util.hpp"

#include <vorn/quillon/unicode.hpp>

namespace vorn::vt {

std::string_view trim_trailing_unicode_space(std::string_view s) {
  // Trailing: step back over continuation bytes to the last character.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    Utf8Char ch = vorn::utf8_decode_one(s.substr(start));
    if (!ch.ok || !quillon::is_white_space(ch.code_point)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace vorn::vt
