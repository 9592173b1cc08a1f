// Term-independent OSC helpers: colour specifications, palette indexes, the
// title and hyperlink texts, and the pointer-shape keywords.
#include "vorn/quillon/osc.hpp"

#include "vorn/base/utf8.hpp"
#include "vorn/quillon/unicode.hpp"

namespace vorn::quillon {

namespace {

// Gives -1 for any non-hex character, which makes parse_hex reject the whole text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex digits after an optional leading '+'; none when empty, just the sign,
// a non-digit, or more than 64 bits.
std::optional<uint64_t> parse_hex(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = hex_value(c);
    // The bound is checked before the shift: once v is above UINT64_MAX >> 4, another digit would
    // push bits out. Leading zeros never raise v, so they are accepted whatever their number.
    if (d < 0 || v > (UINT64_MAX >> 4)) return std::nullopt;
    v = (v << 4) | static_cast<uint64_t>(d);
  }
  return v;
}

// Scales one '#' channel to 8 bits by keeping its top two hex digits: (v*16) >> 4*(len-1). "f"
// gives 0xF0, "ab" gives 0xAB, "abc" gives 0xABC0 >> 8 = 0xAB. The 128-bit product keeps v*16 from
// overflowing for 16 digits.
std::optional<uint8_t> hash_channel(std::string_view slice) {
  if (slice.empty() || !vorn::utf8_is_valid(slice)) return std::nullopt;
  auto v = parse_hex(slice);
  if (!v) return std::nullopt;
  unsigned __int128 scaled = static_cast<unsigned __int128>(*v) * 16;
  size_t shift = 4 * (slice.size() - 1);
  // A shift of 128 or more bits is undefined in C++. A slice that long can only parse with leading
  // zeros, so it yields 0.
  if (shift >= 128) return 0;
  return static_cast<uint8_t>(static_cast<uint64_t>(scaled >> shift) & 0xFF);
}

// Scales a field of 1 to 4 hex digits linearly from its own maximum: "f" gives 255, "8" gives
// 8*255/15 = 136, and "8000" gives 32768*255/65535 = 127.
std::optional<uint8_t> rgb_channel(std::string_view field) {
  if (field.empty() || field.size() > 4) return std::nullopt;
  auto v = parse_hex(field);
  if (!v) return std::nullopt;
  uint64_t max = (uint64_t{1} << (4 * field.size())) - 1;
  return static_cast<uint8_t>(*v * 255 / max);
}

constexpr std::string_view kPointerShapes[] = {
    "default",     "context-menu", "help",          "pointer",    "progress",  "wait",      "cell",
    "crosshair",   "text",         "vertical-text", "alias",      "copy",      "move",      "no-drop",
    "not-allowed", "grab",         "grabbing",      "e-resize",   "n-resize",  "ne-resize", "nw-resize",
    "s-resize",    "se-resize",    "sw-resize",     "w-resize",   "ew-resize", "ns-resize", "nesw-resize",
    "nwse-resize", "col-resize",   "row-resize",    "all-scroll", "zoom-in",   "zoom-out",
};

}  // namespace

std::optional<Rgb> parse_color_spec(std::string_view color_text) {
  if (!color_text.empty() && color_text[0] == '#') {
    std::string_view digits = color_text.substr(1);
    // Splits the digits into three parts of size/3, and blue takes any remainder: "#12345" reads
    // as 1, 2 and 345. Fewer than three digits leave red empty, which fails.
    size_t n = digits.size() / 3;
    auto r = hash_channel(digits.substr(0, n));
    auto g = hash_channel(digits.substr(n, n));
    auto b = hash_channel(digits.substr(2 * n));
    if (!r || !g || !b) return std::nullopt;
    return Rgb{*r, *g, *b};
  }
  if (color_text.substr(0, 4) == "rgb:") {
    std::string_view rest = color_text.substr(4);
    if (!vorn::utf8_is_valid(rest)) return std::nullopt;
    size_t s1 = rest.find('/');
    if (s1 == std::string_view::npos) return std::nullopt;
    size_t s2 = rest.find('/', s1 + 1);
    // Exactly two slashes are required, so "rgb:f/8/0" gives 255, 136, 0, while a third slash
    // gives none.
    if (s2 == std::string_view::npos || rest.find('/', s2 + 1) != std::string_view::npos) return std::nullopt;
    auto r = rgb_channel(rest.substr(0, s1));
    auto g = rgb_channel(rest.substr(s1 + 1, s2 - s1 - 1));
    auto b = rgb_channel(rest.substr(s2 + 1));
    if (!r || !g || !b) return std::nullopt;
    return Rgb{*r, *g, *b};
  }
  return std::nullopt;
}

// Accepts decimal 0..255 only. The check after each digit stops long input before unsigned
// overflow, and "007" gives 7.
std::optional<uint8_t> osc_palette_index(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 255) return std::nullopt;
  }
  return static_cast<uint8_t>(v);
}

// Joins every argument after the first back with ';', so a title may hold semicolons. An argument
// that is not valid UTF-8 is dropped along with its separator: "a", bad, "b" gives "a;b". If every
// argument is dropped, the result is an empty string, not none.
std::optional<std::string> osc_title_text(const OscSequence& seq) {
  if (seq.arg_count() < 2) return std::nullopt;
  std::string joined;
  bool first = true;
  for (size_t i = 1; i < seq.arg_count(); ++i) {
    std::string_view arg = seq.arg(i);
    if (!vorn::utf8_is_valid(arg)) continue;
    if (!first) joined += ';';
    joined += arg;
    first = false;
  }
  return std::string(trim_white_space(joined));
}

// Rejoins the arguments from index 2 on with ';'. An invalid argument keeps its separator, so "x",
// bad, "y" gives "x;;y". With fewer than three arguments the result is empty.
std::string osc_hyperlink_uri(const OscSequence& seq) {
  std::string uri;
  for (size_t i = 2; i < seq.arg_count(); ++i) {
    if (i > 2) uri += ';';
    std::string_view arg = seq.arg(i);
    if (vorn::utf8_is_valid(arg)) uri += arg;
  }
  return uri;
}

// The first item starting with "id=" decides the result: "a=1:id=k:id=z" gives "k". If that id is
// invalid, the result is none and later items are not tried. The result views into params.
std::optional<std::string_view> hyperlink_id_param(std::string_view params) {
  while (true) {
    size_t colon = params.find(':');
    std::string_view item = params.substr(0, colon);
    if (item.substr(0, 3) == "id=") {
      std::string_view id = item.substr(3);
      if (!vorn::utf8_is_valid(id)) return std::nullopt;
      return id;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    params.remove_prefix(colon + 1);
  }
}

// Returns the keyword's position in kPointerShapes, matched exactly and case-sensitively:
// "default" is 0 and "pointer" is 3. Reordering the table renumbers the shapes.
std::optional<uint8_t> pointer_shape_number(std::string_view keyword) {
  for (size_t i = 0; i < std::size(kPointerShapes); ++i) {
    if (kPointerShapes[i] == keyword) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

}  // namespace vorn::quillon
