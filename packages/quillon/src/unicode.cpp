// Character width, string width and grapheme-cluster segmentation over the
// generated Unicode 15.1 tables.
#include "vorn/quillon/unicode.hpp"

#include <string_view>
#include <unordered_map>
#include <vector>

#include "unicode_tables.hpp"
#include "vorn/base/utf8.hpp"

namespace vorn::quillon {

namespace {

// Every property the lookups below answer, packed into one 16-bit record
// per code point and held in a two-level table: the code point's block
// picks one of the distinct blocks of records. Built once from the range
// tables, so both always agree; one lookup replaces a binary search per
// property.
namespace prop {
// Bit layout of a record: width in bits 0–1, grapheme class in bits 2–5, the pictographic flag in
// bit 6, the conjunct-break value in bits 7–8, then one flag each in bits 9 to 12. No two fields
// overlap, so each can be set and read on its own.
constexpr uint16_t WIDTH_MASK = 0x0003;  // 0, 1 or 2
constexpr int CLASS_SHIFT = 2;           // GraphemeClass, 4 bits
constexpr uint16_t CLASS_MASK = 0x000F;
constexpr uint16_t PICT = 0x0040;
constexpr int INCB_SHIFT = 7;            // IndicConjunctBreak, 2 bits
constexpr uint16_t INCB_MASK = 0x0003;
constexpr uint16_t EMOJI = 0x0200;
constexpr uint16_t EMOJI_PRESENTATION = 0x0400;
constexpr uint16_t MODIFIER_BASE = 0x0800;
constexpr uint16_t SPACING_MARK = 0x1000;
// A code point in no table: width 1, class Other, no flag.
constexpr uint16_t DEFAULT = 1;
}  // namespace prop

// One past the largest code point. Anything at or above it is answered with prop::DEFAULT and
// never indexes the tables.
constexpr char32_t PROP_LIMIT = 0x110000;
// Blocks of 128 code points: 0x110000 / 128 gives 8704 entries in stage1_, each naming the
// distinct 128-record block in stage2_ that holds that range.
constexpr int BLOCK_SHIFT = 7;
constexpr size_t BLOCK = size_t(1) << BLOCK_SHIFT;

class PropTable {
 public:
  // Fills a flat 0x110000-record array one table after another, then folds identical 128-record
  // blocks into a single copy. The flat array is freed when the constructor returns.
  PropTable() {
    std::vector<uint16_t> all(PROP_LIMIT, prop::DEFAULT);
    // Applies the callback to every code point of each inclusive range lo..hi, skipping any part
    // at or above PROP_LIMIT.
    auto set = [&](const auto* table, size_t size, auto apply) {
      for (size_t i = 0; i < size; ++i)
        for (char32_t c = table[i].lo; c <= table[i].hi && c < PROP_LIMIT; ++c) apply(all[c], table[i]);
    };
    set(tables::width, tables::width_size, [](uint16_t& v, const tables::Range8& r) {
      // Width replaces the bits rather than adding to them, so the default 1 is overwritten, and a
      // later range covering the same code point overrides an earlier one.
      v = uint16_t((v & ~prop::WIDTH_MASK) | (r.value & prop::WIDTH_MASK));
    });
    set(tables::grapheme, tables::grapheme_size, [](uint16_t& v, const tables::Range8& r) {
      // DEFAULT has zero class bits, so OR-ing stores the class value as it is.
      v = uint16_t(v | (r.value & prop::CLASS_MASK) << prop::CLASS_SHIFT);
    });
    set(tables::indic_conjunct, tables::indic_conjunct_size, [](uint16_t& v, const tables::Range8& r) {
      v = uint16_t(v | (r.value & prop::INCB_MASK) << prop::INCB_SHIFT);
    });
    // Plain ranges carry no value; being in one only sets one flag bit.
    auto flag = [&](const tables::Range* table, size_t size, uint16_t bit) {
      set(table, size, [bit](uint16_t& v, const tables::Range&) { v = uint16_t(v | bit); });
    };
    flag(tables::extended_pictographic, tables::extended_pictographic_size, prop::PICT);
    flag(tables::emoji, tables::emoji_size, prop::EMOJI);
    flag(tables::emoji_presentation, tables::emoji_presentation_size, prop::EMOJI_PRESENTATION);
    flag(tables::emoji_modifier_base, tables::emoji_modifier_base_size, prop::MODIFIER_BASE);
    flag(tables::spacing_mark, tables::spacing_mark_size, prop::SPACING_MARK);

    std::unordered_map<std::string_view, uint16_t> seen;
    stage1_.resize(PROP_LIMIT / BLOCK);
    for (size_t b = 0; b < stage1_.size(); ++b) {
      // The key is the raw bytes of the block's 128 records (256 bytes). The view points into all,
      // which lives as long as seen.
      std::string_view key(reinterpret_cast<const char*>(&all[b * BLOCK]), BLOCK * sizeof(uint16_t));
      // The candidate index is the number of blocks already in stage2_. If an equal block was
      // seen, emplace keeps the old index and fresh is false.
      auto [it, fresh] = seen.emplace(key, uint16_t(stage2_.size() / BLOCK));
      if (fresh)
        stage2_.insert(stage2_.end(), all.begin() + ptrdiff_t(b * BLOCK), all.begin() + ptrdiff_t((b + 1) * BLOCK));
      stage1_[b] = it->second;
    }
  }

