// Term-independent pieces of OSC handling: colour specifications, palette
// indexes, title and URI text, hyperlink ids and pointer-shape keywords.
// The dispatch on the OSC number and everything that touches the Term (title,
// colour overrides, hyperlink pen, events, the OSC 52 setting and its Base64
// payload) stays in the term layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "vorn/quillon/parser.hpp"

namespace vorn::quillon {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

// "#" + hex digits (cut into three slices) or "rgb:r/g/b" with 1..4 hex digits
// per field; colour names are not accepted.
std::optional<Rgb> parse_color_spec(std::string_view color_text);

// OSC 4 / OSC 104 index: non-empty decimal digits, value at most 255, leading
// zeros allowed.
std::optional<uint8_t> osc_palette_index(std::string_view text);

// OSC 0 / 2 title: arguments 1.. that are valid UTF-8 (others skipped),
// joined with ";", Unicode white space trimmed at both ends. None when the
// string has fewer than 2 arguments.
std::optional<std::string> osc_title_text(const OscSequence& seq);

// OSC 8 URI: argument 2, then ";" and each further argument; an argument that
// is not valid UTF-8 counts as empty. Empty means "end the hyperlink".
std::string osc_hyperlink_uri(const OscSequence& seq);

// OSC 8 link parameters: the rest of the first ':'-separated item that begins
// with "id=", when valid UTF-8; none otherwise.
std::optional<std::string_view> hyperlink_id_param(std::string_view params);

// OSC 22: the number (0..33) of a CSS cursor keyword, none for other text.
std::optional<uint8_t> pointer_shape_number(std::string_view keyword);

}  // namespace vorn::quillon
