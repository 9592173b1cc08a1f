// Select Graphic Rendition: the parameter groups' attributes are applied, in
// order, to the style the pen takes when next used (style_apply_sgr does what
// quillon's reader and term_set_attribute do, one attribute at a time).
#include <vorn/quillon/sgr.hpp>
#include <vorn/celerix_vt/term/ansi.hpp>

namespace vorn::celerix_vt {

void ansi_sgr(Term& term, const quillon::Params& params) { style_apply_sgr(term_pen_pending_style(term), params); }

}  // namespace vorn::celerix_vt
