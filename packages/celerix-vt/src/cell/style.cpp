// Interning of styles into the per-terminal table.
#include "vorn/celerix_vt/cell/style.hpp"

#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

namespace {

// One full multiply of the two words, its halves folded: every input bit
// reaches the low bits (the slot) and the high ones (the tag), true colours
// differing in a byte or two as well. Neither factor is ever 0: a colour's
// kind byte, the low byte of each word, is at most 3 and the constants'
// low bytes are above that.
size_t hash_of(const StyleKey& k) {
  const unsigned __int128 p = (unsigned __int128)(k.colors ^ 0xA0761D6478BD642Full) * (k.rest ^ 0xE7037ED1A0B428DBull);
  return size_t(uint64_t(p) ^ uint64_t(p >> 64));
}

// The tag from the hash's top byte (the slot comes from its low bits), never 0.
constexpr uint8_t tag_of(size_t hash) {
  const auto t = uint8_t(uint64_t(hash) >> 56);
  return t == 0 ? 1 : t;
}

// The slot holding an equal style, or the empty slot where it would go. The
// style found is nearly always the same bytes: that is tested first.
[[gnu::always_inline]] inline size_t index_slot(const StyleTable& table, const Style& style, const StyleKey& key,
                                                size_t hash) {
  const size_t mask = table.tags.size() - 1;
  const uint8_t tag = tag_of(hash);
  const uint8_t* tags = table.tags.data();
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint8_t t = tags[i];
    if (t == 0) return i;
    if (t != tag) continue;
    const Style& found = table.styles[table.ids[i]];
    if (style_same_bytes(found, style) || style_key(found) == key) return i;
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
    const Style& s = table.styles[id];
    const StyleKey key = style_key(s);
    const size_t hash = hash_of(key);
    index_put(table, index_slot(table, s, key, hash), hash, id);
  }
}

// A new style into the empty slot found for it. Apart from the lookup, which
// every settling pen makes: the lookup then saves and restores no registers
// for it.
[[gnu::noinline]] uint16_t insert(StyleTable& table, const Style& style, size_t slot, size_t hash) {
  if (table.styles.size() >= STYLE_TABLE_MAX) return OVERFLOW_ID;
  auto id = uint16_t(table.styles.size());
  table.styles.push_back(style);
  if (2 * table.styles.size() > table.tags.size()) {
    index_rebuild(table, 2 * table.tags.size());
  } else {
    index_put(table, slot, hash, id);
  }
  return id;
}

}  // namespace

size_t StyleHash::operator()(const Style& s) const noexcept { return hash_of(style_key(s)); }

StyleTable::StyleTable() {
  styles.reserve(64);
  styles.push_back(Style{});
  index_rebuild(*this, 128);
}

uint16_t StyleTable::intern(const Style& style) {
  const StyleKey key = style_key(style);
  const size_t hash = hash_of(key);
  const size_t slot = index_slot(*this, style, key, hash);
  if (tags[slot] != 0) return ids[slot];
  return insert(*this, style, slot, hash);
}

const Style& StyleTable::at(uint16_t id) const {
  if (id >= styles.size()) vt_fault("style id outside the style table");
  return styles[id];
}

}  // namespace vorn::celerix_vt
