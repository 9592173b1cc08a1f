// Interning of styles into the per-terminal table.
#include "vorn/celerix_vt/cell/style.hpp"

#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

namespace {

void index_put(StyleTable& table, size_t slot, size_t hash, size_t id) {
  table.tags[slot] = StyleTable::tag_of(hash);
  table.ids[slot] = uint16_t(id);
}

// Zeroes both arrays at the new size, then places every stored style again from its key's hash, id
// 0 included.
void index_rebuild(StyleTable& table, size_t size) {
  table.tags.assign(size, 0);
  table.ids.assign(size, 0);
  for (size_t id = 0; id < table.styles.size(); ++id) {
    const Style& s = table.styles[id];
    const StyleKey key = style_key(s);
    const size_t hash = StyleTable::hash_of(key);
    index_put(table, table.slot_of(s, key, hash), hash, id);
  }
}

}  // namespace

size_t StyleHash::operator()(const Style& s) const noexcept { return StyleTable::hash_of(style_key(s)); }

// Id 0 is the default style, indexed from the start in 128 slots.
StyleTable::StyleTable() {
  styles.reserve(64);
  styles.push_back(Style{});
  index_rebuild(*this, 128);
}

// Past STYLE_TABLE_MAX styles the new style gets OVERFLOW_ID. The index is kept under half full:
// the 65th style makes 130 > 128, so it is rebuilt at 256, and the given slot, from the old index,
// goes unused.
[[gnu::noinline]] uint16_t StyleTable::insert(const Style& style, size_t slot, size_t hash) {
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

// An id past the table throws VtFault through vt_fault.
const Style& StyleTable::at(uint16_t id) const {
  if (id >= styles.size()) vt_fault("style id outside the style table");
  return styles[id];
}

}  // namespace vorn::celerix_vt
