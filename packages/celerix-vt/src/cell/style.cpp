// Interning of styles into the per-terminal table.
#include "vorn/vt/style.hpp"

#include "vorn/vt/fault.hpp"

namespace vorn::vt {

namespace {

// The hash must agree with Color equality: Named ignores byte 1, Indexed
// only uses byte 1.
uint32_t color_key(Color c) {
  switch (c.kind) {
    case Color::NAMED: return (uint32_t(c.named_index()) << 8);
    case Color::RGB: return 0x01000000u | (uint32_t(c.b1) << 16) | (uint32_t(c.b2) << 8) | c.b3;
    case Color::INDEXED: return 0x02000000u | c.b1;
    default: return 0x03000000u;
  }
}

}  // namespace

size_t StyleHash::operator()(const Style& s) const noexcept {
  uint64_t h = color_key(s.fg);
  h = h * 0x9E3779B97F4A7C15ull ^ color_key(s.bg);
  h = h * 0x9E3779B97F4A7C15ull ^ color_key(s.underline_color);
  h = h * 0x9E3779B97F4A7C15ull ^ s.attrs;
  return size_t(h ^ (h >> 29));
}

StyleTable::StyleTable() {
  styles.reserve(64);
  styles.push_back(Style{});
  index.emplace(Style{}, 0);
}

std::optional<uint16_t> StyleTable::intern(const Style& style) {
  auto it = index.find(style);
  if (it != index.end()) return it->second;
  if (styles.size() >= STYLE_TABLE_MAX) return std::nullopt;
  auto id = uint16_t(styles.size());
  styles.push_back(style);
  index.emplace(style, id);
  return id;
}

const Style& StyleTable::at(uint16_t id) const {
  if (id >= styles.size()) vt_fault("style id outside the style table");
  return styles[id];
}

}  // namespace vorn::vt
