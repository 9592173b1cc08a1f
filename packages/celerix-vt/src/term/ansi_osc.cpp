// OSC dispatch: titles, hyperlinks, cursor shape, colour overrides and
// queries, pointer shape and clipboard. Only title, hyperlink, cursor shape
// and the overrides change state; everything else becomes an event that the
// reply filter discards, so no OSC is ever answered.
#include <algorithm>
#include <span>

#include <vorn/base/base64.hpp>
#include <vorn/quillon/osc.hpp>
#include <vorn/celerix_vt/term/ansi.hpp>

#include <vorn/base/utf8.hpp>
#include <vorn/quillon/unicode.hpp>

namespace vorn::celerix_vt {
namespace {

// A BEL terminator is echoed as BEL, and any other value as ESC backslash.
std::string terminator_text(uint8_t terminator) { return terminator == 0x07 ? "\x07" : "\x1b\\"; }

void color_request(Term& term, std::string prefix, uint32_t index, uint8_t terminator) {
  TermEvent e = TermEvent::of(TermEventKind::ColorRequest);
  e.text = std::move(prefix);
  e.number = index;
  e.terminator = terminator_text(terminator);
  term.post(std::move(e));
}

void osc_title(Term& term, const quillon::OscSequence& seq) {
  if (auto t = quillon::osc_title_text(seq)) term_set_title(term, std::move(*t));
}

void osc_colors(Term& term, std::span<const std::string_view> args, uint8_t terminator) {
  // Arguments are read in index/spec pairs from args[1]. Example: 4;1;X;2;? yields the pairs (1,
  // X) and (2, ?).
  for (size_t i = 1; i + 1 < args.size(); i += 2) {
    auto idx = quillon::osc_palette_index(args[i]);
    // A bad index skips only its own pair; the pairs after it are still read.
    if (!idx) continue;
    std::string_view color_text = args[i + 1];
    if (auto c = quillon::parse_color_spec(color_text)) {
      term.colors[*idx] = *c;
    } else if (color_text == "?") {
      color_request(term, "4;" + std::to_string(*idx), *idx, terminator);
    }
  }
}

void osc_dynamic_colors(Term& term, uint32_t code, std::span<const std::string_view> args, uint8_t terminator) {
  // Each further argument moves to the next code. Example: OSC 10;a;b;c sets codes 10, 11 and 12,
  // and a fourth argument stops the loop.
  for (size_t i = 1; i < args.size(); ++i, ++code) {
    if (code > 12) break;
    if (auto c = quillon::parse_color_spec(args[i])) {
      // The code maps onto the colour table by a fixed offset: code 10 lands at index 256, and
      // code 12 at 258.
      term.colors[code + 246] = *c;
    } else if (args[i] == "?") {
      color_request(term, std::to_string(code), code + 246, terminator);
    }
  }
}

void osc_reset_colors(Term& term, std::span<const std::string_view> args) {
  // No list, or an empty first item, resets the first 256 entries.
  if (args.size() < 2 || args[1].empty()) {
    for (size_t i = 0; i < 256; ++i) term.colors[i].reset();
    return;
  }
  for (size_t i = 1; i < args.size(); ++i)
    if (auto idx = quillon::osc_palette_index(args[i])) term.colors[*idx].reset();
}

void osc_hyperlink(Term& term, const quillon::OscSequence& seq) {
  std::string uri = quillon::osc_hyperlink_uri(seq);
  // An empty URI ends the current link.
  if (uri.empty()) {
    term_set_hyperlink(term, std::nullopt, std::nullopt);
    return;
  }
  std::optional<std::string> id;
  // The id comes from the parameter field in argument 1.
  if (auto v = quillon::hyperlink_id_param(seq.arg(1))) id = std::string(*v);
  term_set_hyperlink(term, std::move(id), std::move(uri));
}

void osc_pointer_shape(Term& term, std::string_view arg) {
  if (auto n = quillon::pointer_shape_number(utf8_lossy(arg))) {
    TermEvent e = TermEvent::of(TermEventKind::PointerShape);
    e.number = *n;
    term.post(std::move(e));
  }
}

void osc_cursor_shape(Term& term, std::string_view arg) {
  // Needs "CursorShape=" and at least one more character; only that first character after the = is
  // read.
  if (arg.size() < 13 || arg.substr(0, 12) != "CursorShape=") return;
  CursorShape shape;
  switch (arg[12]) {
    case '0': shape = CursorShape::Block; break;
    case '1': shape = CursorShape::Beam; break;
    case '2': shape = CursorShape::Underline; break;
    default: return;
  }
  // The first change starts from the options' default, so the blinking setting survives a
  // shape-only change.
  if (!term.cursor_style)
    term.cursor_style = CursorStyle{term.options.default_cursor_style.shape,
                                    term.options.default_cursor_style.blinking};
  term.cursor_style->shape = shape;
}

uint32_t clipboard_choice(char c) {
  if (c == 'c') return CLIPBOARD;
  // c picks CLIPBOARD, and p or s picks SELECTION; any other letter picks nothing.
  if (c == 'p' || c == 's') return SELECTION;
  return 0;
}

void osc_clipboard(Term& term, std::span<const std::string_view> args, uint8_t terminator) {
  // The dispatcher calls this only when there are at least 3 arguments, so args[2] exists.
  std::string_view selector = args[1], payload = args[2];
  uint8_t setting = term.options.osc52_setting;
  if (payload == "?") {
    // A query needs setting 2 or 3 and reads only the first selector letter; an empty selector
    // means c.
    if (setting != 2 && setting != 3) return;
    uint32_t choice = clipboard_choice(selector.empty() ? 'c' : selector[0]);
    if (!choice) return;
    TermEvent e = TermEvent::of(TermEventKind::ClipboardLoad);
    e.number = choice;
    e.terminator = terminator_text(terminator);
    term.post(std::move(e));
    return;
  }
  // A store needs setting 1 or 3.
  if (setting != 1 && setting != 3) return;
  uint32_t choice = 0;
  // A store ORs every selector letter together. Example: cs targets both clipboard and selection.
  for (char c : selector) choice |= clipboard_choice(c);
  if (selector.empty()) choice = CLIPBOARD;
  if (!choice) return;
  auto text = base64_decode(payload);
  // A payload that is not valid base64, or not valid UTF-8 once decoded, is dropped.
  if (!text.ok() || !utf8_is_valid(*text)) return;
  TermEvent e = TermEvent::of(TermEventKind::ClipboardStore);
  e.number = choice;
  e.text = std::move(*text);
  term.post(std::move(e));
}

}  // namespace

void ansi_osc_dispatch(Term& term, const quillon::OscSequence& seq) {
  std::string_view argv[quillon::OscSequence::kMaxArgs];
  // Arguments past kMaxArgs are ignored.
  size_t n = std::min(seq.arg_count(), quillon::OscSequence::kMaxArgs);
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) argv[i] = seq.arg(i);
  std::span<const std::string_view> args(argv, n);
  uint8_t terminator = seq.terminator;
  std::string_view num = args[0];
  // Only numbers of one to three characters are looked at.
  if (num.empty() || num.size() > 3) return;
  if (num == "0" || num == "2") {
    if (n >= 2) osc_title(term, seq);
  } else if (num == "4") {
    // An odd count of at least 3 means the index/spec pairs are complete. Example: 4;1;X has n =
    // 3.
    if (n >= 3 && n % 2 == 1) osc_colors(term, args, terminator);
  } else if (num == "8") {
    if (n >= 3) osc_hyperlink(term, seq);
  } else if (num == "10" || num == "11" || num == "12") {
    // num[1] - '0' is 0 to 2, so the code is 10 to 12.
    if (n >= 2) osc_dynamic_colors(term, uint32_t(10 + (num[1] - '0')), args, terminator);
  } else if (num == "22") {
    // Exactly one argument after the number is accepted.
    if (n == 2) osc_pointer_shape(term, args[1]);
  } else if (num == "50") {
    if (n >= 2) osc_cursor_shape(term, args[1]);
  } else if (num == "52") {
    if (n >= 3) osc_clipboard(term, args, terminator);
  } else if (num == "104") {
    osc_reset_colors(term, args);
  } else if (num == "110") {
    term.colors[COLOR_FG].reset();
  } else if (num == "111") {
    term.colors[COLOR_BG].reset();
  } else if (num == "112") {
    term.colors[COLOR_CURSOR].reset();
  }
}

}  // namespace vorn::celerix_vt
