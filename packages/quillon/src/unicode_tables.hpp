// Declarations of the generated Unicode tables (unicode_tables.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::quillon::tables {

// Inclusive range of code points; PropTable visits every c with lo <= c <= hi.
struct Range {
  uint32_t lo, hi;
};
// Inclusive range with a value. Only the bits kept by each property's mask reach the packed
// record.
struct Range8 {
  uint32_t lo, hi;
  uint8_t value;
};

// Each array is paired with its element count, and PropTable walks every entry.
extern const Range8 width[];
extern const size_t width_size;
extern const Range8 grapheme[];
extern const size_t grapheme_size;
extern const Range extended_pictographic[];
extern const size_t extended_pictographic_size;
extern const Range8 indic_conjunct[];
extern const size_t indic_conjunct_size;
extern const Range emoji[];
extern const size_t emoji_size;
extern const Range emoji_presentation[];
extern const size_t emoji_presentation_size;
extern const Range emoji_modifier_base[];
extern const size_t emoji_modifier_base_size;
extern const Range spacing_mark[];
extern const size_t spacing_mark_size;

}  // namespace vorn::quillon::tables
