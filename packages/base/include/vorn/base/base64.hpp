// Base64: the standard alphabet with '=' padding (screen snapshots) and the
// URL-safe alphabet without padding (shim requests, keys). Decoding is strict:
// bad characters, bad padding and non-zero trailing bits are refused.
#pragma once

#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn {

std::string base64_encode(std::string_view bytes);
// The standard form appended to `out`, written in place.
void base64_encode_append(std::string& out, std::string_view bytes);
std::string base64url_encode(std::string_view bytes);

// The decoded bytes, or an error such as "invalid base64: bad character at
// offset 3".
Result<std::string> base64_decode(std::string_view text);
Result<std::string> base64url_decode(std::string_view text);

}  // namespace vorn
