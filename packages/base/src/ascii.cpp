// ASCII white-space trimming and case-blind comparison.
#include "vorn/base/ascii.hpp"

namespace vorn {

// Strips the front before the back, so an all-blank input ends empty after the first loop; the
// result views the caller's buffer and is never a copy.
std::string_view ascii_trim(std::string_view text) {
  while (!text.empty() && ascii_is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_is_space(text.back())) text.remove_suffix(1);
  return text;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Only 'A' to 'Z' are folded, so "Yes" equals "yES" while bytes above 127 must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace vorn
