// Character width, string width and grapheme-cluster segmentation over the
// generated Unicode 15.1 tables.
#include "vorn/quillon/unicode.hpp"

#include "unicode_tables.hpp"

namespace vorn::quillon {

namespace {

template <class R>
const R* find_range(const R* table, size_t size, char32_t c) {
  size_t lo = 0, hi = size;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (table[mid].hi < c) {
      lo = mid + 1;
    } else if (table[mid].lo > c) {
      hi = mid;
    } else {
      return &table[mid];
    }
  }
  return nullptr;
}

bool in_table(const tables::Range* table, size_t size, char32_t c) { return find_range(table, size, c) != nullptr; }

bool is_emoji(char32_t c) { return in_table(tables::emoji, tables::emoji_size, c); }
bool is_emoji_presentation(char32_t c) {
  return in_table(tables::emoji_presentation, tables::emoji_presentation_size, c);
}
bool is_modifier_base(char32_t c) { return in_table(tables::emoji_modifier_base, tables::emoji_modifier_base_size, c); }
bool is_skin_tone_modifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

int char_width(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
  if (c < 0x300) return c == 0xAD ? 0 : 1;
  if (auto r = find_range(tables::width, tables::width_size, c)) return r->value;
  return 1;
}

bool is_spacing_mark(char32_t c) {
  if (c < 0x903) return false;
  return in_table(tables::spacing_mark, tables::spacing_mark_size, c);
}

int string_width(std::u32string_view text) {
  int total = 0;
  int last_w = 0;        // width counted for the last base character
  char32_t last = 0;     // the last base character (width above 0)
  bool have_base = false;
  bool ri_open = false;  // a regional indicator waits for its partner
  bool zwj_emoji = false;
  for (char32_t c : text) {
    if (zwj_emoji && is_extended_pictographic(c)) {
      // Joined to the emoji before the ZWJ: the sequence is one emoji.
      zwj_emoji = false;
      last = c;
      ri_open = false;
      continue;
    }
    zwj_emoji = false;
    if (c == 0xFE0F) {
      if (have_base && is_emoji(last) && last_w < 2) {
        total += 2 - last_w;
        last_w = 2;
      }
      continue;
    }
    if (c == 0xFE0E) {
      if (have_base && last_w == 2 && is_emoji_presentation(last)) {
        total -= 1;
        last_w = 1;
      }
      continue;
    }
    if (c == 0x200D) {
      zwj_emoji = have_base && is_extended_pictographic(last);
      continue;
    }
    if (is_skin_tone_modifier(c) && have_base && is_modifier_base(last)) {
      if (last_w < 2) {
        total += 2 - last_w;
        last_w = 2;
      }
      continue;
    }
    if (is_regional_indicator(c)) {
      if (ri_open) {
        ri_open = false;
        continue;
      }
      ri_open = true;
    } else {
      ri_open = false;
    }
    int w = char_width(c);
    if (w == 0) continue;
    total += w;
    last = c;
    last_w = w;
    have_base = true;
  }
  return total;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

GraphemeClass grapheme_class(char32_t c) {
  if (c >= 0x20 && c < 0x7F) return GraphemeClass::Other;
  if (auto r = find_range(tables::grapheme, tables::grapheme_size, c)) return static_cast<GraphemeClass>(r->value);
  return GraphemeClass::Other;
}

bool is_extended_pictographic(char32_t c) {
  if (c < 0xA9) return false;
  return in_table(tables::extended_pictographic, tables::extended_pictographic_size, c);
}

IndicConjunctBreak indic_conjunct_break(char32_t c) {
  if (c < 0x300) return IndicConjunctBreak::None;
  if (auto r = find_range(tables::indic_conjunct, tables::indic_conjunct_size, c)) {
    return static_cast<IndicConjunctBreak>(r->value);
  }
  return IndicConjunctBreak::None;
}

bool GraphemeSegmenter::feed(char32_t c) {
  using G = GraphemeClass;
  const G cls = grapheme_class(c);
  const bool pict = is_extended_pictographic(c);
  const IndicConjunctBreak incb = indic_conjunct_break(c);

  bool brk = true;
  if (started_) {
    const G p = prev_;
    if (p == G::CR && cls == G::LF) {
      brk = false;  // GB3
    } else if (p == G::Control || p == G::CR || p == G::LF) {
      brk = true;  // GB4
    } else if (cls == G::Control || cls == G::CR || cls == G::LF) {
      brk = true;  // GB5
    } else if (p == G::L && (cls == G::L || cls == G::V || cls == G::LV || cls == G::LVT)) {
      brk = false;  // GB6
    } else if ((p == G::LV || p == G::V) && (cls == G::V || cls == G::T)) {
      brk = false;  // GB7
    } else if ((p == G::LVT || p == G::T) && cls == G::T) {
      brk = false;  // GB8
    } else if (cls == G::Extend || cls == G::ZWJ || cls == G::SpacingMark) {
      brk = false;  // GB9, GB9a
    } else if (p == G::Prepend) {
      brk = false;  // GB9b
    } else if (incb == IndicConjunctBreak::Consonant && incb_ == 2) {
      brk = false;  // GB9c
    } else if (p == G::ZWJ && pict && emoji_ == 2) {
      brk = false;  // GB11
    } else if (p == G::RegionalIndicator && cls == G::RegionalIndicator && ri_odd_) {
      brk = false;  // GB12, GB13
    }
  }

  ri_odd_ = cls == G::RegionalIndicator && !(prev_ == G::RegionalIndicator && ri_odd_ && !brk);
  if (pict) {
    emoji_ = 1;
  } else if (emoji_ == 1 && cls == G::Extend) {
    // stays
  } else if (emoji_ == 1 && cls == G::ZWJ) {
    emoji_ = 2;
  } else {
    emoji_ = 0;
  }
  if (incb == IndicConjunctBreak::Consonant) {
    incb_ = 1;
  } else if (incb_ != 0 && incb == IndicConjunctBreak::Linker) {
    incb_ = 2;
  } else if (incb_ != 0 && incb == IndicConjunctBreak::Extend) {
    // stays
  } else {
    incb_ = 0;
  }
  prev_ = cls;
  started_ = true;
  return brk;
}

size_t grapheme_cluster_count(std::u32string_view text) {
  GraphemeSegmenter seg;
  size_t count = 0;
  for (char32_t c : text) count += seg.feed(c) ? 1 : 0;
  return count;
}

bool is_fast_break(char32_t c) {
  return c <= 0x7F || (c >= 0x3041 && c <= 0x3096) || (c >= 0x30A1 && c <= 0x30FA) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3134F);
}

bool is_fast_wide(char32_t c) { return c > 0x7F && is_fast_break(c); }

bool fast_grapheme_break(char32_t prev, char32_t c) {
  if (!is_fast_break(c)) return false;
  if (prev >= 0x20 && prev < 0x7F) return true;
  const GraphemeClass p = grapheme_class(prev);
  return p != GraphemeClass::Prepend && p != GraphemeClass::L && p != GraphemeClass::V;
}

}  // namespace vorn::quillon
