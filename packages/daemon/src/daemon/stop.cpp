// Stopping, restarting and idle exit. `stopping_since` is never cleared: once
// a stop began, the daemon always ends.
#include "vorn/daemon/daemon/stop.hpp"

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/unix_listener.hpp"
#include "vorn/daemon/daemon/sessions.hpp"

namespace vorn::daemon {

namespace {

void end_all_sessions(DaemonState& state, MonotonicTime now) {
  for (auto& s : state.sessions) session_request_end(s, now);
}

// Whole seconds between two monotonic times.
int64_t whole_secs(MonotonicTime later, MonotonicTime earlier) {
  return std::chrono::duration_cast<std::chrono::seconds>(later - earlier).count();
}

}  // namespace

void daemon_shutdown(DaemonState& state, int signo, MonotonicTime now) {
  state.restart_requested = false;
  if (state.stopping_since) return;
  daemon_log(state, vorn::format("shutdown on signal {}: ending {} session(s)", signo, state.sessions.size()));
  state.stopping_since = now;
  end_all_sessions(state, now);
}

void daemon_restart(DaemonState& state, MonotonicTime now) {
  if (state.stopping_since && !state.restart_requested) return;
  if (!state.restart_requested) {
    state.restart_requested = true;
    daemon_log(state, vorn::format("restart requested: ending {} session(s)", state.sessions.size()));
  }
  if (!state.stopping_since) {
    state.stopping_since = now;
    end_all_sessions(state, now);
  }
}

std::optional<bool> stop_check(const DaemonState& state, MonotonicTime now) {
  if (state.stopping_since) {
    if (!state.sessions.empty() && whole_secs(now, *state.stopping_since) < stop_grace.count()) return std::nullopt;
    return state.restart_requested;
  }
  if (state.lock_info.pending && !state.exe.probe_in_flight && state.sessions.empty()) return true;
  if (!state.runtime && state.idle_since && now - *state.idle_since >= state.config.exit_after.as_nanos()) return false;
  return std::nullopt;
}

void runtime_release(DaemonState& state) {
  if (!state.runtime) return;
  state.runtime->stop(state);
  state.runtime.reset();
}

bool final_sequence(DaemonState& state, bool reexec) {
  // First, so that the calls it still answers reach their clients in the
  // final flush, and a pane it opens on its way out is ended with the rest.
  runtime_release(state);
  auto now = state.now();
  for (auto& s : state.sessions) session_force_end(s, now);
  finish_ended_sessions(state);
  final_flush_clients(state);
  socket_remove_if_ours(state);
  if (!reexec) {
    daemon_log(state, "exit");
    return false;
  }
  std::string reason = state.lock_info.pending ? vorn::format("update to {}", *state.lock_info.pending) : "restart";
  daemon_log(state, vorn::format("re-exec {} ({})", state.exe.exe_path, reason));
  return true;
}

}  // namespace vorn::daemon
