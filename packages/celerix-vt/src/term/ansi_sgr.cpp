// Select Graphic Rendition: quillon's reader walks the parameter groups; each
// attribute is applied to the pen as it comes.
#include <vorn/quillon/sgr.hpp>
#include <vorn/celerix_vt/term/ansi.hpp>

namespace vorn::celerix_vt {

void ansi_sgr(Term& term, const quillon::Params& params) {
  quillon::SgrReader reader(params);
  quillon::SgrAttribute a{};
  while (reader.read(a)) term_set_attribute(term, a);
}

}  // namespace vorn::celerix_vt
