// The remote.* methods: the managed-host gate, exact method matching, the
// parameter readers and the reply forms. Every request gets one reply.
#include <span>

#include "vorn/base/format.hpp"
#include "vorn/quillon/unicode.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/relay_link.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/tasks/task_requests.hpp"
#include "vorn/yonder_transport/net/interfaces.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/status.hpp"

namespace vorn::yonder_runtime {

namespace {

// What a managed host lets through.
constexpr std::string_view kManagedMethods[] = {
    "remote.status",
    "remote.pair.start",
    "remote.pair.claim",
    "remote.share.list",
    "remote.pane.opened",
    "remote.shares.stop",
    "remote.devices.list",
    "remote.share.revoke",
    "remote.account.refresh",
    "remote.account.signOut",
    "remote.account.devices",
    "remote.devices.setNotify",
    "remote.pair.deviceCode.poll",
    "remote.share.setAllowTyping",
    "remote.pair.deviceCode.start",
    "remote.devices.setPermission",
};

// Methods with a handler that is not in this build yet.
constexpr std::string_view kLaterMethods[] = {
    "remote.pair.start",
    "remote.pair.claim",
    "remote.pair.deviceCode.start",
    "remote.pair.deviceCode.poll",
    "remote.pair.deviceCode.decide",
    "remote.pair.deviceCode.inspect",
    "remote.share.list",
    "remote.share.revoke",
    "remote.share.setAllowTyping",
    "remote.shares.stop",
    "remote.devices.list",
    "remote.devices.setPermission",
    "remote.devices.setNotify",
    "remote.devices.unpair",
    "remote.account.signOut",
    "remote.account.devices",
    "remote.account.signIn",
    "remote.account.removeDevice",
    "remote.account.wipeAck",
    "remote.account.recordWipe",
    "remote.setEnabled",
    "remote.setTakeover",
    "remote.setSessionTimeout",
    "remote.intro.dismiss",
    "remote.handover",
    "remote.sessions.disconnect",
    "remote.attach.answer",
    "remote.attach.remoteAnswer",
    "remote.pane.size",
    "remote.panes.setShared",
    "remote.pair.confirm",
    "remote.pair.cancel",
    "remote.security.status",
    "remote.security.decide",
    "remote.security.verify",
    "remote.security.resend",
    "remote.security.setVerify",
    "remote.security.recover",
    "remote.security.totp.setup",
    "remote.security.totp.enable",
    "remote.security.totp.disable",
    "remote.security.recovery.regenerate",
};

// Exact, case-sensitive comparison of the whole name, scanned in order; a prefix or differently
// cased name such as "remote.Status" is not listed, and an empty list lists nothing.
bool listed(std::span<const std::string_view> names, std::string_view method) {
  for (auto n : names)
    if (n == method) return true;
  return false;
}

// Builds the status reply from a StatusInputs snapshot of the runtime state. When the relay thread
// runs it first starts an API worker, but the status below is built from the state as it stands
// and this function does not wait for that worker.
JsonValue remote_status(RuntimeState& state) {
  if (state.relay_thread.running) spawn_api_worker(state, false);
  StatusInputs in;
  in.account = state.account->get();
  in.options.enabled = state.options.enabled;
  in.options.takeover = std::string(takeover_word(state.options.takeover));
  in.options.session_timeout = state.options.session_timeout_minutes;
  in.options.device_name = state.options.device_name;
  in.options.host = state.options.managed;
  in.device_id = state.device_id;
  // Only the presence of the intro key counts here, not its stored choice.
  in.intro_shown = state_get_kv(state.store, kKeyIntroShown).has_value();
  // Reports whether a relay socket is held right now, which can differ from whether the relay
  // thread is running.
  in.relay_connected = state.relay_socket.has_value();
  in.relay_url = relay_base_url(state.options.relay_url);
  in.direct_port = state.direct_port;
  // Port 0 means no direct listener, so interface addresses are gathered only when a port is open;
  // otherwise direct_addrs keeps its default.
  if (state.direct_port != 0)
    in.direct_addrs = yonder_transport::list_network_interfaces(state.options.include_loopback);
  in.shared_panes = status_collect_peers(state);
  in.panes = state.published_panes;
  return status_build(in);
}


}  // namespace

// Dispatch runs in a fixed order: the managed-host gate, remote.status, then the session, account
// and pairing handlers, then the not-yet-available list, then "unsupported". Each step either
// queues a reply itself or is a handler returning true once it has taken the request, so each
// request ends on exactly one path.
void handle_remote_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                           const JsonValue& params) {
  // The gate comes before every handler, so on a managed host a method like "remote.setEnabled"
  // gets the managed_host error even though a handler for it exists.
  if (state.options.managed && !listed(kManagedMethods, method)) {
    queue_reply(state, reply_id,
                error_reply("managed_host", "Managed hosts cannot control devices or administer the account."));
    return;
  }
  if (method == "remote.status") return queue_reply(state, reply_id, remote_status(state));
  // The || short-circuits, so the account handler is only asked when the session handler returned
  // false.
  if (handle_session_request(state, reply_id, method, params) ||
      handle_account_request(state, reply_id, method, params))
    return;
  if (handle_pairing_request(state, reply_id, method, params)) return;
  // This list is consulted only after every handler declined, so a name present both here and in a
  // handler, such as "remote.setEnabled", is served by the handler.
  if (listed(kLaterMethods, method)) {
    queue_reply(state, reply_id,
                error_reply("not_available", vorn::format("{} is not available in this build yet.", method)));
    return;
  }
  // Anything matched by no handler and no list falls through to here.
  queue_reply(state, reply_id, error_reply("unsupported", vorn::format("Unknown command: {}", method)));
}

}  // namespace vorn::yonder_runtime
