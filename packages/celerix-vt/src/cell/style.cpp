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

// The tag from the hash's top byte (the slot comes from its low bits), never 0.
constexpr uint8_t tag_of(size_t hash) {
  const auto t = uint8_t(uint64_t(hash) >> 56);
  return t == 0 ? 1 : t;
}

// The slot holding an equal style, or the empty slot where it would go.
size_t index_slot(const StyleTable& table, const StyleKey& key, size_t hash) {
  const size_t mask = table.tags.size() - 1;
  const uint8_t tag = tag_of(hash);
  const uint8_t* tags = table.tags.data();
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint8_t t = tags[i];
    if (t == 0) return i;
    if (t == tag && style_key(table.styles[table.ids[i]]) == key) return i;
  }
}

void index_put(StyleTable& table, size_t slot, size_t hash, size_t id) {
  table.tags[slot] = tag_of(hash);
  table.ids[slot] = uint16_t(id);
}

void index_rebuild(StyleTable& table, size_t size) {
  table.tags.assign(size, 0);
  table.ids.assign(size, 0);
  for (size_t id = 0; id < table.styles.size(); ++id) {
    const size_t hash = StyleHash{}(table.styles[id]);
    index_put(table, index_slot(table, style_key(table.styles[id]), hash), hash, id);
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
  if (tags[slot] != 0) return ids[slot];
  if (styles.size() >= STYLE_TABLE_MAX) return OVERFLOW_ID;
  auto id = uint16_t(styles.size());
  styles.push_back(style);
  if (2 * styles.size() > tags.size()) {
    index_rebuild(*this, 2 * tags.size());
  } else {
    index_put(*this, slot, hash, id);
  }
  return id;
}

const Style& StyleTable::at(uint16_t id) const {
  if (id >= styles.size()) vt_fault("style id outside the style table");
  return styles[id];
}

}  // namespace vorn::celerix_vt
