// Select Graphic Rendition: quillon's reader walks the parameter groups; each
// attribute is applied to the pen as it comes.
#include <vorn/quillon/sgr.hpp>
#include <vorn/vt/ansi.hpp>

namespace vorn::vt {
namespace {

Color to_color(const quillon::SgrColor& c) {
  switch (c.kind) {
    case quillon::SgrColorKind::Indexed: return Color::indexed(c.index);
    case quillon::SgrColorKind::Rgb: return Color::rgb(c.r, c.g, c.b);
    // Any kind other than Indexed or Rgb is treated as named.
    default: return Color::named(c.named);
  }
}

SgrAttribute to_attribute(const quillon::SgrAttribute& a) {
  using Q = quillon::SgrKind;
  SgrAttribute out;
  // A colour is carried over whenever the attribute has one, whatever its kind.
  if (a.color) out.color = to_color(*a.color);
  switch (a.kind) {
    case Q::Reset: out.kind = SgrKind::Reset; break;
    case Q::Bold: out.kind = SgrKind::Bold; break;
    case Q::Dim: out.kind = SgrKind::Dim; break;
    case Q::Italic: out.kind = SgrKind::Italic; break;
    case Q::Underline: out.kind = SgrKind::Underline; break;
    case Q::DoubleUnderline: out.kind = SgrKind::DoubleUnderline; break;
    case Q::Undercurl: out.kind = SgrKind::Undercurl; break;
    case Q::DottedUnderline: out.kind = SgrKind::DottedUnderline; break;
    case Q::DashedUnderline: out.kind = SgrKind::DashedUnderline; break;
    case Q::BlinkSlow: out.kind = SgrKind::BlinkSlow; break;
    case Q::BlinkFast: out.kind = SgrKind::BlinkFast; break;
    case Q::Reverse: out.kind = SgrKind::Reverse; break;
    case Q::Hidden: out.kind = SgrKind::Hidden; break;
    case Q::Strike: out.kind = SgrKind::Strike; break;
    case Q::CancelBold: out.kind = SgrKind::CancelBold; break;
    case Q::CancelBoldDim: out.kind = SgrKind::CancelBoldDim; break;
    case Q::CancelItalic: out.kind = SgrKind::CancelItalic; break;
    case Q::CancelUnderline: out.kind = SgrKind::CancelUnderline; break;
    case Q::CancelBlink: out.kind = SgrKind::CancelBlink; break;
    case Q::CancelReverse: out.kind = SgrKind::CancelReverse; break;
    case Q::CancelHidden: out.kind = SgrKind::CancelHidden; break;
    case Q::CancelStrike: out.kind = SgrKind::CancelStrike; break;
    case Q::Foreground: out.kind = SgrKind::Foreground; break;
    case Q::Background: out.kind = SgrKind::Background; break;
    // An underline colour that has no colour becomes UnderlineColorNone, so clearing the underline
    // colour stays its own case.
    case Q::UnderlineColor: out.kind = a.color ? SgrKind::UnderlineColor : SgrKind::UnderlineColorNone; break;
  }
  return out;
}

}  // namespace

void ansi_sgr(Term& term, const quillon::Params& params) {
  // Attributes are applied one at a time as they are read, so 0;1 first resets and then sets bold.
  quillon::SgrReader reader(params);
  while (auto a = reader.next()) term_set_attribute(term, to_attribute(*a));
}

}  // namespace vorn::vt
