// ASCII white-space trimming.
#include "vorn/base/ascii.hpp"

namespace vorn {

std::string_view ascii_trim(std::string_view text) {
  while (!text.empty() && ascii_is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && ascii_is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace vorn
