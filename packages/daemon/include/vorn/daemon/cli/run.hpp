// `vornd run`: the daemon in the foreground or detached (fork over a status
// pipe, setsid, a second fork) and the run loop with re-execution on the same
// lock.
#pragma once

#include <chrono>
#include <string>

#include "vorn/base/result.hpp"
#include "vorn/daemon/daemon/start.hpp"

namespace vorn::daemon {

// Points descriptors 0 to 2 at /dev/null.
void detach_stdio_to_null();

// Runs the poll loop, re-executing when it asks to; returns when the daemon
// has stopped for good (never after a successful exec).
void daemon_run_and_reexec(std::unique_ptr<DaemonState> state, const StartOptions& base_options);

// How long `run --detach` waits for a daemon that holds the lock but does not
// answer on its socket yet (it is still starting, or re-executing).
inline constexpr std::chrono::seconds detach_answer_wait{5};

// Whether a daemon answers on the socket path.
bool daemon_answers(const std::string& socket_path);

}  // namespace vorn::daemon
