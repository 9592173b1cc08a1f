// Watched panes: the daemon sends a pane's output only while the runtime
// watches it. A pane is watched from the first attach that needs a snapshot
// until nobody has used it for the keep period; its log lives as long, so a
// device that comes back resumes from it. And the per-pane lists of attached
// device names reported to the daemon.
#pragma once

#include <string_view>

namespace vorn::yonder_runtime {

struct RuntimeState;

// On: creates the log (random base) unless there is one, and tells the
// daemon once. Off (only when watched): drops the log, the keep deadline and
// the pane's applied input sequences, and tells the daemon.
void runtime_set_pane_watched(RuntimeState& state, std::string_view pane_id, bool watched);

// Starts keep deadlines for panes nobody uses, ends due ones and stops
// watching panes that are neither used nor kept. Uses state.now_mono.
void runtime_reconcile_watched_panes(RuntimeState& state);

// The tick's step: reconciles once when a keep deadline is due.
void host_tick_keep_deadlines(RuntimeState& state);

// Reports every pane whose sorted list of attached peer names changed since
// the last report (a pane whose last viewer left once, with an empty list).
void runtime_publish_pane_viewers(RuntimeState& state);

}  // namespace vorn::yonder_runtime
