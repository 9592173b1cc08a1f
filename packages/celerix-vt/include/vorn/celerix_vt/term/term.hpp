// The whole terminal state of one session's emulator: both screens, modes,
// tab stops, scroll region, cursor style, charsets, titles, colour overrides,
// the style table, repaint de-duplication and the reply sink. Owned by the
// session's VT worker thread; every operation runs on that thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <vorn/quillon/osc.hpp>
#include <vorn/celerix_vt/cell/cell.hpp>
#include <vorn/celerix_vt/grid/grid.hpp>
#include <vorn/celerix_vt/grid/row.hpp>
#include <vorn/celerix_vt/cell/style.hpp>
#include <vorn/celerix_vt/term/term_event.hpp>

namespace vorn::celerix_vt {

// Mode bits of Term::mode.
struct TermMode {
  static constexpr uint32_t CURSOR_VISIBLE = 0x1;
  static constexpr uint32_t APP_CURSOR_KEYS = 0x2;
  static constexpr uint32_t APP_KEYPAD = 0x4;
  static constexpr uint32_t MOUSE_CLICK = 0x8;
  static constexpr uint32_t BRACKETED_PASTE = 0x10;
  static constexpr uint32_t MOUSE_SGR = 0x20;
  static constexpr uint32_t MOUSE_MOTION = 0x40;
  static constexpr uint32_t AUTOWRAP = 0x80;
  static constexpr uint32_t NEWLINE_MODE = 0x100;
  static constexpr uint32_t ORIGIN_MODE = 0x200;
  static constexpr uint32_t INSERT_MODE = 0x400;
  static constexpr uint32_t FOCUS_EVENTS = 0x800;
  static constexpr uint32_t ALT_SCREEN = 0x1000;
  static constexpr uint32_t MOUSE_DRAG = 0x2000;
  static constexpr uint32_t MOUSE_UTF8 = 0x4000;
  static constexpr uint32_t ALT_SCROLL = 0x8000;
  static constexpr uint32_t BELL_URGENCY = 0x20000;
  static constexpr uint32_t KEYBOARD_FLAGS = 0x7C0000;
  static constexpr uint32_t MODE_2031 = 0x800000;
  static constexpr uint32_t MODE_8 = 0x1000000;
  static constexpr uint32_t BACKARROW_KEY = 0x2000000;
  static constexpr uint32_t REVERSE_VIDEO = 0x4000000;
  static constexpr uint32_t MODE_9001 = 0x8000000;

  static constexpr uint32_t INITIAL = 0x00028081;
  static constexpr uint32_t KEPT_BY_RESET = 0x08010000;
};

enum class CursorShape : uint8_t { Block = 0, Underline = 1, Beam = 2 };

struct CursorStyle {
  CursorShape shape = CursorShape::Block;
  bool blinking = false;
  bool operator==(const CursorStyle&) const = default;
};

using Rgb = quillon::Rgb;

struct CodepointRange {
  char32_t first = 0;
  char32_t last = 0;  // inclusive
};

struct TermOptions {
  std::vector<CodepointRange> widen_ranges;  // at most 64, checked by the daemon
  CursorStyle default_cursor_style{};
  bool keyboard_protocol = false;
  bool keypad_app_allowed = true;
  bool repaint_dedup = false;
  uint8_t osc52_setting = 1;  // 0 none, 1 write only, 2 read only, 3 both
};

// Colour override slots: 0-255 palette, then these.
inline constexpr size_t COLOR_FG = 256;
inline constexpr size_t COLOR_BG = 257;
inline constexpr size_t COLOR_CURSOR = 258;
inline constexpr size_t COLOR_SLOTS = 269;

inline constexpr size_t TITLE_STACK_MAX = 4096;
inline constexpr size_t KEYBOARD_STACK_MAX = 4096;

struct KeyboardFlags {
  std::vector<uint8_t> stack;
  uint8_t base = 0;
};

struct RepaintLine {
  std::string text;
  bool matched = false;
};

struct ScrollRegion {
  int32_t top = 0;     // inclusive
  int32_t bottom = 0;  // exclusive
};

// Grapheme clusters of several characters printed lately (an emoji with
// its VS16, a ZWJ sequence, a flag) as their UTF-8 bytes, with what
// printing them one character at a time gave at a cursor appending to its
// line with room for a wide cell: the base cell's width and its extra (the
// zero-width characters, shared). Printing that text again there writes
// the cell at once. Two entries for each of 16 sets, by base character. A
// cache: it may be dropped at any time.
struct ClusterMemo {
  static constexpr size_t MAX_BYTES = 30;
  struct Entry {
    ExtraRef extra;
    uint8_t len = 0;  // 0: unused
    uint8_t width = 0;
    uint8_t bytes[MAX_BYTES] = {};
  };
  static constexpr size_t SETS = 16;
  std::array<Entry, 2 * SETS> entries{};
  std::array<uint8_t, SETS> next{};  // the way a set replaces next
  static size_t set_of(char32_t base) { return (uint32_t(base) * 0x9E3779B1u) >> 28; }
};

class Term {
 public:
  // columns and lines of 0 are taken as 1.
  Term(uint16_t columns, uint16_t lines, uint64_t scrollback_lines, TermOptions options = {});

