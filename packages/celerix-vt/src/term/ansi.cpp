// C0, CSI and ESC dispatch: which sequences are recognised, how their
// parameters are read, and which Term operation each one calls. Unknown
// finals, modes and intermediates are dropped without an answer.
#include <vorn/celerix_vt/term/ansi.hpp>

namespace vorn::celerix_vt {
namespace {

// The first values of the groups, read the way the CSI table reads them.
struct Args {
  // Only the first MAX groups are read; later groups are ignored.
  static constexpr size_t MAX = quillon::Params::kMaxSlots;
  std::optional<uint16_t> v[MAX];
  size_t count = 0;

  explicit Args(const quillon::Params& params) {
    quillon::ParamsIter it(params);
    while (count < MAX) {
      auto g = it.next();
      if (!g) break;
      // An empty group reads as absent; any values after the first in a group are not kept.
      v[count++] = g->empty() ? std::nullopt : std::optional<uint16_t>((*g)[0]);
    }
  }
  std::optional<uint16_t> get(size_t i) const { return i < count ? v[i] : std::nullopt; }
  // "n, default 1": absent and 0 both read as 1.
  uint32_t n(size_t i = 0) const {
    auto x = get(i);
    // Example: CSI 0 A and CSI A both move the cursor up one line.
    return (!x || *x == 0) ? 1u : *x;
  }
  // "v, default 0".
  uint32_t val(size_t i = 0) const { return get(i).value_or(0); }
};

void set_charset(Term& term, char intermediate, uint8_t value) {
  // The intermediates ( ) * + pick slots 0 to 3; any other intermediate changes nothing.
  int slot = intermediate == '(' ? 0 : intermediate == ')' ? 1 : intermediate == '*' ? 2 : intermediate == '+' ? 3 : -1;
  if (slot >= 0) term.grid.cursor.charset_state[size_t(slot)] = value;
}

void repeat_char(Term& term, std::optional<char32_t> last, uint32_t n) {
  // With no earlier graphic character there is nothing to repeat. Each repeat goes through
  // term_input, just as if it had been received.
  if (!last) return;
  for (uint32_t i = 0; i < n; ++i) term_input(term, *last);
}

void csi_plain(Term& term, const quillon::CsiSequence& seq, const Args& a, std::optional<char32_t> last) {
  const Cursor& c = term.grid.cursor;
  int64_t line = c.line;
  uint32_t column = uint32_t(c.column);
  switch (seq.final_byte) {
    case '@': term_insert_chars(term, a.n()); break;
    case 'A': term_goto_relative(term, line - a.n(), column); break;
    case 'B':
    case 'e': term_goto_relative(term, line + a.n(), column); break;
    case 'C':
    case 'a': term_cursor_forward(term, a.n()); break;
    case 'D': term_cursor_backward(term, a.n()); break;
    case 'E': term_goto_relative(term, line + a.n(), 0); break;
    case 'F': term_goto_relative(term, line - a.n(), 0); break;
    case 'G':
    // Columns are 1-based in the sequence: CSI G with no parameter goes to column 0.
    case '`': term_goto_relative(term, line, a.n() - 1); break;
    case 'H':
    case 'f': term_goto(term, int32_t(a.n(0) - 1), a.n(1) - 1); break;
    case 'I': term_tab_forward(term, a.n()); break;
    case 'J':
      // Parameters above 3 are ignored, and so are 3 for K and 2 for K's neighbours past it.
      if (a.val() <= 3) term_erase_display(term, a.val());
      break;
    case 'K':
      if (a.val() <= 2) term_erase_line(term, a.val());
      break;
    case 'L': term_insert_lines(term, a.n()); break;
    case 'M': term_delete_lines(term, a.n()); break;
    case 'P': term_delete_chars(term, a.n()); break;
    // Both scrolls act from the top of the current scroll region.
    case 'S': term_scroll_up(term, term.scroll_region.top, a.n()); break;
    case 'T': term_scroll_down(term, term.scroll_region.top, a.n()); break;
    case 'X': term_erase_chars(term, a.n()); break;
    case 'Z': term_tab_backward(term, a.n()); break;
    case 'b': repeat_char(term, last, a.n()); break;
    case 'c':
      // Only parameter 0 is answered.
      if (a.val() == 0) term_device_attributes(term, 0);
      break;
    case 'd': term_goto(term, int32_t(a.n() - 1), column); break;
    case 'g':
      // Only 0 and 3 act, passing false and true; any other value is ignored.
      if (a.val() == 0)
        term_clear_tab_stops(term, false);
      else if (a.val() == 3)
        term_clear_tab_stops(term, true);
      break;
    case 'h':
      // Every parameter is applied in order, and an empty one reads as mode 0.
      for (size_t i = 0; i < a.count; ++i) term_set_mode(term, a.val(i));
      break;
    case 'l':
      for (size_t i = 0; i < a.count; ++i) term_reset_mode(term, a.val(i));
      break;
    case 'm': ansi_sgr(term, seq.params); break;
    case 'n': term_status_report(term, a.val()); break;
    // The top defaults to 1 and the bottom to 0, which term_set_scroll_region reads as the full
    // height.
    case 'r': term_set_scroll_region(term, a.n(0), a.val(1)); break;
    case 's': grid_save_cursor(term.grid); break;
    case 't':
      // Only 14, 22 and 23 act; a missing first parameter does nothing.
      if (auto v = a.get(0)) {
        if (*v == 14)
          term_request_pixel_size(term);
        else if (*v == 22)
          term_push_title(term);
        else if (*v == 23)
          term_pop_title(term);
      }
      break;
    case 'u': term_restore_cursor(term); break;
    default: break;
  }
}

}  // namespace

void ansi_execute(Term& term, uint8_t byte) {
  switch (byte) {
    case 0x07: term.post(TermEvent::of(TermEventKind::Bell)); break;
    case 0x08: term_backspace(term); break;
    case 0x09: term_put_tab(term); break;
    // LF, VT and FF all perform a linefeed.
    case 0x0A:
    case 0x0B:
    case 0x0C: term_linefeed(term); break;
    case 0x0D: term_carriage_return(term); break;
    // SO selects charset slot 1 and SI selects slot 0.
    case 0x0E: term.active_charset = 1; break;
    case 0x0F: term.active_charset = 0; break;
    default: break;
  }
}

void ansi_csi_dispatch(Term& term, const quillon::CsiSequence& seq, std::optional<char32_t> last_graphic) {
  // This check comes first, so the most common sequence builds no Args.
  if (seq.final_byte == 'm' && seq.intermediates.empty()) {  // the most frequent sequence by far
    ansi_sgr(term, seq.params);
    return;
  }
  Args a(seq.params);
  std::string_view im = seq.intermediates;
  uint8_t f = seq.final_byte;
  if (im.empty()) {
    csi_plain(term, seq, a, last_graphic);
    return;
  }
  if (f == 'c') {
    // Any intermediates: the first decides (none of them is "no intermediate").
    if (a.val() == 0) term_device_attributes(term, im[0]);
    return;
  }
  // Every final byte is taken here once the intermediate is "?", so none of them reaches the
  // checks below.
  if (im == "?") {
    if (f == 'h') {
      for (size_t i = 0; i < a.count; ++i) term_set_private_mode(term, a.val(i));
    } else if (f == 'l') {
      for (size_t i = 0; i < a.count; ++i) term_reset_private_mode(term, a.val(i));
    }
    // CSI ? u (keyboard flags report): the keyboard protocol is off here.
    return;
  }
  // The intermediate strings are matched exactly; "?$" is a two-byte intermediate.
  if (im == "$" && f == 'p') {
    term_request_mode(term, a.val());
  } else if (im == "?$" && f == 'p') {
    term_request_private_mode(term, a.val());
  } else if (im == " " && f == 'q') {
    term_set_cursor_style(term, a.val());
  }
  // CSI < u, CSI = u, CSI > u: keyboard-protocol requests, inert with the
  // protocol off (the only configuration this system builds).
}

void ansi_esc_dispatch(Term& term, std::string_view im, uint8_t f) {
  // Example: ESC ( 0 puts 1 in slot 0, and ESC ( B puts 0 there.
  if (im.size() == 1 && (f == '0' || f == 'B')) {
    set_charset(term, im[0], f == '0' ? 1 : 0);
    return;
  }
  if (im == "#") {
    if (f == '8') term_screen_alignment(term);
    return;
  }
  // Any other intermediate, with any final byte, is dropped.
  if (!im.empty()) return;
  switch (f) {
    case '7': grid_save_cursor(term.grid); break;
    case '8': term_restore_cursor(term); break;
    case '=':
      // Application keypad mode turns on only when the options allow it; ESC > always turns it
      // off.
      if (term.options.keypad_app_allowed) term.mode |= TermMode::APP_KEYPAD;
      break;
    case '>': term.mode &= ~TermMode::APP_KEYPAD; break;
    case 'D': term_linefeed(term); break;
    case 'E':
      term_linefeed(term);
      term_carriage_return(term);
      break;
    case 'H':
      // Sets a tab stop at the cursor column, but only when that column lies inside the tab table.
      if (term.grid.cursor.column < term.tabs.size()) term.tabs[term.grid.cursor.column] = true;
      break;
    case 'M': term_reverse_index(term); break;
    case 'Z': term.post_reply("\x1b[?6c"); break;
    case 'c': term_full_reset(term); break;
    default: break;
  }
}

}  // namespace vorn::celerix_vt
