// Interning of styles into the per-terminal table.
#include "vorn/celerix_vt/cell/style.hpp"

#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

// One full multiply of the two words, its halves folded: every input bit
// reaches the low bits (the slot) and the high ones (the tag), true colours
// differing in a byte or two as well. Neither factor is ever 0: a colour's
// kind byte, the low byte of each word, is at most 3 and the constants'
// low bytes are above that.
size_t StyleHash::operator()(const Style& s) const noexcept {
  const StyleKey k = style_key(s);
  const unsigned __int128 p = (unsigned __int128)(k.colors ^ 0xA0761D6478BD642Full) * (k.rest ^ 0xE7037ED1A0B428DBull);
  return size_t(uint64_t(p) ^ uint64_t(p >> 64));
}

namespace {

constexpr uint32_t tag_of(size_t hash) { return uint32_t(uint64_t(hash) >> 48); }

// The slot holding an equal style, or the empty slot where it would go. A
// slot holds id + 1 in its low half and the style's tag in its high half,
// so a probe reads a style only when the tags agree: on a table of many
// thousand styles that read is a cache miss.
size_t index_slot(const StyleTable& table, const StyleKey& key, size_t hash) {
  const size_t mask = table.index.size() - 1;
  const uint32_t tag = tag_of(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t v = table.index[i];
    if (v == 0) return i;
    if (v >> 16 == tag && style_key(table.styles[(v & 0xFFFF) - 1]) == key) return i;
  }
}

uint32_t index_entry(size_t hash, size_t id) { return tag_of(hash) << 16 | uint32_t(id + 1); }

void index_rebuild(StyleTable& table, size_t size) {
  table.index.assign(size, 0);
  for (size_t id = 0; id < table.styles.size(); ++id) {
    const size_t hash = StyleHash{}(table.styles[id]);
    table.index[index_slot(table, style_key(table.styles[id]), hash)] = index_entry(hash, id);
  }
}

}  // namespace

StyleTable::StyleTable() {
  styles.reserve(64);
  styles.push_back(Style{});
  index_rebuild(*this, 128);
}

uint16_t StyleTable::intern(const Style& style) {
  const size_t hash = StyleHash{}(style);
  const size_t slot = index_slot(*this, style_key(style), hash);
  if (index[slot] != 0) return uint16_t((index[slot] & 0xFFFF) - 1);
  if (styles.size() >= STYLE_TABLE_MAX) return OVERFLOW_ID;
  auto id = uint16_t(styles.size());
  styles.push_back(style);
  // Ids up to 0xFFFE fit a slot as id + 1; the table grows before half full.
  if (2 * styles.size() > index.size()) {
    index_rebuild(*this, 2 * index.size());
  } else {
    index[slot] = index_entry(hash, id);
  }
  return id;
}

const Style& StyleTable::at(uint16_t id) const {
  if (id >= styles.size()) vt_fault("style id outside the style table");
  return styles[id];
}

}  // namespace vorn::celerix_vt
