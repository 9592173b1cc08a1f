// grid_resize: the line-count change, taking rows out of the storage and
// putting them back, the split of the history from the cursor's part, and
// the reflow of a long history on short-lived worker threads.
#include <sched.h>

#include <algorithm>
#include <exception>
#include <thread>

#include "reflow_internal.hpp"
#include "vorn/celerix_vt/cell/fault.hpp"

namespace vorn::celerix_vt {

using detail::ReflowKind;

// Changes a terminal grid's line count and then its column count, and holds the storage helpers
// that both column changes use. Rows are kept in buffer order, with index 0 as the bottom screen
// line, so the cursor's row sits at lines - 1 - cursor.line. A column change takes every row out
// of storage and splits off the history above the cursor's logical line. It reflows that history
// inline or with one thread per chunk, walks the remaining rows together with the cursor, and
// stores the result back as cached rows. If the history reflow fails, the grid is left as a blank
// screen at the new width.
uint64_t grid_last_written_line(Grid& grid) {
  for (int64_t l = int64_t(grid.lines) - 1; l >= 0; --l)
    if (!grid_line(grid, int32_t(l)).cells.empty()) return uint64_t(l);
  return 0;
}

// Each slot yields one row in slot order: its cached row is moved out, or its packed form is
// decoded. Afterwards the storage is empty with full_repack set, so the caller must put rows back
// with storage_replace_rows before anything reads it.
std::vector<Row> storage_take_rows(Storage& storage) {
  storage_truncate(storage);
  std::vector<Row> rows;
  rows.reserve(storage.slots.size());
  for (Slot& slot : storage.slots) {
    if (slot.row_cache)
      rows.push_back(std::move(*slot.row_cache));
    else if (slot.packed)
      rows.push_back(packed_row_decode(slot.packed));
    else
      vt_fault("slot holds neither a row nor a packed row");
  }
  storage.slots.clear();
  storage.len = 0;
  storage.ring_start = 0;
  storage.full_repack = true;
  storage.unpacked_slots.clear();
  return rows;
}

// Each row becomes a slot's cached row and the ring starts at slot 0, so the vector's order
// becomes the buffer order; the caller's vector is left empty.
void storage_replace_rows(Storage& storage, std::vector<Row>&& rows) {
  storage.slots.clear();
  storage.slots.resize(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) storage.slots[i].row_cache.emplace(std::move(rows[i]));
  storage.len = rows.size();
  storage.ring_start = 0;
  storage.full_repack = true;
  storage.unpacked_slots.clear();
  rows.clear();
}

namespace {

void grid_shrink_lines(Grid& grid, uint64_t new_lines) {
  const uint64_t old_lines = grid.lines;
  // The lowest line that must stay visible: the last written line or the cursor's line, whichever
  // is lower.
  const int64_t bottom = std::max<int64_t>(int64_t(grid_last_written_line(grid)), std::max(grid.cursor.line, 0));
  if (bottom >= int64_t(new_lines)) {
    const uint64_t k = uint64_t(bottom - int64_t(new_lines) + 1);
    grid_scroll_up(grid, 0, int32_t(old_lines), k);
    grid.cursor.line = int32_t(
        std::min<int64_t>(std::max<int64_t>(int64_t(grid.cursor.line) - int64_t(k), 0), int64_t(new_lines) - 1));
  }
  grid.cursor_saved.line = int32_t(std::min<int64_t>(grid.cursor_saved.line, int64_t(new_lines) - 1));
  Storage& s = grid.storage;
  // The d removed lines are dropped from the start of the ring by advancing ring_start and
  // shortening len.
  const uint64_t d = old_lines - new_lines;
  const uint64_t count = s.slots.size();
  s.ring_start = (s.ring_start + d) % count;
  s.view_lines = new_lines;
  s.len -= d;
  storage_truncate(s);
  grid.lines = new_lines;
}

void grid_grow_lines(Grid& grid, uint64_t new_lines) {
  Storage& s = grid.storage;
  const uint64_t added = new_lines - grid.lines;
  const uint64_t top_columns = grid_line(grid, 0).columns;
  // The history size before the growth; the new screen takes its lines
  // from it.
  const uint64_t history = grid.history();
  storage_initialize(s, added, top_columns);
  s.view_lines = new_lines;
  grid.lines = new_lines;
  s.unpacked_slots.clear();
  s.full_repack = true;
  // Each added line is taken from the history while the history lasts, and the rest come from
  // scrolling the screen up; both cursors move down by the lines taken. With 20 lines grown to 24
  // and 2 history lines, 2 come from history, the screen scrolls up by 2 and both cursors move
  // down 2.
  const uint64_t from_history = std::min(added, history);
  if (added > from_history) grid_scroll_up(grid, 0, int32_t(new_lines), added - from_history);
  grid.cursor_saved.line += int32_t(from_history);
  grid.cursor.line += int32_t(from_history);
  // The scrolled-back view shrinks by the added lines, never below 0.
  grid.view_offset = grid.view_offset > added ? grid.view_offset - added : 0;
  // Up to `added` rows are then cut from the history count, and view_offset is clamped to what
  // remains.
  const uint64_t drop = std::min(added, grid.history());
  if (drop != 0) {
    s.len -= drop;
    storage_truncate(s);
    grid.view_offset = std::min(grid.view_offset, grid.history());
  }
}

// Counts the CPUs this process may run on, falling back to 1 when the affinity query fails or
// reports none.
size_t available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return size_t(n);
  }
  return 1;
}

}  // namespace

