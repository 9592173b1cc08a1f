// Term creation, the mode setters and resetters, full reset, the alternate
// screen, titles, reports and the pen (graphic rendition and hyperlinks).
#include <atomic>

#include <vorn/celerix_vt/term/term.hpp>

namespace vorn::celerix_vt {
namespace {

std::vector<bool> default_tabs(uint32_t columns) {
  std::vector<bool> tabs(columns, false);
  // Stops go every 8 columns from column 0. Example: 20 columns gives stops at 0, 8 and 16.
  for (uint32_t c = 0; c < columns; c += 8) tabs[c] = true;
  return tabs;
}

// Process-wide, shared by all sessions: generated hyperlink ids.
std::atomic<uint32_t> g_hyperlink_counter{0};

void post_kind(Term& term, TermEventKind kind) { term.post(TermEvent::of(kind)); }

void clear_screen_lines(Grid& grid) {
  // Resets each line index from 0 to lines - 1 of the given grid.
  for (int32_t l = 0; l < int32_t(grid.lines); ++l) grid_reset_line(grid, l);
}

CursorStyle& ensure_cursor_style(Term& term) {
  // The first change copies the options' default, so fields it does not touch keep their default
  // values.
  if (!term.cursor_style) term.cursor_style = term.options.default_cursor_style;
  return *term.cursor_style;
}

// DEC private mode 3: both set and reset clear the screen and home the cursor.
void column_mode(Term& term) {
  // The scroll region is reset and the cursor homed only when the screen has more than one line;
  // the clear happens either way.
  if (term.lines() > 1) {
    term.scroll_region = {0, term.lines()};
    term_goto(term, 0, 0);
  }
  clear_screen_lines(term.grid);
}

void set_private_flag(Term& term, uint32_t flag, bool on) {
  if (on)
    term.mode |= flag;
  else
    term.mode &= ~flag;
}

}  // namespace

// A size of zero is raised to 1. The inactive grid is built with no scrollback.
Term::Term(uint16_t cols, uint16_t rows, uint64_t scrollback_lines, TermOptions opts)
    : grid(grid_new(rows ? rows : 1, cols ? cols : 1, scrollback_lines)),
      inactive_grid(grid_new(rows ? rows : 1, cols ? cols : 1, 0)),
      tabs(default_tabs(cols ? cols : 1)),
      reply_sink(std::make_shared<ReplyBuffer>()),
      scroll_region{0, int32_t(rows ? rows : 1)},
      options(std::move(opts)) {}

uint32_t Term::columns() const { return uint32_t(grid.columns); }
int32_t Term::lines() const { return int32_t(grid.lines); }

// Every event, replies included, goes through the reply filter.
void Term::post(TermEvent event) { term_reply_filter(*reply_sink, std::move(event)); }

// ---- modes ----

void term_set_mode(Term& term, uint32_t mode) {
  // Only modes 4, 8 and 20 are recognised; any others are ignored.
  switch (mode) {
    case 4: term.mode |= TermMode::INSERT_MODE; break;
    case 8: term.mode |= TermMode::MODE_8; break;
    case 20: term.mode |= TermMode::NEWLINE_MODE; break;
    default: break;
  }
}

void term_reset_mode(Term& term, uint32_t mode) {
  switch (mode) {
    case 4: term.mode &= ~TermMode::INSERT_MODE; break;
    case 8: term.mode &= ~TermMode::MODE_8; break;
    case 20: term.mode &= ~TermMode::NEWLINE_MODE; break;
    default: break;
  }
}

// Returns true only for 2026, which tells the caller to open a synchronized update; every other
// mode returns false.
bool term_set_private_mode(Term& term, uint32_t mode) {
  using M = TermMode;
  switch (mode) {
    case 1: term.mode |= M::APP_CURSOR_KEYS; break;
    case 3: column_mode(term); break;
    case 5: term.mode |= M::REVERSE_VIDEO; break;
    case 6:
      term.mode |= M::ORIGIN_MODE;
      term_goto(term, 0, 0);
      break;
    case 7: term.mode |= M::AUTOWRAP; break;
    case 12:
      ensure_cursor_style(term).blinking = true;
      post_kind(term, TermEventKind::CursorBlinkChange);
      break;
    case 25: term.mode |= M::CURSOR_VISIBLE; break;
    case 47:
    case 1047:
      // 47 and 1047 switch screens without saving the cursor or clearing; 1049 also saves the
      // cursor and clears the alternate grid.
      if (!term.has_mode(M::ALT_SCREEN)) term_swap_screen(term, false, false, false);
      break;
    case 67: term.mode |= M::BACKARROW_KEY; break;
    case 1000:
      // The three mouse-tracking modes exclude one another: setting one clears the other two.
      term.mode = (term.mode & ~(M::MOUSE_DRAG | M::MOUSE_MOTION)) | M::MOUSE_CLICK;
      post_kind(term, TermEventKind::MouseModeChange);
      break;
    case 1002:
      term.mode = (term.mode & ~(M::MOUSE_CLICK | M::MOUSE_MOTION)) | M::MOUSE_DRAG;
      post_kind(term, TermEventKind::MouseModeChange);
      break;
    case 1003:
      term.mode = (term.mode & ~(M::MOUSE_CLICK | M::MOUSE_DRAG)) | M::MOUSE_MOTION;
      post_kind(term, TermEventKind::MouseModeChange);
      break;
    case 1004: term.mode |= M::FOCUS_EVENTS; break;
    // 1005 and 1006 exclude each other in the same way.
    case 1005: term.mode = (term.mode & ~M::MOUSE_SGR) | M::MOUSE_UTF8; break;
    case 1006: term.mode = (term.mode & ~M::MOUSE_UTF8) | M::MOUSE_SGR; break;
    case 1007: term.mode |= M::ALT_SCROLL; break;
    case 1042: term.mode |= M::BELL_URGENCY; break;
    case 1049:
      if (!term.has_mode(M::ALT_SCREEN)) term_swap_screen(term, true, true, false);
      break;
    case 2004: term.mode |= M::BRACKETED_PASTE; break;
    case 2026: return true;  // the parser side opens the synchronized update
    case 2031: term.mode |= M::MODE_2031; break;
    case 9001: term.mode |= M::MODE_9001; break;
    default: break;
  }
  return false;
}

void term_reset_private_mode(Term& term, uint32_t mode) {
  using M = TermMode;
  switch (mode) {
    case 1: set_private_flag(term, M::APP_CURSOR_KEYS, false); break;
    case 3: column_mode(term); break;
    case 5: set_private_flag(term, M::REVERSE_VIDEO, false); break;
    case 6: set_private_flag(term, M::ORIGIN_MODE, false); break;
    case 7: set_private_flag(term, M::AUTOWRAP, false); break;
    case 12:
      ensure_cursor_style(term).blinking = false;
      post_kind(term, TermEventKind::CursorBlinkChange);
      break;
    case 25: set_private_flag(term, M::CURSOR_VISIBLE, false); break;
    case 47:
      if (term.has_mode(M::ALT_SCREEN)) term_swap_screen(term, false, false, false);
      break;
    case 67: set_private_flag(term, M::BACKARROW_KEY, false); break;
    case 1000:
    case 1002:
    case 1003:
      // A reset clears only its own flag. Example: resetting 1000 while 1002 is active leaves 1002
      // on, but the change event is posted anyway.
      set_private_flag(term, mode == 1000 ? M::MOUSE_CLICK : mode == 1002 ? M::MOUSE_DRAG : M::MOUSE_MOTION, false);
      post_kind(term, TermEventKind::MouseModeChange);
      break;
    case 1004: set_private_flag(term, M::FOCUS_EVENTS, false); break;
    case 1005: set_private_flag(term, M::MOUSE_UTF8, false); break;
    case 1006: set_private_flag(term, M::MOUSE_SGR, false); break;
    case 1007: set_private_flag(term, M::ALT_SCROLL, false); break;
    case 1042: set_private_flag(term, M::BELL_URGENCY, false); break;
    case 1047:
      // Resetting 1047 clears the alternate grid before switching back.
      if (term.has_mode(M::ALT_SCREEN)) term_swap_screen(term, false, false, true);
      break;
    case 1049:
      // Leaving shows the primary grid with the cursor it kept since entry.
      if (term.has_mode(M::ALT_SCREEN)) term_swap_screen(term, true, true, false);
      break;
    case 2004: set_private_flag(term, M::BRACKETED_PASTE, false); break;
    case 2031: set_private_flag(term, M::MODE_2031, false); break;
    case 9001: set_private_flag(term, M::MODE_9001, false); break;
    default: break;
  }
}

void term_set_cursor_style(Term& term, uint32_t v) {
  // Values 1 and 2 give block, 3 and 4 underline, and 5 and 6 beam; odd values blink. Example: 4
  // gives shapes[1], underline, not blinking. 0 goes back to the default, and values above 6 are
  // ignored.
  if (v > 6) return;
  if (v == 0) {
    term.cursor_style.reset();
  } else {
    static constexpr CursorShape shapes[] = {CursorShape::Block, CursorShape::Underline, CursorShape::Beam};
    term.cursor_style = CursorStyle{shapes[(v - 1) / 2], v % 2 == 1};
  }
  post_kind(term, TermEventKind::CursorBlinkChange);
}

// The list is kept apart from term_set_private_mode's cases, so a mode added there is not added
// here.
bool private_mode_known(uint32_t mode) {
  switch (mode) {
    case 1:
    case 3:
    case 6:
    case 7:
    case 12:
    case 25:
    case 1000:
    case 1002:
    case 1003:
    case 1004:
    case 1005:
    case 1006:
    case 1007:
    case 1042:
    case 1049:
    case 2004:
    case 2026: return true;
    default: return false;
  }
}

// ---- screens and reset ----

void term_swap_screen(Term& term, bool save_cursor, bool clear_on_entry, bool clear_on_exit) {
  if (!term.has_mode(TermMode::ALT_SCREEN)) {
    // On entry, the alternate grid takes over the primary's cursor; the save and the clear both
    // happen before the swap.
    term.inactive_grid.cursor = term.grid.cursor;
    if (save_cursor) term.grid.cursor_saved = term.grid.cursor;
    if (clear_on_entry) clear_screen_lines(term.inactive_grid);
  } else if (clear_on_exit) {
    // On exit, term.grid is still the alternate grid, so that is the grid cleared.
    clear_screen_lines(term.grid);
  }
  // Keyboard flags belong to each screen and are swapped with it.
  std::swap(term.keyboard_flags, term.inactive_keyboard_flags);
  grid_swap(term.grid, term.inactive_grid);
  term.mode ^= TermMode::ALT_SCREEN;
}

void term_full_reset(Term& term) {
  // Going back to the primary screen first means each grid is reset in its own role.
  if (term.has_mode(TermMode::ALT_SCREEN)) grid_swap(term.grid, term.inactive_grid);
  term.active_charset = 0;
  term.cursor_style.reset();
  grid_reset(term.grid);
  grid_reset(term.inactive_grid);
  term.scroll_region = {0, term.lines()};
  term.tabs = default_tabs(term.columns());
  term.title_stack.clear();
  term.title.reset();
  term.title_shared.reset();
  term.keyboard_flags = {};
  term.inactive_keyboard_flags = {};
  // Only the KEPT_BY_RESET bits survive; the INITIAL bits are then added.
  term.mode = (term.mode & TermMode::KEPT_BY_RESET) | TermMode::INITIAL;
  post_kind(term, TermEventKind::CursorBlinkChange);
}

void term_resize_tabs(Term& term, uint32_t columns) {
  size_t old = term.tabs.size();
  term.tabs.resize(columns, false);
  // Only new columns get the default stops, and existing stops stay. Example: widening from 20 to
  // 30 adds a stop at 24; narrowing drops stops past the new width.
  for (size_t c = old; c < columns; ++c) term.tabs[c] = c % 8 == 0;
  term_reset_scroll_region(term);
}

void term_reset_scroll_region(Term& term) { term.scroll_region = {0, term.lines()}; }

void term_set_scroll_region(Term& term, uint32_t top, uint32_t bottom) {
  uint32_t height = uint32_t(term.lines());
  // A parameter of 0 means the default: 1 for the top, and the screen height for the bottom.
  if (bottom == 0) bottom = height;
  if (top == 0) top = 1;
  if (bottom <= top) return;
  // Example: top 5 and bottom 10 on 24 lines give {4, 10}; top 30 and bottom 40 give t = b = 24,
  // which is ignored below.
  int32_t t = int32_t(std::min(top - 1, height)), b = int32_t(std::min(bottom, height));
  // A top past the screen would leave an empty region; such a request is ignored.
  if (t >= b) return;
  term.scroll_region = {t, b};
  // A region that is accepted also homes the cursor.
  term_goto(term, 0, 0);
}

// ---- reports ----

void term_status_report(Term& term, uint32_t v) {
  if (v == 5) {
    term.post_reply("\x1b[0n");
  } else if (v == 6) {
    const Cursor& c = term.grid.cursor;
    // The cursor position is reported 1-based, as line;column.
    term.post_reply("\x1b[" + std::to_string(c.line + 1) + ";" + std::to_string(c.column + 1) + "R");
  }
}

void term_request_mode(Term& term, uint32_t mode) {
  // Unknown modes report 0; known ones report 1 when set and 2 when reset.
  uint32_t state = 0;
  if (mode == 4)
    state = term.has_mode(TermMode::INSERT_MODE) ? 1 : 2;
  else if (mode == 20)
    state = term.has_mode(TermMode::NEWLINE_MODE) ? 1 : 2;
  else if (mode == 8)
    state = term.has_mode(TermMode::MODE_8) ? 1 : 2;
  term.post_reply("\x1b[" + std::to_string(mode) + ";" + std::to_string(state) + "$y");
}

void term_request_private_mode(Term& term, uint32_t mode) {
  using M = TermMode;
  auto flag = [&](uint32_t f) -> uint32_t { return term.has_mode(f) ? 1 : 2; };
  uint32_t state = 0;
  switch (mode) {
    case 1: state = flag(M::APP_CURSOR_KEYS); break;
    case 3: state = 0; break;
    case 5: state = flag(M::REVERSE_VIDEO); break;
    case 6: state = flag(M::ORIGIN_MODE); break;
    case 7: state = flag(M::AUTOWRAP); break;
    // Asking about mode 12 may create cursor_style from the defaults.
    case 12: state = ensure_cursor_style(term).blinking ? 1 : 2; break;
    case 25: state = flag(M::CURSOR_VISIBLE); break;
    case 47:
    case 1047:
    case 1049: state = flag(M::ALT_SCREEN); break;
    case 67: state = flag(M::BACKARROW_KEY); break;
    case 1000: state = flag(M::MOUSE_CLICK); break;
    case 1002: state = flag(M::MOUSE_DRAG); break;
    case 1003: state = flag(M::MOUSE_MOTION); break;
    case 1004: state = flag(M::FOCUS_EVENTS); break;
    case 1005: state = flag(M::MOUSE_UTF8); break;
    case 1006: state = flag(M::MOUSE_SGR); break;
    case 1007: state = flag(M::ALT_SCROLL); break;
    case 1042: state = flag(M::BELL_URGENCY); break;
    case 2004: state = flag(M::BRACKETED_PASTE); break;
    // Mode 2026 always reports 2, and mode 3 always reports 0.
    case 2026: state = 2; break;
    case 2031: state = flag(M::MODE_2031); break;
    case 9001: state = flag(M::MODE_9001); break;
    default: state = 0; break;
  }
  term.post_reply("\x1b[?" + std::to_string(mode) + ";" + std::to_string(state) + "$y");
}

void term_request_pixel_size(Term& term) { post_kind(term, TermEventKind::TextAreaSizeRequest); }

void term_device_attributes(Term& term, char intermediate) {
  if (intermediate == 0) {
    term.post_reply("\x1b[?6c");
  } else if (intermediate == '>') {
    // The middle number is derived from DA_VERSION_TEXT by da_version_number.
    term.post_reply("\x1b[>0;" + std::to_string(da_version_number(DA_VERSION_TEXT)) + ";1c");
  }
}

// ---- titles ----

void term_set_title(Term& term, std::optional<std::string> title) {
  term.title = std::move(title);
  // Any change drops the shared copy, so the next push makes a new one.
  term.title_shared.reset();
  if (term.title) {
    TermEvent e = TermEvent::of(TermEventKind::Title);
    e.text = *term.title;
    term.post(std::move(e));
  } else {
    post_kind(term, TermEventKind::TitleReset);
  }
}

void term_push_title(Term& term) {
  // Once the stack is full, the oldest entry is dropped.
  if (term.title_stack.size() >= TITLE_STACK_MAX) term.title_stack.pop_front();
  // One shared string serves repeated pushes until the title changes; no title is pushed as
  // nullptr.
  if (term.title && !term.title_shared) term.title_shared = std::make_shared<const std::string>(*term.title);
  term.title_stack.push_back(term.title ? term.title_shared : nullptr);
}

void term_pop_title(Term& term) {
  if (term.title_stack.empty()) return;
  std::shared_ptr<const std::string> t = std::move(term.title_stack.back());
  term.title_stack.pop_back();
  // Popping an absent title posts TitleReset through term_set_title.
  term_set_title(term, t ? std::optional<std::string>(*t) : std::nullopt);
}

// ---- pen ----

void term_set_attribute(Term& term, const quillon::SgrAttribute& attribute) {
  // Attributes collect in the pending style, and the pen itself changes only when it settles.
  style_apply_attribute_in_place(term_pen_pending_style(term), attribute);
}

void term_settle_pen_slow(Term& term) {
  Cell& pen = term.grid.cursor.pen;
  const Style& next = *term.pen_pending;
  // The pen is as it was when the attributes began: whatever reads or
  // writes it settles first.
  Style before;
  // Reads the pen's current style out of the table, so it can be compared with the pending one.
  pen.style_into(term.style_table, before);
  // Attributes that gave the pen back its style leave it as it was: the
  // table holds no two equal styles, and a full one takes no more. (Equal
  // bytes are equal styles, and cheap to test.)
  if (style_same_bytes(next, before)) {
    term.pen_pending.reset();
    return;
  }
  // intern returns the table id for this style, and cell_put_style stores it on the pen.
  cell_put_style(pen, term.style_table.intern(next), next);
  // The erase template follows the background; a background changed and
  // changed back leaves it as it was.
  const bool bg_changed = !(next.bg == before.bg);
  // Only now: a failed allocation above leaves the attributes pending.
  term.pen_pending.reset();
  if (bg_changed) term.erase_pending = true;
}

void term_settle_erase_slow(Term& term) {
  Cursor& c = term.grid.cursor;
  // The default background, the usual one, is style 0.
  if (c.pen.style_id != OVERFLOW_ID && term.style_table.at(c.pen.style_id).bg.is_named(NAMED_BACKGROUND))
    c.erase = Cell{};
  else
    c.erase = erase_template(c.pen, term.style_table);
  term.erase_pending = false;
}

void term_release_caches(Term& term) {
  term.zerowidth_memo.reset();
  term.cluster_memo.reset();
}

Cell term_erase_template(Term& term) {
  // Settling first means the template includes attributes that are still pending.
  term_settle(term);
  return erase_template(term.grid.cursor.pen, term.style_table);
}

void term_set_hyperlink(Term& term, std::optional<std::string> id, std::optional<std::string> uri) {
  // Pending attributes reach the pen before its hyperlink changes.
  term_settle_pen(term);
  Cell& pen = term.grid.cursor.pen;
  if (!uri) {
    cell_set_hyperlink(pen, nullptr);
    return;
  }
  auto link = std::make_shared<Hyperlink>();
  if (id) {
    link->id = std::move(*id);
  } else {
    // Without an id, a number from the process-wide counter with the suffix _celerix is used;
    // fetch_add gives each caller a distinct value, even with relaxed order.
    link->id = std::to_string(g_hyperlink_counter.fetch_add(1, std::memory_order_relaxed)) + "_celerix";
  }
  link->uri = std::move(*uri);
  cell_set_hyperlink(pen, std::move(link));
}

}  // namespace vorn::celerix_vt
