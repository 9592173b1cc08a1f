// The poll loop's per-turn spill step for one session: start spilling once
// nobody has watched it for `spill-after`, and while spilled cut, trim and
// compact the spill. Poll-loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/config/config.hpp"
#include "vorn/daemon/session/session_io.hpp"

namespace vorn::daemon {

struct SpillSettings {
  std::chrono::nanoseconds after{std::chrono::seconds(600)};
  uint64_t keep_lines = 1000;
  uint64_t max_lines = 100000;
};

SpillSettings spill_settings(const DaemonConfig& config);

// Whether an unwatched session has been unwatched long enough; a clock that
// reads earlier than `unattached_since` counts as no time at all.
bool spill_idle_due(const SessionIo& io, MonotonicTime now, std::chrono::nanoseconds after);

// The VT worker's request to spill its history as well.
VtRequest vt_spill_start_request(const std::string& dir, uint64_t keep_lines, uint64_t max_lines);
VtRequest vt_spill_stop_request();

// One turn's spill step; `dir` is the daemon's spill directory. Returns true
// when the session became spilled in this turn.
bool session_spill_upkeep(SessionIo& io, const std::string& dir, const SpillSettings& settings, MonotonicTime now);

}  // namespace vorn::daemon
