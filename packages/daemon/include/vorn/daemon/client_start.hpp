// Starting the daemon on demand: the front-ends that may bring a daemon up
// (new, attach, connect, quic-bootstrap, restart) come through here.
#pragma once

#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn::daemon {

// Runs `{daemon} run --detach` (stdin and stdout on /dev/null, stderr
// captured) and waits for it: "starting vornd: {why}" when it fails.
Status spawn_daemon_detached();

// A connected socket (not yet greeted): the running daemon's, or, when none
// runs, that of one started here, polled for every 20 ms for up to 5 s.
Result<UniqueFd> client_connect_or_start();

// The part of spawn_daemon_detached that words a failed run: stderr
// trimmed, every leading "vornd: " removed, "failed" when nothing is left.
std::string spawn_failure_text(std::string_view captured_stderr);

}  // namespace vorn::daemon