  Grid grid;           // the screen shown
  Grid inactive_grid;  // the other screen
  std::vector<bool> tabs;
  StyleTable style_table;
  std::optional<std::string> title;
  // Saved titles (null for an absent one). Entries share their text: pushing
  // one long title many times costs one copy, not one per push.
  std::deque<std::shared_ptr<const std::string>> title_stack;
  std::shared_ptr<const std::string> title_shared;  // title's text as pushed last; reset when it changes
  KeyboardFlags keyboard_flags;
  KeyboardFlags inactive_keyboard_flags;
  std::vector<RepaintLine> repaint_lines;
  bool repaint_armed = false;
  bool repaint_matched = false;
  std::shared_ptr<ReplyBuffer> reply_sink;
  ScrollRegion scroll_region;
  std::array<std::optional<Rgb>, COLOR_SLOTS> colors{};
  uint32_t mode = TermMode::INITIAL;
  std::optional<CursorStyle> cursor_style;
  uint8_t active_charset = 0;
  TermOptions options;
  // SGR attributes are gathered here and interned as one style when the
  // pen is next used (term_settle_pen): an image's cells set a foreground
  // and a background each, and interning the style in between as well would
  // cost a probe of a large table and fill it twice as fast. A text's
  // colours are few: their probes stay in cache, cheaper than a memo of
  // what each attribute did.
  std::optional<Style> pen_pending;
  // The pen's background changed since the erase template was made: it is
  // made when next used (term_settle), which for an image's cells, a new
  // background each, is seldom.
  bool erase_pending = false;
  // Made at the first zero-width character; a cache, dropped when the session idles.
  std::unique_ptr<ZeroWidthMemo> zerowidth_memo;
  // Made at the first cluster of several characters printed; likewise.
  std::unique_ptr<ClusterMemo> cluster_memo;

  uint32_t columns() const;
  int32_t lines() const;
  bool has_mode(uint32_t m) const { return (mode & m) != 0; }
  // The primary grid, wherever it currently sits.
  Grid& primary_grid() { return has_mode(TermMode::ALT_SCREEN) ? inactive_grid : grid; }
  const Grid& primary_grid() const { return has_mode(TermMode::ALT_SCREEN) ? inactive_grid : grid; }

