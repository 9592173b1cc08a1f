// Select Graphic Rendition: the parameter groups' attributes are applied, in
// order, to the style the pen takes when next used (style_apply_sgr does what
// quillon's reader and term_set_attribute do, one attribute at a time).
#include <cstring>

#include <vorn/quillon/sgr.hpp>
#include <vorn/celerix_vt/term/ansi.hpp>

namespace vorn::celerix_vt {
namespace {

// A sequence of one colour in the 38;2;r;g;b or 48;2;r;g;b form, each value a
// group of its own: what an image sets twice a cell. True when it was one
// and is applied.
inline bool one_rgb(Style& s, const quillon::Params& p) {
  if (p.len != 5 || p.values[1] != 2 || p.group_sizes[4] != 1) return false;
  uint32_t sizes;
  std::memcpy(&sizes, p.group_sizes, 4);
  const uint16_t target = p.values[0], r = p.values[2], g = p.values[3], b = p.values[4];
  if (sizes != 0x01010101u || (r | g | b) > 255) return false;
  if (target == 38) {
    s.fg = Color::rgb(uint8_t(r), uint8_t(g), uint8_t(b));
  } else if (target == 48) {
    s.bg = Color::rgb(uint8_t(r), uint8_t(g), uint8_t(b));
  } else {
    return false;
  }
  return true;
}

}  // namespace

void ansi_sgr(Term& term, const quillon::Params& params) {
  Style& s = term_pen_pending_style(term);
  if (!one_rgb(s, params)) style_apply_sgr(s, params);
}

}  // namespace vorn::celerix_vt
