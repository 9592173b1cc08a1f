// Small text helpers of the term code: trailing white-space trimming.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <vorn/base/utf8.hpp>

namespace vorn::vt {

// s must be valid UTF-8; Unicode white space is removed from its end.
std::string_view trim_trailing_unicode_space(std::string_view s);

}  // namespace vorn::vt
