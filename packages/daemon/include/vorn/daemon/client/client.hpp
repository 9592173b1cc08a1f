// The client side of the daemon's socket: where the socket is, connecting to
// it, telling "no daemon runs" apart from a failure, starting a daemon when
// none runs, and the greeted client the front-ends use for their requests.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/session_proto/codec.hpp"
#include "vorn/session_proto/message.hpp"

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

// Runs `{daemon} run --detach` (stdin and stdout on /dev/null, stderr
// captured) and waits for it: "starting vornd: {why}" when it fails.
Status spawn_daemon_detached();

// The wording of a failed `run --detach`: its stderr trimmed, every leading
// "vornd: " removed, "failed" when nothing is left.
std::string spawn_failure_text(std::string_view captured_stderr);

// A connected socket (not yet greeted): the running daemon's, or, when none
// runs, that of one started here, polled for every 20 ms for up to 5 s.
Result<UniqueFd> client_connect_or_start();

// A greeted connection to the daemon.
struct DaemonClient {
  UniqueFd socket;
  session_proto::DWelcome welcome;
  std::vector<session_proto::PaneInfo> panes;  // replaced by each PANE_LIST a session request reads
  uint32_t next_request_id = 1;
  session_proto::FrameDecoder decoder;  // what the socket brought beyond the last message read

  // Takes the next request id (ids wrap around).
  uint32_t take_request_id() { return next_request_id++; }
};

// Writes one frame; a failure reads "vornd: {error}".
Status client_send_message(int socket, const session_proto::Message& msg);

// The next message, none at the end of the stream, or "vornd: {error}".
// Frames of unassigned types are skipped. `decoder` keeps the bytes read
// past that message for the next call.
Result<std::optional<session_proto::Message>> client_read_message(int socket, session_proto::FrameDecoder& decoder);

// D_HELLO as `client_name`, then waits for D_WELCOME and the PANE_LIST after
// it. The socket is closed on failure.
Result<DaemonClient> client_handshake(UniqueFd socket, std::string_view client_name);

// SESSION_NEW answered by PANE_OPENED: the new pane's id, or the refusal.
Result<std::string> client_request_session(DaemonClient& client, session_proto::SessionNew request);

// A greeted client, none when no daemon runs, or an error text. Never starts
// a daemon.
Result<std::optional<DaemonClient>> client_connect_running();

// HOST_CALL with `method` and `params`, waiting for the matching HOST_REPLY.
Result<JsonValue> client_host_call(DaemonClient& client, std::string_view method, const JsonValue& params);

}  // namespace vorn::daemon
