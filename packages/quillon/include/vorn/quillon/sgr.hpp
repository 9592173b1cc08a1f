// Select Graphic Rendition: walks the parameter groups of CSI ... m and turns
// each into one attribute. Pure: the term layer applies each attribute to the
// pen as it comes (Term::set_attribute), nothing is collected first.
//
//   SgrReader reader(seq.params);
//   while (auto attr = reader.next()) term.set_attribute(*attr);
#pragma once

#include <cstdint>
#include <optional>

#include "vorn/quillon/params.hpp"

namespace vorn::quillon {

enum class SgrColorKind : uint8_t { Named, Indexed, Rgb };

// Mirrors the grid's Color without depending on it.
struct SgrColor {
  SgrColorKind kind = SgrColorKind::Named;
  // Named: 0..7 normal, 8..15 bright, 256 default foreground, 257 default background.
  uint16_t named = 0;
  uint8_t index = 0;  // Indexed
  uint8_t r = 0, g = 0, b = 0;  // Rgb

  static SgrColor make_named(uint16_t n) { return SgrColor{SgrColorKind::Named, n, 0, 0, 0, 0}; }
  static SgrColor make_indexed(uint8_t i) { return SgrColor{SgrColorKind::Indexed, 0, i, 0, 0, 0}; }
  static SgrColor make_rgb(uint8_t r, uint8_t g, uint8_t b) { return SgrColor{SgrColorKind::Rgb, 0, 0, r, g, b}; }
  bool operator==(const SgrColor&) const = default;
};

enum class SgrKind : uint8_t {
  Reset,
  Bold,
  Dim,
  Italic,
  Underline,
  DoubleUnderline,
  Undercurl,
  DottedUnderline,
  DashedUnderline,
  BlinkSlow,
  BlinkFast,
  Reverse,
  Hidden,
  Strike,
  CancelBold,
  CancelBoldDim,
  CancelItalic,
  CancelUnderline,
  CancelBlink,
  CancelReverse,
  CancelHidden,
  CancelStrike,
  Foreground,      // color set
  Background,      // color set
  UnderlineColor,  // color set, or absent for "none" (SGR 59)
};

struct SgrAttribute {
  SgrKind kind;
  std::optional<SgrColor> color;
  bool operator==(const SgrAttribute&) const = default;
};

// The attribute of a group of two or more values (4:3, 38:2::r:g:b); false
// when it gives none. SgrReader reads such groups with it.
bool sgr_group_attribute(ParamGroup group, SgrAttribute& out);

class SgrReader {
 public:
  explicit SgrReader(const Params& params) : iter_(params) {}
  // The next attribute; groups that give none (unknown values, malformed
  // colours) are skipped. None when every group is read.
  std::optional<SgrAttribute> next() {
    SgrAttribute a{};
    if (!read(a)) return std::nullopt;
    return a;
  }
  // The same into `out`, false when every group is read: for a hot loop,
  // where an optional built and read back through memory field by field
  // stalls on every attribute.
  bool read(SgrAttribute& out);

 private:
  bool color_semicolon(SgrKind kind, SgrAttribute& out);
  ParamsIter iter_;
};

}  // namespace vorn::quillon