  // Posts an event to the reply filter.
  void post(TermEvent event);
  void post_reply(std::string bytes) { post(TermEvent::reply(std::move(bytes))); }
};

// Lets go of what only makes the emulator faster (an idle session's).
void term_release_caches(Term& term);

// ---- printing ----
void term_input(Term& term, char32_t c);
// A run of valid UTF-8 without C0/C1 controls; the same result as
// term_input for each character, with fast routes for ASCII and wide CJK.
void term_input_text(Term& term, std::string_view text);
// The same for text known to be printable ASCII only (0x20..0x7E).
void term_input_ascii(Term& term, std::string_view text);

// ---- scrolling and line text ----
void term_scroll_up(Term& term, int32_t origin, uint32_t n);
void term_scroll_down(Term& term, int32_t origin, uint32_t n);
std::string term_line_to_string(const Term& term, int32_t line, uint32_t last_column);
void term_screen_alignment(Term& term);
void term_restore_cursor(Term& term);

// ---- cursor, erase, insert/delete, tabs, screens ----
// Absolute position: the line counts from the region's top in origin mode.
void term_goto(Term& term, int32_t line, uint32_t column);
// Relative moves: line is a screen line; in origin mode the cursor stays
// inside the scroll region.
void term_goto_relative(Term& term, int64_t line, uint32_t column);
void term_cursor_forward(Term& term, uint32_t n);
void term_cursor_backward(Term& term, uint32_t n);
void term_tab_forward(Term& term, uint32_t n);
void term_tab_backward(Term& term, uint32_t n);
void term_clear_tab_stops(Term& term, bool all);
void term_put_tab(Term& term);
void term_linefeed(Term& term);
void term_reverse_index(Term& term);
void term_carriage_return(Term& term);
void term_backspace(Term& term);
void term_insert_chars(Term& term, uint32_t n);
void term_delete_chars(Term& term, uint32_t n);
void term_erase_chars(Term& term, uint32_t n);
void term_erase_line(Term& term, uint32_t mode);
void term_erase_display(Term& term, uint32_t mode);
void term_insert_lines(Term& term, uint32_t n);
void term_delete_lines(Term& term, uint32_t n);
void term_wrapline(Term& term);
void term_swap_screen(Term& term, bool save_cursor, bool clear_on_entry, bool clear_on_exit);
void term_set_scroll_region(Term& term, uint32_t top, uint32_t bottom);
void term_full_reset(Term& term);
// New column count for the tab stops after a resize; the region becomes the
// whole screen. The grids themselves are resized by the caller.
void term_resize_tabs(Term& term, uint32_t columns);
void term_reset_scroll_region(Term& term);

// ---- modes ----
void term_set_mode(Term& term, uint32_t mode);
void term_reset_mode(Term& term, uint32_t mode);
// Returns true for 2026 (begin of a synchronized update, owned by the parser side).
bool term_set_private_mode(Term& term, uint32_t mode);
void term_reset_private_mode(Term& term, uint32_t mode);
void term_set_cursor_style(Term& term, uint32_t v);
bool private_mode_known(uint32_t mode);

// ---- reports and titles ----
void term_status_report(Term& term, uint32_t v);
void term_request_mode(Term& term, uint32_t mode);
void term_request_private_mode(Term& term, uint32_t mode);
void term_request_pixel_size(Term& term);
void term_device_attributes(Term& term, char intermediate);  // 0 for none
void term_push_title(Term& term);
void term_pop_title(Term& term);
void term_set_title(Term& term, std::optional<std::string> title);

// ---- pen ----
// Applies one SGR attribute to the cursor's pen (and the erase template when
// the background changed).
void term_set_attribute(Term& term, const quillon::SgrAttribute& attribute);
// The style the attributes gathered so far make, for more to be applied to.
inline Style& term_pen_pending_style(Term& term) {
  if (!term.pen_pending) term.grid.cursor.pen.style_into(term.style_table, term.pen_pending.emplace());
  return *term.pen_pending;
}
// Applies the attributes gathered since the pen was last used; everything
// that reads the pen or the erase template comes after this (the
// TermPerformer calls it before every call but an SGR, and when it goes).
void term_settle_pen_slow(Term& term);
inline void term_settle_pen(Term& term) {
  if (term.pen_pending) term_settle_pen_slow(term);
}
// The same, and the erase template made for the pen when its background
// changed: before anything that erases or scrolls.
void term_settle_erase_slow(Term& term);
inline void term_settle(Term& term) {
  term_settle_pen(term);
  if (term.erase_pending) term_settle_erase_slow(term);
}
Cell term_erase_template(Term& term);
// Attaches a hyperlink to the pen (none ends the current one). An empty id
// gets a generated one.
void term_set_hyperlink(Term& term, std::optional<std::string> id, std::optional<std::string> uri);

}  // namespace vorn::celerix_vt