  uint16_t operator()(char32_t c) const {
    if (c >= PROP_LIMIT) return prop::DEFAULT;
    // Example: c = 0x4E2D gives block 0x4E2D >> 7 = 156 and offset 0x4E2D & 127 = 45, so the
    // record is stage2_[stage1_[156] * 128 + 45].
    return stage2_[size_t(stage1_[c >> BLOCK_SHIFT]) << BLOCK_SHIFT | (c & (BLOCK - 1))];
  }

 private:
  // Indexed by c >> BLOCK_SHIFT. It holds block numbers into stage2_, not offsets.
  std::vector<uint16_t> stage1_;
  // The distinct blocks laid end to end, BLOCK records each.
  std::vector<uint16_t> stage2_;
};

uint16_t props(char32_t c) {
  // Built on the first call and shared by every later one. Static-local initialisation runs once
  // even when several threads call at the same time.
  static const PropTable table;
  return table(c);
}

int width_of(uint16_t p) { return p & prop::WIDTH_MASK; }
// Shift before mask: DEFAULT (1) gives (1 >> 2) & 0xF = 0.
GraphemeClass class_of(uint16_t p) { return static_cast<GraphemeClass>(p >> prop::CLASS_SHIFT & prop::CLASS_MASK); }
IndicConjunctBreak incb_of(uint16_t p) {
  return static_cast<IndicConjunctBreak>(p >> prop::INCB_SHIFT & prop::INCB_MASK);
}

bool is_emoji(char32_t c) { return props(c) & prop::EMOJI; }
bool is_emoji_presentation(char32_t c) { return props(c) & prop::EMOJI_PRESENTATION; }
bool is_modifier_base(char32_t c) { return props(c) & prop::MODIFIER_BASE; }
// Fixed code point ranges, checked without a table lookup.
bool is_skin_tone_modifier(char32_t c) { return c >= 0x1F3FB && c <= 0x1F3FF; }
bool is_regional_indicator(char32_t c) { return c >= 0x1F1E6 && c <= 0x1F1FF; }

}  // namespace

int char_width(char32_t c) {
  // Printable ASCII, C0, DEL and C1 are answered before any lookup. Below U+0300, every other code
  // point is width 1 except U+00AD, which counts 0.
  if (c >= 0x20 && c < 0x7F) return 1;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
  if (c < 0x300) return c == 0xAD ? 0 : 1;
  return width_of(props(c));
}

bool is_spacing_mark(char32_t c) {
  // Nothing below U+0903 reports the flag, so the lookup is skipped there.
  if (c < 0x903) return false;
  return props(c) & prop::SPACING_MARK;
}

// Sums char_width over the text, then corrects for emoji sequences. A presentation selector can
// widen or narrow the last counted character, a skin-tone modifier widens its base to 2 instead of
// adding its own width, a pictograph after a ZWJ adds nothing, and of each pair of regional
// indicators only the first counts.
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
      // The joined character becomes last, but last_w keeps the width counted for the first emoji
      // of the sequence, which a later selector compares against.
      last = c;
      ri_open = false;
      continue;
    }
    zwj_emoji = false;
    // Example: a base counted as 1 that is_emoji, followed by U+FE0F, adds 2 − 1 = 1, so the pair
    // takes 2 columns. A base already at 2 is left alone.
    if (c == 0xFE0F) {
      if (have_base && is_emoji(last) && last_w < 2) {
        total += 2 - last_w;
        last_w = 2;
      }
      continue;
    }
    // U+FE0E narrows only a width-2 base with emoji presentation, taking one column back; anything
    // else is unchanged.
    if (c == 0xFE0E) {
      if (have_base && last_w == 2 && is_emoji_presentation(last)) {
        total -= 1;
        last_w = 1;
      }
      continue;
    }
    // ZWJ adds no width itself. It only arms the check at the top of the loop for the very next
    // character.
    if (c == 0x200D) {
      zwj_emoji = have_base && is_extended_pictographic(last);
      continue;
    }
    // The modifier adds no width of its own; at most it widens its base to 2.
    if (is_skin_tone_modifier(c) && have_base && is_modifier_base(last)) {
      if (last_w < 2) {
        total += 2 - last_w;
        last_w = 2;
      }
      continue;
    }
    // Example: three indicators in a row count the first, skip the second as its partner, and
    // count the third as the start of a new pair.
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
    // Zero-width characters neither count nor replace last, so a selector after a combining mark
    // still applies to the base before the mark.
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
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Removes one whole white-space character from the end per pass, and stops at any tail that isn't
// exactly one decoded character. Example: a text ending in C2 A0 steps back to the C2, decodes two
// bytes that reach the end, finds U+00A0 is white space and drops both bytes.
std::string_view trim_white_space_end(std::string_view text) {
  while (!text.empty()) {
    // Back to the last byte that can begin a sequence; what decodes from there
    // must reach the end, or the tail is not one character.
    size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    Utf8Char c = utf8_decode_one(text.substr(start));
    if (!c.ok || c.len != text.size() - start || !is_white_space(c.code_point)) break;
    text.remove_suffix(c.len);
  }
  return text;
}

