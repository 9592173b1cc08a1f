// UTF-8 helpers: validation that says where the first bad byte is, lossy
// conversion (each maximal invalid subpart becomes U+FFFD) and code point
// decoding and encoding.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorn {

// Where validation stopped: the bytes before `valid_up_to` are valid UTF-8.
// `error_len` is the length of the invalid sequence found there, or none when
// the input ends in the middle of a sequence that could still be completed.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

// None when the whole input is valid UTF-8.
std::optional<Utf8Error> utf8_validate(std::string_view bytes);
bool utf8_is_valid(std::string_view bytes);

// One decoded code point. When `ok` is false, `len` (at least 1) is the length
// of the maximal invalid subpart at the front and `code_point` is U+FFFD.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t len = 0;
  bool ok = false;
};

// Decodes the code point at the front of a non-empty input.
Utf8Char utf8_decode_one(std::string_view bytes);

// Appends the UTF-8 form of a code point; surrogates and values above
// U+10FFFF are appended as U+FFFD.
void utf8_append(std::string& out, char32_t code_point);

// The input with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
void utf8_append_lossy(std::string& out, std::string_view bytes);

// Code points in the input, an invalid subpart counting as one.
std::size_t utf8_char_count(std::string_view bytes);

// The text as error messages show a refused value: between double quotes, with
// quotes, backslashes and control characters escaped (\n, \0, \u{7f}) and
// bytes that are not UTF-8 as \xNN.
std::string debug_quoted(std::string_view text);

}  // namespace vorn
