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

namespace {

// The slot holding an equal style, or the empty slot where it would go.
size_t index_slot(const StyleTable& table, const Style& style) {
  const size_t mask = table.index.size() - 1;
  for (size_t i = StyleHash{}(style) & mask;; i = (i + 1) & mask) {
    const uint16_t v = table.index[i];
    if (v == 0 || table.styles[v - 1] == style) return i;
  }
}

void index_rebuild(StyleTable& table, size_t size) {
  table.index.assign(size, 0);
  for (size_t id = 0; id < table.styles.size(); ++id)
    table.index[index_slot(table, table.styles[id])] = uint16_t(id + 1);
}

}  // namespace

StyleTable::StyleTable() {
  styles.reserve(64);
  styles.push_back(Style{});
  index_rebuild(*this, 128);
}

std::optional<uint16_t> StyleTable::intern(const Style& style) {
  size_t slot = index_slot(*this, style);
  if (index[slot] != 0) return uint16_t(index[slot] - 1);
  if (styles.size() >= STYLE_TABLE_MAX) return std::nullopt;
  auto id = uint16_t(styles.size());
  styles.push_back(style);
  // Ids up to 0xFFFE fit a slot as id + 1; the table grows before half full.
  if (2 * styles.size() > index.size()) {
    index_rebuild(*this, 2 * index.size());
  } else {
    index[slot] = uint16_t(id + 1);
  }
  return id;
}

const Style& StyleTable::at(uint16_t id) const {
  if (id >= styles.size()) vt_fault("style id outside the style table");
  return styles[id];
}

}  // namespace vorn::vt