// Trims the front first, stopping at the first character that fails to decode or isn't white
// space, then hands the rest to the end trim.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    Utf8Char c = utf8_decode_one(text);
    if (!c.ok || !is_white_space(c.code_point)) break;
    text.remove_prefix(c.len);
  }
  return trim_white_space_end(text);
}

GraphemeClass grapheme_class(char32_t c) {
  // Printable ASCII is answered as Other without a lookup.
  if (c >= 0x20 && c < 0x7F) return GraphemeClass::Other;
  return class_of(props(c));
}

bool is_extended_pictographic(char32_t c) {
  // Code points below U+00A9 are answered false without a lookup.
  if (c < 0xA9) return false;
  return props(c) & prop::PICT;
}

IndicConjunctBreak indic_conjunct_break(char32_t c) {
  if (c < 0x300) return IndicConjunctBreak::None;
  return incb_of(props(c));
}

// Returns whether a cluster boundary falls before c; the first character after construction always
// returns true. The rules are tried in order and the first match decides, so a control on either
// side breaks even where Extend or ZWJ would otherwise join.
bool GraphemeSegmenter::feed(char32_t c) {
  using G = GraphemeClass;
  // Printable ASCII takes the DEFAULT record without a lookup, the same shortcut grapheme_class
  // uses.
  const uint16_t p_c = c >= 0x20 && c < 0x7F ? prop::DEFAULT : props(c);
  const G cls = class_of(p_c);
  const bool pict = p_c & prop::PICT;
  const IndicConjunctBreak incb = incb_of(p_c);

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

  // Example with three indicators: the first sets ri_odd_, the second joins (brk false) and clears
  // it, and the third breaks and sets it again. This must read prev_ and ri_odd_ before they are
  // updated below.
  ri_odd_ = cls == G::RegionalIndicator && !(prev_ == G::RegionalIndicator && ri_odd_ && !brk);
  // emoji_ is 1 after a pictograph and any Extend characters that follow it, and 2 once a ZWJ
  // follows. The GB11 branch above joins a pictograph only at 2.
  if (pict) {
    emoji_ = 1;
  } else if (emoji_ == 1 && cls == G::Extend) {
    // stays
  } else if (emoji_ == 1 && cls == G::ZWJ) {
    emoji_ = 2;
  } else {
    emoji_ = 0;
  }
  // incb_ is 1 after a consonant and its Extend characters, and 2 once a Linker has followed.
  // Example: consonant, linker, consonant gives 1, then 2, then no break and 1 again.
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

// Counts the true returns. Empty text gives 0, and any nonempty text gives at least 1, because the
// first feed always breaks.
size_t grapheme_cluster_count(std::u32string_view text) {
  GraphemeSegmenter seg;
  size_t count = 0;
  for (char32_t c : text) count += seg.feed(c) ? 1 : 0;
  return count;
}

// Looks only at the previous character: false for Prepend, L and V, true for every other class,
// printable ASCII included.
bool fast_grapheme_break_after(char32_t prev) {
  const GraphemeClass p = grapheme_class(prev);
  return p != GraphemeClass::Prepend && p != GraphemeClass::L && p != GraphemeClass::V;
}

}  // namespace vorn::quillon
