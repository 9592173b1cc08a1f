// Percent-encoding of URL components (path segments, query values, pairing
// link fields) and its strict decoder.
#pragma once

#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn {

// ASCII letters, digits and "-._~" stay; every other byte becomes "%XX"
// (upper-case hex).
std::string percent_encode_component(std::string_view text);

// Every "%XX" (either case) becomes its byte; everything else, '+' included,
// stays. Refuses "truncated percent-escape" and "bad percent-escape". The
// result is bytes: callers that want text check its UTF-8.
Result<std::string> percent_decode(std::string_view text);

}  // namespace vorn
