// The VT worker's history spill: slicing output so rows are spilled before
// the grid's history limit drops them, rendering and moving the oldest rows
// into chunks, trimming and compacting, and the spilled part of a snapshot.
#include "vorn/daemon/session/vt_history_spill.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "vorn/core/vt_dump.hpp"
#include "vorn/daemon/session/snapshot.hpp"
#include "vorn/celerix_vt/grid/grid.hpp"

namespace vorn::daemon {
namespace {

void drop_spill(HistorySpill& hs) { hs.spill.reset(); }

// Where the next slice ends: just after the byte that makes `room` line ends
// (a LF, or every `width` bytes without one), or at the end.
size_t slice_end(std::string_view bytes, uint64_t room, uint64_t width) {
  uint64_t ends = 0, run = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      run = 0;
      ++ends;
    } else if (++run == width) {
      run = 0;
      ++ends;
    }
    if (ends >= room) return i + 1;
  }
  return bytes.size();
}

}  // namespace

void history_drop_oldest(celerix_vt::Grid& grid, uint64_t n) {
  celerix_vt::Storage& s = grid.storage;
  n = std::min(n, grid.history());
  if (n == 0) return;
  // The oldest rows sit at the far end of the slot window: shortening it drops them.
  s.len -= n;
  if (s.slots.size() > s.len + celerix_vt::SLOT_STEP) celerix_vt::storage_truncate(s);
  grid.view_offset = std::min(grid.view_offset, grid.history());
}

void history_spill_start(HistorySpill& hs, celerix_vt::Term& term, uint64_t scrollback_lines, const std::string& dir,
                         uint64_t keep, uint64_t max) {
  if (!hs.spill) {
    auto file = spill_file_create(dir);
    if (file) hs.spill = std::move(*file);
  }
  hs.spilling = true;
  hs.keep = keep;
  hs.max = max;
  history_spill_rows(hs, term, scrollback_lines, true);
}

void history_spill_stop(HistorySpill& hs) { hs.spilling = false; }

void history_spill_feed(HistorySpill& hs, celerix_vt::Term& term, uint64_t scrollback_lines, std::string_view bytes,
                        const std::function<void(std::string_view)>& advance) {
  if (!hs.spilling || !hs.spill) {
    advance(bytes);
    return;
  }
  while (!bytes.empty()) {
    const uint64_t history = term.primary_grid().history();
    const uint64_t room = scrollback_lines > history + 1 ? scrollback_lines - (history + 1) : 1;
    const uint64_t width = std::max<uint64_t>(static_cast<uint16_t>(term.grid.columns), 1);
    const size_t n = slice_end(bytes, room, width);
    advance(bytes.substr(0, n));
    bytes.remove_prefix(n);
    history_spill_rows(hs, term, scrollback_lines, false);
  }
}

void history_spill_rows(HistorySpill& hs, celerix_vt::Term& term, uint64_t scrollback_lines, bool forced) {
  celerix_vt::Grid& grid = term.primary_grid();
  const uint64_t history = grid.history();
  if (!forced) {
    const uint64_t below_limit = scrollback_lines > 0 ? scrollback_lines - 1 : 0;
    const uint64_t threshold = std::max(hs.keep, std::min(below_limit, hs.keep + history_spill_batch));
    if (history < threshold) return;
  }
  if (!hs.spill || term.has_mode(celerix_vt::TermMode::ALT_SCREEN)) return;
  if (history <= hs.keep) return;
  // A chunk counts its rows in 32 bits; a larger excess moves in several steps.
  const uint64_t excess = std::min<uint64_t>(history - hs.keep, std::numeric_limits<uint32_t>::max());

  std::string rows;
  core::DumpCache cache;
  const auto& styles = term.style_table.styles;
  const int32_t oldest = -static_cast<int32_t>(history);
  for (uint64_t i = 0; i < excess; ++i) {
    const int32_t line = oldest + static_cast<int32_t>(i);
    core::vt_dump_line_append(rows, grid, line, grid.columns, styles, false, cache);
    // Reading a packed row decodes it into a cache; these rows are about to
    // go, so a whole history is never held decoded at once.
    celerix_vt::Slot& slot = grid.storage.slots[celerix_vt::storage_slot_index(grid.storage, line)];
    if (slot.packed) slot.row_cache.reset();
  }
  history_drop_oldest(grid, excess);
  grid.view_offset = std::min(grid.view_offset, hs.keep);

  if (!spill_append_chunk(*hs.spill, rows, static_cast<uint32_t>(excess), 0)) return drop_spill(hs);
  // Rows are bounded by the byte budget as well: rows of heavy styling must
  // not make the file grow past what the line budget means.
  spill_trim(*hs.spill, hs.max, spill_byte_budget(hs.max));
  if (!spill_compact(*hs.spill)) drop_spill(hs);
}

