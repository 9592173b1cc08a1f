// ASCII white space for the plain-text formats we read (settings, /proc files,
// a child's output): space, tab, LF, VT, FF and CR, nothing beyond ASCII.
// Texts a user types go through quillon's Unicode trim instead.
#pragma once

#include <string_view>

namespace vorn {

constexpr bool ascii_is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The text without ASCII white space at either end.
std::string_view ascii_trim(std::string_view text);

// Equal when ASCII letters are compared without regard to case.
bool ascii_iequal(std::string_view a, std::string_view b);

}  // namespace vorn
