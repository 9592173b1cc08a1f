// SESSION_NEW and SESSION_KILL: checking and starting a session (its shell on
// a pseudo-terminal and its VT worker), and starting the end of one.
#pragma once

#include <optional>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/daemon/session/pty.hpp"
#include "vorn/session_proto/records.hpp"

namespace vorn::daemon {

// Refreshes the shell-integration copy under the data directory and returns
// its directory; none when the setting is off or the write failed (logged as
// "shell integration disabled: {}").
std::optional<std::string> integration_write_bash_copy(DaemonState& state);

// In a session shell's child after fork: a new session whose controlling
// terminal is descriptor 0. Async-signal-safe; returns 0 or the errno.
int pre_exec_session_leader();

// Starts the shell and the VT worker; a complete record or the spawn's text.
Result<SessionRecord> session_spawn(DaemonState& state, std::string id, const SpawnOptions& options);

void handle_session_new(DaemonState& state, size_t client_index, const session_proto::SessionNew& request,
                        MonotonicTime now);
void handle_session_kill(DaemonState& state, size_t client_index, const session_proto::SessionKill& request,
                         MonotonicTime now);

}  // namespace vorn::daemon