void history_spill_after_output(HistorySpill& hs, const celerix_vt::Term& term, uint64_t scrollback_lines) {
  if (hs.spilling || !hs.spill) return;
  if (term.primary_grid().history() >= scrollback_lines) drop_spill(hs);
}

void history_spill_request(HistorySpill& hs, celerix_vt::Term& term, uint64_t scrollback_lines,
                           const VtRequest& request) {
  if (request.kind == VtRequest::Kind::SpillStart) {
    history_spill_start(hs, term, scrollback_lines, request.spill_dir, request.keep_lines, request.max_lines);
  } else if (request.kind == VtRequest::Kind::SpillStop) {
    history_spill_stop(hs);
  }
}

void history_spill_publish(const HistorySpill& hs, VtShared& shared) {
  shared.spilled_rows.store(history_spill_rows_held(hs), std::memory_order_relaxed);
  shared.history_spill_bytes.store(history_spill_live_bytes(hs), std::memory_order_relaxed);
}

uint64_t history_spill_rows_held(const HistorySpill& hs) {
  if (!hs.spill) return 0;
  uint64_t rows = 0;
  for (const SpillIndexEntry& e : hs.spill->index) rows += e.lines;
  return rows;
}

uint64_t history_spill_live_bytes(const HistorySpill& hs) {
  return hs.spill ? hs.spill->file_end - hs.spill->dead_bytes : 0;
}

std::vector<std::string> history_spill_part(const HistorySpill& hs, size_t snapshot_size, uint16_t screen_lines) {
  if (history_spill_rows_held(hs) == 0) return {};
  const uint64_t lines = std::max<uint16_t>(screen_lines, 1);
  const uint64_t used = 2 * lines + 36 + snapshot_size;
  const uint64_t budget = snapshot_history_budget > used ? snapshot_history_budget - used : 0;

  std::vector<std::string> kept;  // newest first
  uint64_t kept_bytes = 0;
  const auto& index = hs.spill->index;
  for (auto it = index.rbegin(); it != index.rend(); ++it) {
    auto chunk = spill_read_chunk(hs.spill->file.get(), *it);
    if (!chunk) return {};
    if (kept_bytes + chunk->size() <= budget) {
      kept_bytes += chunk->size();
      kept.push_back(std::move(*chunk));
      continue;
    }
    // Only whole rows of the chunk that would cross the budget.
    const uint64_t excess = kept_bytes + chunk->size() - budget;
    const size_t at = chunk->find("\r\n", excess >= 2 ? excess - 2 : 0);
    if (at != std::string::npos) {
      kept_bytes += chunk->size() - (at + 2);
      kept.push_back(chunk->substr(at + 2));
    }
    break;
  }
  if (kept_bytes == 0) return {};

  std::vector<std::string> part;
  part.reserve(kept.size() + 2);
  part.emplace_back(snapshot_history_prefix);
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if (!it->empty()) part.push_back(std::move(*it));
  // The rows end a line; then the screen's height of empty lines scrolls
  // them into the history. (A last piece of one byte ends the line with
  // the piece before it; the prefix is never empty.)
  const std::string& last = part.back();
  const bool ended = last.size() >= 2 ? last.ends_with("\r\n") : last == "\n" && part[part.size() - 2].ends_with('\r');
  std::string breaks = ended ? std::string() : std::string("\r\n");
  for (uint64_t i = 1; i < lines; ++i) breaks += "\r\n";
  if (!breaks.empty()) part.push_back(std::move(breaks));
  return part;
}

}  // namespace vorn::daemon
