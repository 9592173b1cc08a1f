// The daemon's Unix-domain listening socket: binding it (over a stale file),
// accepting same-uid peers only, re-binding when the socket file vanished or
// was replaced, and removing the file at exit while it is still ours.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/daemon/daemon/state.hpp"

namespace vorn::daemon {

// Binds the socket path by its bare file name from inside its (private)
// directory, so long paths fit a Unix socket address; mode 600, non-blocking.
Result<UniqueFd> listener_bind(const std::string& socket_path);

std::optional<SocketIdentity> socket_file_identity(const std::string& path);

// The uid check of a new connection: the peer's uid (none when the
// credentials could not be read) against the daemon's own.
bool peer_uid_allowed(std::optional<uid_t> peer_uid, uid_t own_uid);

// The peer's uid from SO_PEERCRED, or none.
std::optional<uid_t> peer_uid_of(int socket_fd);

// How long accepting pauses once the descriptor table is full.
inline constexpr std::chrono::milliseconds accept_pause{250};

// Poll-loop step 11: accepts every waiting connection.
void accept_clients(DaemonState& state, MonotonicTime now);

// Poll-loop step 16: at most once a second, re-binds a socket file that is
// gone or no longer the one this daemon bound.
void socket_check(DaemonState& state, MonotonicTime now);

// The final sequence: removes the socket file when it is still ours.
void socket_remove_if_ours(const DaemonState& state);

}  // namespace vorn::daemon
