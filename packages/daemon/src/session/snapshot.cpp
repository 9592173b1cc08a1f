// Snapshot rendering: the screen part (modes, lines, cursor) and, before it,
// as much of the primary grid's history as fits the budget, newest first.
#include "vorn/daemon/session/snapshot.hpp"

#include <algorithm>
#include <vector>

#include "vorn/core/vt_dump.hpp"
#include "vorn/daemon/sys/memory.hpp"
#include "vorn/vt/grid.hpp"

namespace vorn::daemon {

namespace {

using vt::TermMode;

void append_number(std::string& out, uint64_t n) { out += std::to_string(n); }

}  // namespace

std::string snapshot_render_screen(const vt::Term& term) {
  const vt::Grid& grid = term.grid;
  const uint64_t columns = grid.columns;
  const uint64_t lines = grid.lines;
  std::string out;
  // What the screen holds decides the size, not its area: a huge, mostly
  // empty screen renders to little.
  out.reserve(std::min<uint64_t>(columns * lines * 2 + 128, snapshot_reserve_max));
  if (term.has_mode(TermMode::ALT_SCREEN)) out += "\x1b[?1049h";
  out += snapshot_screen_prefix;
  out += term.has_mode(TermMode::APP_CURSOR_KEYS) ? "\x1b[?1h" : "\x1b[?1l";
  out += term.has_mode(TermMode::APP_KEYPAD) ? "\x1b=" : "\x1b>";
  out += term.has_mode(TermMode::BRACKETED_PASTE) ? "\x1b[?2004h" : "\x1b[?2004l";
  core::DumpState state;
  const auto& styles = term.style_table.styles;
  if (columns != 0 && lines != 0) {
    for (uint64_t r = 0; r < lines; ++r) {
      const int32_t line = static_cast<int32_t>(r);
      const bool wraps = vt::grid_line(grid, line).at(columns - 1).has(vt::cellflag::SOFT_WRAP);
      const size_t count = wraps ? columns : core::vt_dump_line_length(grid, line, columns, styles);
      core::vt_dump_cells(out, grid, line, count, styles, state);
      if (!wraps && r + 1 < lines) {
        out += "\x1b[";
        append_number(out, r + 2);
        out += ";1H";
      }
    }
  }
  if (state.link) out += "\x1b]8;;\x1b\\";
  out += "\x1b[0m";
  const vt::Cursor& cursor = grid.cursor;
  const uint64_t row = cursor.line < 0 ? 1 : std::min<uint64_t>(static_cast<uint64_t>(cursor.line), lines ? lines - 1 : 0) + 1;
  const uint64_t column = std::min<uint64_t>(cursor.column, columns ? columns - 1 : 0) + 1;
  out += "\x1b[";
  append_number(out, row);
  out += ';';
  append_number(out, column);
  out += 'H';
  out += term.has_mode(TermMode::CURSOR_VISIBLE) ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

std::string snapshot_render(const vt::Term& term) {
  std::string screen = snapshot_render_screen(term);
  const vt::Grid& primary = term.primary_grid();
  const uint64_t lines = primary.lines;
  const uint64_t columns = primary.columns;
  const uint64_t history = primary.history();
  if (lines == 0 || columns == 0 || history == 0) return screen;

  // Rendered oldest first straight into the snapshot; over the budget, the
  // oldest rows are cut off again, so the newest that fit are kept.
  const auto& styles = term.style_table.styles;
  const size_t fixed = 2 * lines + snapshot_history_prefix.size();
  // Room for the whole budget, and for the base64 form an attach makes of
  // it in place (with the room for its frame in front): the rows never move.
  const size_t most = std::min<size_t>(snapshot_history_budget, history * (columns * 8 + 16)) + fixed + screen.size();
  std::string out = memory_buffer_take(snapshot_base64_room(most));
  out += snapshot_history_prefix;
  const size_t first_row = out.size();
  std::vector<size_t> starts;
  starts.reserve(history);
  core::DumpCache cache;
  for (uint64_t i = history; i-- > 0;) {
    starts.push_back(out.size());
    core::vt_dump_line_append(out, primary, -1 - static_cast<int32_t>(i), columns, styles, i == 0, cache);
  }
  size_t cut = 0;
  while (cut < starts.size() && fixed + (out.size() - starts[cut]) > snapshot_history_budget) ++cut;
  if (cut == starts.size()) return screen;
  if (cut != 0) out.erase(first_row, starts[cut] - first_row);
  out.append(lines * 2, '\0');
  for (size_t k = out.size() - lines * 2; k < out.size(); k += 2) {
    out[k] = '\r';
    out[k + 1] = '\n';
  }
  out += screen;
  return out;
}

}  // namespace vorn::daemon