namespace detail {

std::vector<Row> split_history(const Grid& grid, bool reflow, std::vector<Row>& rows) {
  // c is the cursor row's buffer index. No split is made when not reflowing, when the view is
  // scrolled back, or when the cursor lies outside the rows.
  const int64_t c = int64_t(grid.lines) - 1 - int64_t(grid.cursor.line);
  if (!reflow || grid.view_offset != 0 || rows.empty() || c < 0 || c >= int64_t(rows.size())) return {};
  // A row above the cursor row that wraps continues into the row below it, so it belongs to the
  // cursor's logical line and stays with the screen part. With the cursor on the last line (c = 0)
  // and rows 1 and 2 wrapping, s becomes 3 and the history is rows 3 onward.
  size_t s = size_t(c) + 1;
  while (s < rows.size() && rows[s].wraps()) ++s;
  // The logical line reaches the top of the rows, so there is no history to split off.
  if (s >= rows.size()) return {};
  std::vector<Row> history(std::make_move_iterator(rows.begin() + ptrdiff_t(s)), std::make_move_iterator(rows.end()));
  rows.erase(rows.begin() + ptrdiff_t(s), rows.end());
  return history;
}

Result<std::vector<Row>> reflow_history(std::vector<Row>&& history, uint64_t columns, bool reflow, ReflowKind kind,
                                        const ReflowOptions& options) {
  auto body = [kind](std::vector<Row>&& rows, uint64_t cols, bool rf) {
    return kind == ReflowKind::Grow ? reflow_grow_chunk(std::move(rows), cols, rf)
                                    : reflow_shrink_chunk(std::move(rows), cols, rf);
  };
  const size_t work = history.size();
  if (work == 0) return std::vector<Row>{};
  const size_t processors = options.processors != 0 ? options.processors : available_processors();
  // One worker per 2^REFLOW_ROWS_PER_WORKER_SHIFT rows, capped by the processor count. Below
  // REFLOW_PARALLEL_MIN rows, or with fewer than two workers, the reflow runs inline on this
  // thread.
  const size_t workers = std::min(work >> REFLOW_ROWS_PER_WORKER_SHIFT, processors);
  if (work < REFLOW_PARALLEL_MIN || workers < 2) return body(std::move(history), columns, reflow);

  std::vector<std::vector<Row>> chunks = reflow_split_chunks(std::move(history), workers);
  struct Outcome {
    std::vector<Row> rows;
    // Starts true, so a worker that throws, or a chunk whose thread never ran, counts as failed.
    bool failed = true;
  };
  std::vector<Outcome> outcomes(chunks.size());
  std::vector<std::thread> threads;
  threads.reserve(chunks.size());
  bool start_failed = false;
  for (size_t i = 0; i < chunks.size(); ++i) {
    try {
      // Each thread owns its chunk and writes only its own outcome slot, so no locking is needed.
      // Everything captured by reference outlives the threads, because all of them are joined
      // below.
      threads.emplace_back([&, i, chunk = std::move(chunks[i])]() mutable {
        // Nothing may leave the thread: an escaping exception would end the
        // whole daemon, not just this resize.
        try {
          if (options.on_worker_start) options.on_worker_start(i);
          outcomes[i].rows = body(std::move(chunk), columns, reflow);
          outcomes[i].failed = false;
        } catch (...) {
          outcomes[i].rows.clear();
        }
      });
    } catch (...) {
      // When a thread cannot be created, no more are started, but the ones already running are
      // still joined.
      start_failed = true;
      break;
    }
  }
  // Every started thread is joined before any return; destroying a joinable std::thread would call
  // std::terminate.
  for (std::thread& t : threads) t.join();
  const char* what = kind == ReflowKind::Grow ? "grow reflow worker panicked" : "shrink reflow worker panicked";
  if (start_failed) return make_error(std::string(what) + ": a worker thread could not be started");
  for (const Outcome& o : outcomes)
    if (o.failed) return make_error(what);
  // Chunks come top first and each chunk's output is top first, so concatenating the outcomes in
  // order gives the whole history top first.
  std::vector<Row> out;
  out.reserve(work);
  for (Outcome& o : outcomes)
    for (Row& r : o.rows) out.push_back(std::move(r));
  return out;
}

Result<std::vector<Row>> reflow_split_history(Grid& grid, bool reflow, std::vector<Row>& rows, uint64_t columns,
                                              ReflowKind kind, const ReflowOptions& options) {
  std::vector<Row> history = split_history(grid, reflow, rows);
  if (history.empty()) return std::vector<Row>{};
  auto done = reflow_history(std::move(history), columns, reflow, kind, options);
  // The history rows were moved into the reflow and the storage was emptied, so on failure the
  // grid is given a blank screen.
  if (!done.ok()) restore_blank_screen(grid);
  return done;
}

void restore_blank_screen(Grid& grid) {
  std::vector<Row> rows;
  rows.reserve(grid.lines);
  // One blank row per line at grid.columns, which the column operations have already set to the
  // new width.
  for (uint64_t i = 0; i < grid.lines; ++i) rows.emplace_back(grid.columns);
  storage_replace_rows(grid.storage, std::move(rows));
  grid.view_offset = 0;
  // The cursor is clamped onto the blank screen's last line and last column.
  grid.cursor.line = std::clamp<int32_t>(grid.cursor.line, 0, int32_t(grid.lines) - 1);
  grid.cursor.column = std::min<uint64_t>(grid.cursor.column, grid.columns - 1);
}

}  // namespace detail

