// RuntimeState: everything the remote-access runtime owns, touched only by
// yonder-core; and what every subject there uses: queued effects, worker
// threads, the request readers and reply forms. runtime/loop.hpp runs it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder_runtime/host_state/host_table.hpp"
#include "vorn/yonder_runtime/host_state/pane_state.hpp"
#include "vorn/yonder_runtime/host_call/exec.hpp"
#include "vorn/yonder_runtime/relay/inbox.hpp"
#include "vorn/yonder_runtime/shared/pairing_state.hpp"
#include "vorn/yonder_runtime/peer/peer_drivers.hpp"
#include "vorn/yonder_runtime/messages/messages.hpp"
#include "vorn/yonder_runtime/shared/task_state.hpp"
#include "vorn/yonder_runtime/state/db.hpp"

namespace vorn::yonder_runtime {

// What handlers queue for settle_pending instead of acting themselves, in
// the order of their kinds.
namespace effect {
// A host call for the daemon.
struct DaemonCall {
  ev::DaemonHostCall call;
};
// One event for the daemon.
struct Event {
  RuntimeEvent event;
};
struct StatusChanged {};
struct SharePinStrikes {
  std::string code;
  std::uint32_t strikes = 0;
};
// One exec host call as the host handler read it.
using ExecRequest = yonder_runtime::ExecRequest;
struct Exec {
  ConnId conn;
  std::uint32_t request_id = 0;
  ExecRequest request;
  std::string device_id;  // for the audit line
};
struct OpenTunnel {
  ConnId conn;
  std::uint32_t tunnel = 0;
  std::uint16_t port = 0;
  std::string device_id;  // for the audit line
};
struct TunnelWrite {
  ConnId conn;
  std::uint32_t tunnel = 0;
  std::string bytes;
};
struct CloseTunnel {
  ConnId conn;
  std::uint32_t tunnel = 0;
};
}  // namespace effect
using PendingEffect = std::variant<effect::DaemonCall, effect::Event, effect::StatusChanged, effect::SharePinStrikes,
                                   effect::Exec, effect::OpenTunnel, effect::TunnelWrite, effect::CloseTunnel>;

struct RuntimeState {
  Sender<RuntimeMessage> sender;
  RuntimeOptions options;
  StateStore store;
  yonder::DeviceIdentity identity;
  std::string device_id;
  std::shared_ptr<SharedAccount> account;
  std::shared_ptr<RelayClient> relay;
  RuntimeEventSink sink;
  RuntimeDeps deps;

  std::vector<std::string> host_calls;
  std::vector<session_proto::PaneInfo> published_panes;
  std::vector<PendingEffect> effects;
  HostTable host;
  HostPaneState host_panes;
  TaskState tasks;

  MonotonicTime started;
  MonotonicTime now_mono;
  std::uint64_t now_unix = 0;
  std::uint32_t tick_count = 0;
  std::uint16_t direct_port = 0;  // the running direct listener's, 0 when none

  // The relay inbox: whether it is meant to run, its generation, and the
  // socket while it is connected.
  RelayThreadState relay_thread;
  std::optional<yonder_transport::RelaySocket> relay_socket;

  // The account-record fetch (remote.status, the relay's connect, the tick).
  std::optional<MonotonicTime> last_account_fetch;
  bool account_fetch_wanted_again = false;

  bool hosting = false;
  bool settings_dirty = false;
  bool status_changed = false;
  bool account_fetch_in_flight = false;
  bool pairs_poll_in_flight = false;
  PairingState pairing;

  // When set, every tick step that runs appends its name; for tests.
  std::vector<std::string>* tick_trace = nullptr;

  // This device's own joined sessions with paired hosts.
  PeerDriverTable peer_drivers;

  RuntimeState(StateStore s) : store(std::move(s)) {}
};

// Effects that become events in settle_pending.
void queue_log(RuntimeState& state, LogLevel level, std::string text);
void queue_reply(RuntimeState& state, std::uint64_t reply_id, JsonValue value);
void queue_event(RuntimeState& state, RuntimeEvent event);
void runtime_mark_status_changed(RuntimeState& state);
// At once through the sink, ahead of the queued effects.
void runtime_emit(RuntimeState& state, RuntimeEvent event);

// Starts a worker thread through the injected starter. When it can't start,
// `on_fail` runs on yonder-core so the caller can clear its in-flight mark and
// answer whoever waits; a warning is logged.
bool runtime_spawn_worker(RuntimeState& state, std::string name, std::function<void()> body,
                          const std::function<void()>& on_fail);

void handle_message(RuntimeState& state, RuntimeMessage message);
// Carries out the queued effects until none is left, then tells the daemon
// once when the status changed.
void settle_pending(RuntimeState& state);
void stop_relay(RuntimeState& state);

// The remote.* methods (the managed-host gate, the method table).
void handle_remote_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                           const JsonValue& params);

// Parameter readers shared by every method.
std::optional<std::string> param_text(const JsonValue& params, std::string_view name);
std::optional<bool> flexible_bool(const JsonValue* value);
std::optional<std::uint64_t> u64_param(const JsonValue& params, std::string_view name);
JsonValue error_reply(std::string_view code, std::string_view message);
// The answer to a request whose change could not be saved ("state_write_failed",
// "Could not save {what}: {why}"), logged as a warning too: a change that is
// not on disk is never answered as made.
JsonValue save_failed_reply(RuntimeState& state, std::string_view what, std::string_view why);

}  // namespace vorn::yonder_runtime
