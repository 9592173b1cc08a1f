// The per-turn spill step of a session: the idle spill with the VT worker's
// SpillStart, and the periodic flush while spilled. Failures are absorbed:
// an idle spill that cannot be made is tried again next turn.
#include "vorn/daemon/session/spill_upkeep.hpp"

#include <utility>

#include "vorn/daemon/sys/memory.hpp"

namespace vorn::daemon {

SpillSettings spill_settings(const DaemonConfig& config) {
  return {config.spill_after.as_nanos(), config.spill_keep_lines, config.spill_max_lines};
}

bool spill_idle_due(const SessionIo& io, MonotonicTime now, std::chrono::nanoseconds after) {
  if (!io.unattached_since) return false;
  const auto elapsed = now > *io.unattached_since ? now - *io.unattached_since : MonotonicTime::duration::zero();
  return elapsed >= after;
}

VtRequest vt_spill_start_request(const std::string& dir, uint64_t keep_lines, uint64_t max_lines) {
  VtRequest r;
  r.kind = VtRequest::Kind::SpillStart;
  r.spill_dir = dir;
  r.keep_lines = keep_lines;
  r.max_lines = max_lines;
  return r;
}

VtRequest vt_spill_stop_request() {
  VtRequest r;
  r.kind = VtRequest::Kind::SpillStop;
  return r;
}

bool session_spill_upkeep(SessionIo& io, const std::string& dir, const SpillSettings& settings, MonotonicTime now) {
  if (io.spilled) {
    spill_flush_and_trim(io.spill, io.spill_line_budget);
    return false;
  }
  if (!spill_idle_due(io, now, settings.after)) return false;
  if (!spill_idle(io.ring, io.spill, dir, settings.max_lines)) return false;
  io.spilled = true;
  io.spill_line_budget = settings.max_lines;
  // The ring just shrank to its spilled size.
  memory_give_back();
  if (io.vt) vt_send(*io.vt, vt_spill_start_request(dir, settings.keep_lines, settings.max_lines));
  return true;
}

}  // namespace vorn::daemon
