// Snapshot rendering: the screen part (modes, lines, cursor) and, before it,
// as much of the primary grid's history as fits the budget. The rows that fit
// are measured first, so a snapshot's size is known before it is written,
// whole or as base64 pieces.
#include "vorn/daemon/session/snapshot.hpp"

#include <algorithm>
#include <vector>

#include "vorn/base/base64.hpp"

#include "vorn/core/vt_dump.hpp"
#include "vorn/daemon/sys/memory.hpp"
#include "vorn/celerix_vt/grid/grid.hpp"

namespace vorn::daemon {

namespace {

using celerix_vt::TermMode;

void append_number(std::string& out, uint64_t n) { out += std::to_string(n); }

}  // namespace

std::string snapshot_render_screen(const celerix_vt::Term& term) {
  const celerix_vt::Grid& grid = term.grid;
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
      const bool wraps = celerix_vt::grid_line(grid, line).at(columns - 1).has(celerix_vt::cellflag::SOFT_WRAP);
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
  const celerix_vt::Cursor& cursor = grid.cursor;
  const uint64_t row = cursor.line < 0
                           ? 1
                           : std::min<uint64_t>(static_cast<uint64_t>(cursor.line), lines ? lines - 1 : 0) + 1;
  const uint64_t column = std::min<uint64_t>(cursor.column, columns ? columns - 1 : 0) + 1;
  out += "\x1b[";
  append_number(out, row);
  out += ';';
  append_number(out, column);
  out += 'H';
  out += term.has_mode(TermMode::CURSOR_VISIBLE) ? "\x1b[?25h" : "\x1b[?25l";
  return out;
}

namespace {

// Where a snapshot's bytes go, in order: into `bytes`, which `flush` empties
// from the front whenever it holds `flush_at` bytes or more. Without a
// flush, `bytes` is the whole snapshot.
struct Sink {
  std::string& bytes;
  const std::function<bool(std::string&)>* flush = nullptr;
  size_t flush_at = 0;
  bool stopped = false;

  void settle() {
    if (flush && !stopped && bytes.size() >= flush_at) stopped = !(*flush)(bytes);
  }
  void add(std::string_view text) {
    while (!text.empty() && !stopped) {
      const size_t n = flush ? std::min(text.size(), flush_at) : text.size();
      bytes.append(text.substr(0, n));
      text.remove_prefix(n);
      settle();
    }
  }
};

void snapshot_write(const celerix_vt::Term& term, const SnapshotLayout& layout, Sink& sink) {
  for (const auto& part : layout.before) sink.add(part);
  if (layout.rows != 0) {
    const celerix_vt::Grid& primary = term.primary_grid();
    const auto& styles = term.style_table.styles;
    sink.add(snapshot_history_prefix);
    core::DumpCache cache;
    for (uint64_t i = layout.rows; i-- > 0 && !sink.stopped;) {
      core::vt_dump_line_append(sink.bytes, primary, -1 - static_cast<int32_t>(i), primary.columns, styles, i == 0,
                                cache);
      sink.settle();
    }
    std::string breaks;
    breaks.reserve(layout.lines * 2);
    for (uint64_t k = 0; k < layout.lines; ++k) breaks += "\r\n";
    sink.add(breaks);
  }
  sink.add(layout.screen);
}

}  // namespace

SnapshotLayout snapshot_layout(const celerix_vt::Term& term) {
  SnapshotLayout layout;
  layout.screen = snapshot_render_screen(term);
  const celerix_vt::Grid& primary = term.primary_grid();
  const uint64_t history = primary.history();
  if (primary.lines == 0 || primary.columns == 0 || history == 0) return layout;
  // Each row renders on its own, so the rows that fit are the newest whose
  // sizes add up within the budget: only as many are measured.
  const auto& styles = term.style_table.styles;
  const size_t fixed = 2 * primary.lines + snapshot_history_prefix.size();
  std::string row;
  core::DumpCache cache;
  for (uint64_t i = 0; i < history; ++i) {
    row.clear();
    core::vt_dump_line_append(row, primary, -1 - static_cast<int32_t>(i), primary.columns, styles, i == 0, cache);
    if (fixed + layout.row_bytes + row.size() > snapshot_history_budget) break;
    layout.row_bytes += row.size();
    ++layout.rows;
  }
  layout.lines = primary.lines;
  return layout;
}

size_t snapshot_size(const SnapshotLayout& layout) {
  size_t size = layout.screen.size();
  for (const auto& part : layout.before) size += part.size();
  if (layout.rows != 0) size += snapshot_history_prefix.size() + layout.row_bytes + 2 * layout.lines;
  return size;
}

std::string snapshot_render(const celerix_vt::Term& term, const SnapshotLayout& layout) {
  std::string out;
  memory_reserve_mapped(out, snapshot_size(layout));
  Sink sink{out};
  snapshot_write(term, layout, sink);
  return out;
}

std::string snapshot_render(const celerix_vt::Term& term) { return snapshot_render(term, snapshot_layout(term)); }

bool snapshot_base64_pieces(const celerix_vt::Term& term, const SnapshotLayout& layout,
                            const std::function<bool(std::string)>& piece) {
  // Whole groups of three bytes go out; the rest waits for the next ones.
  const std::function<bool(std::string&)> flush = [&](std::string& bytes) {
    const size_t n = bytes.size() / 3 * 3;
    std::string text;
    text.reserve(n / 3 * 4);
    base64_encode_append(text, std::string_view(bytes).substr(0, n));
    bytes.erase(0, n);
    return piece(std::move(text));
  };
  std::string bytes;
  bytes.reserve(2 * snapshot_piece_size);
  Sink sink{bytes, &flush, snapshot_piece_size / 4 * 3};
  snapshot_write(term, layout, sink);
  if (sink.stopped) return false;
  if (bytes.empty()) return true;
  std::string text;
  base64_encode_append(text, bytes);
  return piece(std::move(text));
}

}  // namespace vorn::daemon
