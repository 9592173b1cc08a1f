// The daemon's two narrow doors to subsystems that run on threads of their
// own: the QUIC listener and the remote-access runtime. Start-up and the poll
// loop see only these interfaces; the real implementations plug in through
// the starters given to daemon_start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/base/wake.hpp"
#include "vorn/daemon/config/config.hpp"

namespace vorn::daemon {

struct DaemonState;
struct SessionRecord;

// A running QUIC endpoint; releasing it closes the endpoint with the reason
// "daemon shutdown" and stops its runtime.
class QuicListener {
 public:
  virtual ~QuicListener() = default;
  // The host call daemon.quic.bootstrap: a one-time offer (port, certificate,
  // token, resume secret), or the text of what failed.
  virtual Result<JsonValue> bootstrap_offer() = 0;
};

// quic_listener_start: given the socket path it bridges to. A failure is logged
// and the daemon runs without QUIC.
using QuicStarter = std::function<Result<std::unique_ptr<QuicListener>>(const std::string& socket_path)>;

// The daemon's side of the running remote-access runtime: the handle and the
// receiving end of its event channel. Releasing it stops the runtime (a stop
// message, then at most 5 seconds for the acknowledgement).
class RuntimeBridge {
 public:
  virtual ~RuntimeBridge() = default;
  // Poll-loop step 2: take every waiting event without blocking, then handle
  // them in arrival order.
  virtual void handle_events(DaemonState& state) = 0;
  // A reload with `yonder` still on: send Configure with the new options.
  virtual void configure(const DaemonConfig& config, const std::string& data_dir) = 0;
  // DaemonPaneList: one entry per session without an exit status.
  virtual void send_pane_list(const DaemonState& state) = 0;
  // Forwards a client's daemon.yonder.call; its Reply answers the client's
  // HOST_CALL. False when the runtime no longer takes requests.
  virtual bool forward(std::uint64_t client_id, std::uint32_t call_id, std::string method, JsonValue params) = 0;
  // Stops the runtime and answers every call still waiting for it.
  virtual void stop(DaemonState& state) = 0;
  // A read of the session's terminal just ran; what it added starts at
  // `from`. Only panes remote devices watch are sent (and copied).
  virtual void pane_output(const SessionRecord& session, std::uint64_t from) {
    (void)session;
    (void)from;
  }
  // True while the session's terminal is left unread: the runtime is behind
  // on its output but taking it.
  virtual bool holds_output(const SessionRecord& session) const {
    (void)session;
    return false;
  }
  // How many paired devices have the session attached.
  virtual std::uint64_t remote_viewers(std::string_view session_id) const {
    (void)session_id;
    return 0;
  }
};

// start_runtime: the settings, the data directory and a clone of the wake handle.
using RuntimeStarter =
    std::function<Result<std::unique_ptr<RuntimeBridge>>(const DaemonConfig&, const std::string& data_dir, SharedWake)>;

// The runtime is not part of this build: every start fails with a clear text.
Result<std::unique_ptr<RuntimeBridge>> start_runtime_unavailable(const DaemonConfig&, const std::string&, SharedWake);

}  // namespace vorn::daemon
