// Whether a code point is a letter or a digit in Unicode (Alphabetic or a
// numeric general category), from a generated table (Unicode 15.1).
#pragma once

namespace vorn::yonder {

bool is_unicode_alnum(char32_t c);

}  // namespace vorn::yonder
