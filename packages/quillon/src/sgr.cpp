// SGR: one attribute per parameter group, with the semicolon (38;2;r;g;b) and
// colon (38:2::r:g:b) colour forms.
#include "vorn/quillon/sgr.hpp"

namespace vorn::quillon {

namespace {

// Handles only values that carry no colour. Any other value gives none, and read() then tries the
// colour ranges.
std::optional<SgrKind> single_value(uint16_t v) {
  switch (v) {
    case 0: return SgrKind::Reset;
    case 1: return SgrKind::Bold;
    case 2: return SgrKind::Dim;
    case 3: return SgrKind::Italic;
    case 4: return SgrKind::Underline;
    case 5: return SgrKind::BlinkSlow;
    case 6: return SgrKind::BlinkFast;
    case 7: return SgrKind::Reverse;
    case 8: return SgrKind::Hidden;
    case 9: return SgrKind::Strike;
    case 21: return SgrKind::CancelBold;
    case 22: return SgrKind::CancelBoldDim;
    case 23: return SgrKind::CancelItalic;
    case 24: return SgrKind::CancelUnderline;
    case 25: return SgrKind::CancelBlink;
    case 27: return SgrKind::CancelReverse;
    case 28: return SgrKind::CancelHidden;
    case 29: return SgrKind::CancelStrike;
    default: return std::nullopt;
  }
}

// Reads the sub-value of a 4:x group. 0 cancels the underline, and 1 or an unknown style such as
// 4:9 gives a single underline.
SgrKind underline_style(uint16_t v) {
  switch (v) {
    case 0: return SgrKind::CancelUnderline;
    case 2: return SgrKind::DoubleUnderline;
    case 3: return SgrKind::Undercurl;
    case 4: return SgrKind::DottedUnderline;
    case 5: return SgrKind::DashedUnderline;
    default: return SgrKind::Underline;
  }
}

std::optional<SgrKind> color_target(uint16_t v) {
  if (v == 38) return SgrKind::Foreground;
  if (v == 48) return SgrKind::Background;
  if (v == 58) return SgrKind::UnderlineColor;
  return std::nullopt;
}

// 38:kind:... inside one group.
std::optional<SgrColor> color_colon(ParamGroup g) {
  // k counts the values after 38/48/58. With six values (38:2::r:g:b) index 2 is a colour-space
  // slot, so the channels start at 3. With 38:2:r:g:b they start at 2. The caller guarantees that
  // g[1] exists.
  const size_t k = g.size() - 1;
  const uint16_t kind = g[1];
  size_t at = 2;
  if (k >= 5) ++at;  // colour-space slot
  if (kind == 2) {
    // Too few channels (38:2:1:2), or any channel above 255, give none.
    if (at + 3 > g.size()) return std::nullopt;
    if (g[at] > 255 || g[at + 1] > 255 || g[at + 2] > 255) return std::nullopt;
    return SgrColor::make_rgb(static_cast<uint8_t>(g[at]), static_cast<uint8_t>(g[at + 1]),
                              static_cast<uint8_t>(g[at + 2]));
  }
  if (kind == 5) {
    if (at >= g.size() || g[at] > 255) return std::nullopt;
    return SgrColor::make_indexed(static_cast<uint8_t>(g[at]));
  }
  return std::nullopt;
}

}  // namespace

// In the semicolon form each value after 38/48/58 is its own group, so the values are pulled from
// iter_, taking the first value of each. Groups read before a failure stay consumed: in
// "38;5;300;1" the 300 fails, and the next read resumes at 1, giving Bold.
bool SgrReader::color_semicolon(SgrKind kind, SgrAttribute& out) {
  auto first = [](std::optional<ParamGroup> g) -> std::optional<uint16_t> {
    if (!g || g->empty()) return std::nullopt;
    return (*g)[0];
  };
  auto color_kind = first(iter_.next());
  if (!color_kind) return false;
  if (*color_kind == 5) {
    auto idx = first(iter_.next());
    if (!idx || *idx > 255) return false;
    out.kind = kind;
    out.color = SgrColor::make_indexed(static_cast<uint8_t>(*idx));
    return true;
  }
  if (*color_kind == 2) {
    uint8_t rgb[3];
    for (uint8_t& c : rgb) {
      auto v = first(iter_.next());
      if (!v || *v > 255) return false;
      c = static_cast<uint8_t>(*v);
    }
    out.kind = kind;
    out.color = SgrColor::make_rgb(rgb[0], rgb[1], rgb[2]);
    return true;
  }
  return false;
}

bool SgrReader::read(SgrAttribute& out) {
  // Both fields are written on every result, so a reused out never keeps an earlier colour.
  auto plain = [&](SgrKind kind) {
    out.kind = kind;
    out.color.reset();
    return true;
  };
  auto colored = [&](SgrKind kind, SgrColor color) {
    out.kind = kind;
    out.color = color;
    return true;
  };
  while (auto group = iter_.next()) {
    if (group->empty()) continue;
    const uint16_t v = (*group)[0];
    // 30..37 and 40..47 map to named 0..7, and 90..97 and 100..107 map to 8..15 (93 gives 11). 39
    // and 49 give defaults 256 and 257. 59 gives UnderlineColor with no colour.
    if (group->size() == 1) {
      if (auto kind = single_value(v)) return plain(*kind);
      if (v >= 30 && v <= 37) return colored(SgrKind::Foreground, SgrColor::make_named(v - 30));
      if (v == 39) return colored(SgrKind::Foreground, SgrColor::make_named(256));
      if (v >= 40 && v <= 47) return colored(SgrKind::Background, SgrColor::make_named(v - 40));
      if (v == 49) return colored(SgrKind::Background, SgrColor::make_named(257));
      if (v == 59) return plain(SgrKind::UnderlineColor);
      if (v >= 90 && v <= 97) return colored(SgrKind::Foreground, SgrColor::make_named(v - 90 + 8));
      if (v >= 100 && v <= 107) return colored(SgrKind::Background, SgrColor::make_named(v - 100 + 8));
      if (auto target = color_target(v)) {
        if (color_semicolon(*target, out)) return true;
      }
      // An unknown value or a failed colour is skipped rather than ending the read, so one bad
      // group never hides later ones.
      continue;
    }
    if (sgr_group_attribute(*group, out)) return true;
  }
  return false;
}

// Writes out only on success. A 4 with exactly one sub-value picks a style, and with more (4:3:1)
// it gives plain Underline. 38/48/58 use the colon colour form. Any other leading value gives
// false.
bool sgr_group_attribute(ParamGroup group, SgrAttribute& out) {
  if (group.size() < 2) return false;
  const uint16_t v = group[0];
  if (v == 4) {
    out.kind = group.size() == 2 ? underline_style(group[1]) : SgrKind::Underline;
    out.color.reset();
    return true;
  }
  if (auto target = color_target(v)) {
    if (auto color = color_colon(group)) {
      out.kind = *target;
      out.color = *color;
      return true;
    }
  }
  return false;
}

}  // namespace vorn::quillon
