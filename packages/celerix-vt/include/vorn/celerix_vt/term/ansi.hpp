// The dispatch of recognised control functions onto a Term: C0 controls, CSI,
// ESC and OSC sequences, and SGR. The parser (quillon) knows nothing of
// screens; TermPerformer hands its finished sequences to these functions.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include <vorn/quillon/parser.hpp>
#include <vorn/celerix_vt/term/term.hpp>

namespace vorn::celerix_vt {

void ansi_execute(Term& term, uint8_t byte);
// last_graphic: the processor's last printed character (for CSI b).
void ansi_csi_dispatch(Term& term, const quillon::CsiSequence& seq, std::optional<char32_t> last_graphic);
void ansi_esc_dispatch(Term& term, std::string_view intermediates, uint8_t final_byte);
void ansi_osc_dispatch(Term& term, const quillon::OscSequence& seq);

// The form of SGR an image sets twice a cell: one colour, 38;2;r;g;b or
// 48;2;r;g;b, each value a group of its own. True when the sequence is that
// and its colour went into s.
inline bool ansi_sgr_one_rgb(Style& s, const quillon::Params& p) {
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
// Select Graphic Rendition: the parameter groups' attributes are applied, in
// order, to the style the pen takes when next used (style_apply_sgr does what
// quillon's reader and term_set_attribute do, one attribute at a time).
// Inline in the performer: an image's cells are two SGRs each.
inline void ansi_sgr(Term& term, const quillon::Params& params) {
  Style& s = term_pen_pending_style(term);
  if (!ansi_sgr_one_rgb(s, params)) style_apply_sgr(s, params);
}

// The performer the quillon Parser and Processor drive: every call lands on
// the Term at once (static dispatch, nothing queued). The VT worker:
//
//   celerix_vt::Term term(columns, lines, scrollback_lines, options);
//   quillon::Processor processor;
//   celerix_vt::TermPerformer perf{term};
//   processor.advance(perf, output_bytes, now);        // every chunk, in order
//   std::string replies = term.reply_sink->take();     // bytes for the PTY
//
// On a size change: grid_resize both grids (reflow for the primary one),
// then term_resize_tabs(term, columns), which also resets the scroll region.
//
// SGR attributes reach the pen at the next other call, or when the performer
// goes: whoever reads the Term after feeding it sees every attribute applied.
struct TermPerformer {
  Term& term;

  // Runs while an exception unwinds too (an allocation that failed in the
  // feed): a second failure here must not end the process; the attributes
  // then stay pending for the owner's recovery.
  ~TermPerformer() {
    try {
      term_settle(term);
    } catch (...) {
    }
  }
  void print_text(std::string_view text) { term_input_text(term, text); }
  void print_ascii(std::string_view text) { term_input_ascii(term, text); }
  void print(char32_t c) { term_input(term, c); }
  void execute(uint8_t code) {
    term_settle(term);
    ansi_execute(term, code);
  }
  void esc_dispatch(const quillon::EscSequence& seq) {
    term_settle(term);
    ansi_esc_dispatch(term, seq.intermediates, seq.final_byte);
  }
  void csi_dispatch(const quillon::CsiSequence& seq, const quillon::DispatchContext& ctx) {
    // SGR, the most frequent sequence by far, straight to its handler.
    if (seq.final_byte == 'm' && seq.intermediates.empty()) {
      ansi_sgr(term, seq.params);
      return;
    }
    term_settle(term);
    ansi_csi_dispatch(term, seq, ctx.last_graphic_char());
  }
  void osc_dispatch(const quillon::OscSequence& seq) {
    term_settle(term);
    ansi_osc_dispatch(term, seq);
  }
};

}  // namespace vorn::celerix_vt
