// The client side of the daemon's socket: where the socket is, connecting to
// it, telling "no daemon runs" apart from a failure, and the greeted client
// the front-ends use for host calls.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn::daemon {

// $XDG_RUNTIME_DIR/vornd/vornd.sock when that variable is absolute, else
// vornd.sock in the data directory. The home directory is resolved first and
// its error returned even when XDG_RUNTIME_DIR would do. Creates nothing.
Result<std::string> daemon_socket_path();

// A connected close-on-exec stream socket; paths of 100 bytes or more are
// reached through their directory. The error is the connect's errno text.
struct ConnectError {
  int err = 0;  // errno of the failed call
  std::string text;
};
std::variant<UniqueFd, ConnectError> connect_unix_socket(const std::string& path);

// Outcome of looking for a running daemon without starting one.
struct NotRunning {};
using ProbeOutcome = std::variant<UniqueFd, NotRunning, Error>;

// Connects to the socket; when that fails, asks the lock file whether a
// daemon runs and, when one does, waits up to 5 s for it to accept.
ProbeOutcome client_probe_daemon();

// A greeted connection to the daemon.
struct DaemonClient {
  UniqueFd socket;
  uint32_t next_request_id = 1;
};

// A greeted client, none when no daemon runs, or an error text. Never starts
// a daemon.
Result<std::optional<DaemonClient>> client_connect_running();

// HOST_CALL with `method` and `params`, waiting for the matching HOST_REPLY.
Result<JsonValue> client_host_call(DaemonClient& client, std::string_view method, const JsonValue& params);

}  // namespace vorn::daemon
