// The poll loop: one thread that owns every session and client and does
// their work in turns, one poll() per turn, in a fixed order of steps.
#pragma once

#include <poll.h>

#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/state.hpp"

namespace vorn::daemon {

// Runs turns until a stop condition holds; true means re-execute.
bool poll_loop_run(DaemonState& state);

// The poll time-out in milliseconds for a turn that starts at `now` (never 0).
int poll_timeout_ms(const DaemonState& state, MonotonicTime now);

// The poll set: signal pipe, listener, wake pipe, then one entry per session
// and one per client, in list order.
void build_poll_set(const DaemonState& state, MonotonicTime now, std::vector<pollfd>& fds);

// Acts on the signal numbers read from the signal pipe, in order.
void dispatch_signals(DaemonState& state, std::string_view signals, MonotonicTime now);

// SIGHUP: re-reads vornd.toml and starts, stops or reconfigures the runtime.
void reload_config(DaemonState& state, MonotonicTime now);

}  // namespace vorn::daemon
