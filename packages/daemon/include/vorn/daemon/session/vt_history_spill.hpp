// The VT worker's history spill: while a session is spilled, history rows
// beyond the newest `keep` are rendered as escape-sequence text and moved to
// compressed chunks on disk; snapshots read them back. Worker thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/daemon/session/spill.hpp"
#include "vorn/daemon/session/vt.hpp"
#include "vorn/celerix_vt/term/term.hpp"

namespace vorn::daemon {

// Rows move in batches of at least this many beyond `keep`.
inline constexpr uint64_t history_spill_batch = 256;

struct HistorySpill {
  std::optional<SpillFile> spill;  // chunk stream offsets are 0, `lines` counts rows
  uint64_t keep = 0;               // rows kept in memory while spilling
  uint64_t max = 0;                // most rows the spill should hold
  bool spilling = false;
};

// SpillStart: opens the file unless one exists (a failure is silent and
// leaves none), takes the limits, and moves the excess rows at once.
void history_spill_start(HistorySpill& hs, celerix_vt::Term& term, uint64_t scrollback_lines, const std::string& dir,
                         uint64_t keep, uint64_t max);

// SpillStop: rows stop moving; the spill stays readable.
void history_spill_stop(HistorySpill& hs);

// Feeds shell output through `advance`. While spilling, the bytes go in
// slices short enough that the grid does not drop rows before they are
// spilled, and rows move between slices.
void history_spill_feed(HistorySpill& hs, celerix_vt::Term& term, uint64_t scrollback_lines, std::string_view bytes,
                        const std::function<void(std::string_view)>& advance);

// Moves the rows beyond `keep` into one chunk; unless forced only once the
// history has grown a batch past it. Any file error drops the spill.
void history_spill_rows(HistorySpill& hs, celerix_vt::Term& term, uint64_t scrollback_lines, bool forced);

// After an Output request: once not spilling and the in-memory history is
// full again, the spilled rows no longer join it and the spill goes.
void history_spill_after_output(HistorySpill& hs, const celerix_vt::Term& term, uint64_t scrollback_lines);

// The counters the worker publishes.
uint64_t history_spill_rows_held(const HistorySpill& hs);
uint64_t history_spill_live_bytes(const HistorySpill& hs);

// What goes in front of a snapshot of `snapshot_size` bytes: the spilled
// rows that fit the 6 MiB budget with it, then empty lines that scroll them
// into the history. Nothing when there are none or a chunk cannot be read.
std::vector<std::string> history_spill_part(const HistorySpill& hs, size_t snapshot_size, uint16_t screen_lines);

// The worker's handling of SpillStart and SpillStop; other kinds are ignored.
void history_spill_request(HistorySpill& hs, celerix_vt::Term& term, uint64_t scrollback_lines,
                           const VtRequest& request);

// Stores spilled_rows and history_spill_bytes for the session's description.
void history_spill_publish(const HistorySpill& hs, VtShared& shared);

// Drops the `n` oldest history rows of a grid (all when it has fewer).
void history_drop_oldest(celerix_vt::Grid& grid, uint64_t n);

}  // namespace vorn::daemon