std::vector<std::vector<Row>> reflow_split_chunks(std::vector<Row>&& rows, size_t n) {
  std::vector<std::vector<Row>> chunks;
  const size_t len = rows.size();
  // A single chunk is returned when there is at most one worker or no more rows than workers.
  if (n <= 1 || len <= n || len / n >= len) {
    chunks.push_back(std::move(rows));
    return chunks;
  }
  // Cuts aim at each multiple of len / n but move to higher indices past rows that wrap, because
  // such a row continues into the one below it and a logical line must not be split between
  // workers. With 10 rows and n = 2 the target is 5; if row 5 wraps and row 6 does not, the cut
  // falls at 6, giving rows 6-9 and rows 0-5. Reaching the end yields fewer than n chunks.
  const size_t size = len / n;
  std::vector<size_t> cuts;
  size_t target = size, cand = size;
  while (cuts.size() < n - 1) {
    if (rows[cand].wraps()) {
      if (++cand >= len) break;
      continue;
    }
    cuts.push_back(cand);
    target += size;
    cand = std::max(cand + 1, target);
    if (cand >= len) break;
  }
  // Top first: the rows from the last cut up, then each lower piece.
  size_t hi = len;
  for (size_t k = cuts.size(); k-- > 0;) {
    chunks.emplace_back(std::make_move_iterator(rows.begin() + ptrdiff_t(cuts[k])),
                        std::make_move_iterator(rows.begin() + ptrdiff_t(hi)));
    hi = cuts[k];
  }
  chunks.emplace_back(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.begin() + ptrdiff_t(hi)));
  return chunks;
}

Status grid_resize(Grid& grid, bool reflow, uint64_t lines, uint64_t columns, const ReflowOptions& options) {
  // A zero dimension leaves the grid untouched and reports success.
  if (lines == 0 || columns == 0) return ok_status();
  // The pen is held aside as a default cell for the whole resize and put back afterwards, even
  // when the column change fails.
  Cell pen = std::move(grid.cursor.pen);
  grid.cursor.pen = Cell{};
  // Lines change first, so the column change works on a storage that already holds the new line
  // count.
  if (lines < grid.lines)
    grid_shrink_lines(grid, lines);
  else if (lines > grid.lines)
    grid_grow_lines(grid, lines);
  Status st;
  if (columns > grid.columns)
    st = detail::grid_grow_columns(grid, reflow, columns, options);
  else if (columns < grid.columns)
    st = detail::grid_shrink_columns(grid, reflow, columns, options);
  grid.cursor.pen = std::move(pen);
  return st;
}

}  // namespace vorn::celerix_vt
