// How the poll loop ends: shutdown on SIGTERM/SIGINT, restart on SIGUSR2,
// idle exit, the update takeover, and the final sequence.
#pragma once

#include <chrono>
#include <optional>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/state.hpp"

namespace vorn::daemon {

// How long ending sessions get before they are killed.
inline constexpr std::chrono::seconds stop_grace{3};

void daemon_shutdown(DaemonState& state, int signo, MonotonicTime now);
void daemon_restart(DaemonState& state, MonotonicTime now);

// Step 3 of each turn: nothing to go on, or whether to re-execute.
std::optional<bool> stop_check(const DaemonState& state, MonotonicTime now);

// Stops the remote-access runtime when it runs and drops the bridge; the
// runtime's last events, its log lines among them, are handled first.
void runtime_release(DaemonState& state);

// Stops the runtime, ends the remaining sessions, tells and flushes clients,
// removes the socket file, logs; returns whether to re-execute.
bool final_sequence(DaemonState& state, bool reexec);

}  // namespace vorn::daemon
