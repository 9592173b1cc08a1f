// The once-a-second housekeeping: every time-driven rule of the runtime, in
// one fixed order. Steps whose tables are not built yet find nothing to do.
#include <vector>

#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/host/pane_output.hpp"
#include "vorn/yonder_runtime/host/watched_panes.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/shared/relay_link.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/runtime/tick.hpp"
#include "vorn/yonder_runtime/tasks/tasks.hpp"

namespace vorn::yonder_runtime {

namespace {

// Periods count ticks, not seconds: the ticker sends one tick per second, so 30 is about half a
// minute and 600 about ten minutes. A tick delivered late shifts the schedule rather than being
// made up.
constexpr std::uint32_t kIdleCheckPeriod = 30;
constexpr std::uint32_t kPairsPollPeriod = 5;
constexpr std::uint32_t kShareSweepPeriod = 30;
constexpr std::uint32_t kTrustRefreshPeriod = 600;

// Step names are recorded only when a trace vector is attached. Some names are recorded with no
// call after them and do no work here.
void ran(RuntimeState& state, std::string_view step) {
  if (state.tick_trace) state.tick_trace->emplace_back(step);
}

// Connections quiet for longer than the limit end with "timeout", the peer
// told. A last activity later than now counts as no quiet time at all.
void end_idle_connections(RuntimeState& state) {
  const std::uint32_t minutes = state.options.session_timeout_minutes;
  const auto limit = std::chrono::minutes(minutes);
  std::vector<ConnId> idle;
  for (const auto& [id, c] : state.host.connections)
    if (!c.closing && c.last_activity < state.now_mono && state.now_mono - c.last_activity > limit) idle.push_back(id);
  for (const ConnId& id : idle) {
    // Each id is looked up again, and one no longer found is skipped.
    const HostConnection* c = host_connection(state, id);
    if (!c) continue;
    queue_log(
        state, LogLevel::Info,
        vorn::format("{}: ending {}'s session — idle past the {} minute limit", conn_text(id), c->peer_name, minutes));
    runtime_close_connection(state, id, "timeout", true);
  }
}

}  // namespace

void runtime_tick(RuntimeState& state, const msg::Tick& tick) {
  // The clocks come from the Tick message and are set first, so every later step in this tick sees
  // the same now.
  state.now_mono = tick.monotonic;
  state.now_unix = tick.unix_secs;
  ++state.tick_count;
  const std::uint32_t n = state.tick_count;
  ran(state, "clocks");

  ran(state, "keep_deadlines");
  host_tick_keep_deadlines(state);
  ran(state, "output_progress");
  host_output_progress(state, state.now_mono);
  ran(state, "attach_approvals");
  ran(state, "pane_requests");
  ran(state, "grace_deadlines");
  ran(state, "connection_deadlines");
  host_tick_connections(state, state.now_mono);
  ran(state, "pane_sizes");
  tasks_tick(state);
  // Runs on ticks 30, 60, 90 and so on, and never when the timeout is 0.
  if (n % kIdleCheckPeriod == 0 && state.options.session_timeout_minutes != 0) {
    ran(state, "idle_limit");
    end_idle_connections(state);
  }
  ran(state, "expired_sealed_requests");
  ran(state, "resolved_requests");
  prune_sealed_requests(state);
  ran(state, "tunnel_windows");
  ran(state, "joined_sessions");
  peer_drivers_tick(state);
  // Relay pairs are polled every fifth tick.
  if (n % kPairsPollPeriod == 0) {
    ran(state, "pairs_poll");
    poll_relay_pairs(state);
  }
  ran(state, "pair_work");
  expire_pair_work(state);
  ran(state, "pending_unpairs");
  expire_pending_unpairs(state);
  // The share sweep runs only while hosting, on every 30th tick.
  if (state.hosting && n % kShareSweepPeriod == 0) {
    ran(state, "share_sweep");
    prune_shares_and_guests(state, true);
  }
  // Runs every 600th tick, and only while the relay thread runs.
  if (state.relay_thread.running && n % kTrustRefreshPeriod == 0) {
    ran(state, "trust_refresh");
    refresh_trust(state);
    spawn_api_worker(state, true);
  }
  ran(state, "publish_pane_list");
  // The pane list is published last, after every other step of the tick.
  publish_pane_list(state);
}

}  // namespace vorn::yonder_runtime
