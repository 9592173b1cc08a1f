// Base64: the standard alphabet with '=' padding (screen snapshots) and the
// URL-safe alphabet without padding (shim requests, keys). Decoding is strict:
// bad characters, bad padding and non-zero trailing bits are refused.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"

namespace vorn {

std::string base64_encode(std::string_view bytes);
// The standard form appended to `out`, written in place.
void base64_encode_append(std::string& out, std::string_view bytes);
std::string base64url_encode(std::string_view bytes);
// Replaces the bytes of `text` by `front` bytes of room (zeros) and their
// standard form, in the same buffer: the last group is encoded first, so no
// byte is overwritten before it is read. With room for front + 4/3 of the
// size reserved beforehand, nothing is copied or allocated.
void base64_encode_in_place(std::string& text, std::size_t front);

// The decoded bytes, or an error such as "invalid base64: bad character at
// offset 3".
Result<std::string> base64_decode(std::string_view text);
Result<std::string> base64url_decode(std::string_view text);

}  // namespace vorn
