// remote.devices.*: the account devices that may reach this host, and
// remote.account.devices: the account's roster for the app.
#include "vorn/yonder_runtime/pairing/devices.hpp"

#include <algorithm>
#include <set>

#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/pairing/api_workers.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/status.hpp"

namespace vorn::yonder_runtime {

namespace {

// A pending unpair's deadline is set this far past now_mono.
constexpr auto kUnpairWait = std::chrono::milliseconds(2500);

JsonValue no_pair(std::string_view pair_id) {
  return error_reply("not_found", "No pair with id " + std::string(pair_id));
}

JsonValue device_row(const PairView& v, const std::set<std::string, std::less<>>& unreachable,
                     const std::optional<std::string>& role, const std::string* watching) {
  JsonValue row = JsonValue::object();
  row["pairId"] = v.pair_id;
  row["deviceId"] = v.peer_device_id;
  row["name"] = v.peer_name;
  row["platform"] = v.peer_platform;
  row["role"] = role ? JsonValue(*role) : JsonValue();
  // Role "host" gives hostKind "daemon" and "device" gives "gui". Any other or missing role gives
  // null.
  row["hostKind"] = role && *role == "host"     ? JsonValue("daemon")
                    : role && *role == "device" ? JsonValue("gui")
                                                : JsonValue();
  row["pairedAt"] = format_rfc3339_utc(v.created_at);
  row["lastSeenAt"] = v.last_seen_at ? JsonValue(format_rfc3339_utc(*v.last_seen_at)) : JsonValue();
  row["permission"] = v.allow_typing ? "type" : "view";
  row["notify"] = v.notify;
  row["kind"] = pair_kind_text(v.kind);
  // A device is unreachable only when its id is on the stored unreachable list. An empty list
  // makes every row reachable.
  row["reachable"] = !unreachable.contains(v.peer_device_id);
  if (watching) row["watchingPaneId"] = *watching;
  return row;
}

// The stores that say only yes or no: the reason is in the file's name.
std::string write_failed(const RuntimeState& state) { return vorn::format("writing {} failed", state.store.path()); }

// Any permission text other than exactly "type" grants view only.
void set_permission(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  auto pair_id = param_text(params, "pairId");
  auto permission = param_text(params, "permission");
  if (!pair_id || !permission)
    return queue_reply(state, id, error_reply("validation_failed", "pairId and permission are required"));
  const bool allow = *permission == "type";
  auto found = state_set_pair_permission(state.store, *pair_id, allow);
  // found is a result holding a bool. An error is a save failure and false means no such pair. The
  // live hook runs only after the stored permission changed.
  if (!found.ok()) return queue_reply(state, id, save_failed_reply(state, "the pair's permission", found.error_text()));
  if (!*found) return queue_reply(state, id, no_pair(*pair_id));
  if (state.pairing.hooks.set_live_permission) state.pairing.hooks.set_live_permission(state, *pair_id, allow);
  state.status_changed = true;
  queue_reply(state, id, JsonValue::object());
}

void set_notify(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  auto pair_id = param_text(params, "pairId");
  if (!pair_id) return queue_reply(state, id, error_reply("validation_failed", "pairId is required"));
  const JsonValue* v = params.get("notify");
  // An absent or null notify means true. A value flexible_bool cannot read means false.
  const bool notify = !v || v->is_null() ? true : flexible_bool(v).value_or(false);
  // The existence check comes first, so a missing pair gives not_found rather than a write
  // failure.
  if (!state_get_pair(state.store, *pair_id)) return queue_reply(state, id, no_pair(*pair_id));
  if (!state_set_pair_notify(state.store, *pair_id, notify))
    return queue_reply(state, id, save_failed_reply(state, "the pair's notifications", write_failed(state)));
  state.status_changed = true;
  queue_reply(state, id, JsonValue::object());
}

void unpair(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  auto pair_id = param_text(params, "pairId");
  if (!pair_id) return queue_reply(state, id, error_reply("validation_failed", "pairId is required"));
  auto row = state_get_pair(state.store, *pair_id);
  // Account pairs cannot be unpaired here. An unknown pair id passes this check and is caught when
  // the removal fails.
  if (row && row->kind == PairKind::Account)
    return queue_reply(
        state, id,
        error_reply("account_device", "This device is on your account. Remove it from the account instead."));
  state.settings_dirty = true;
  // Connections are closed before the row is removed, even when the removal then fails.
  if (state.pairing.hooks.close_pair_connections)
    state.pairing.hooks.close_pair_connections(state, *pair_id, "unpaired");
  if (!state_remove_pair(state.store, *pair_id)) {
    // A failed removal with no row found means not_found. With a row it was a failed write.
    if (!row) return queue_reply(state, id, no_pair(*pair_id));
    return queue_reply(state, id, save_failed_reply(state, "the pair list", write_failed(state)));
  }
  // The owed unpair is stored before the relay call and settled when RelayUnpaired arrives. The
  // request waits for that reply, bounded by kUnpairWait.
  state_queue_pending_unpair(state.store, *pair_id);
  state.status_changed = true;
  state.pairing.pending_unpairs.push_back(PendingUnpair{*pair_id, state.now_mono + kUnpairWait, id});
  spawn_api_call(state, [pid = *pair_id](RelayClient& c) { return api::RelayUnpaired{pid, c.relay_delete_pair(pid)}; });
}

void account_devices(RuntimeState& state, std::uint64_t id) {
  if (!state_get_account(state.store))
    return queue_reply(state, id, error_reply("not_signed_in", "Sign in to use your account's devices."));
  spawn_account_devices_worker(state, id);
}

// wipe_backups decides when it is a flexible true, else wipeBackups.
void sign_out(RuntimeState& state, std::uint64_t id, const JsonValue& params) {
  // Either key can ask for the wipe. A value flexible_bool cannot read counts as false.
  const bool wipe = flexible_bool(params.get("wipe_backups")).value_or(false) ||
                    flexible_bool(params.get("wipeBackups")).value_or(false);
  if (!state_get_account(state.store))
    return queue_reply(state, id, error_reply("not_signed_in", "Sign in to use your account's devices."));
  spawn_sign_out_worker(state, id, wipe);
}

}  // namespace

JsonValue list_devices(RuntimeState& state) {
  std::map<std::string, std::string> watching;
  // The watching map is keyed by pair id and stays empty when no hook is set.
  if (state.pairing.hooks.watching_panes) watching = state.pairing.hooks.watching_panes(state);
  std::set<std::string, std::less<>> unreachable;
  for (auto& d : state_get_string_list(state.store, kKeyAccountUnreachable)) unreachable.insert(std::move(d));
  JsonValue out = JsonValue::array();
  // Only account pairs are listed. Each row gets the peer's stored role and the pane it is
  // watching, if any.
  for (const PairView& v : state_list_account_pairs(state.store)) {
    auto w = watching.find(v.pair_id);
    out.push_back(device_row(v, unreachable, state_get_peer_role(state.store, v.peer_device_id),
                             w == watching.end() ? nullptr : &w->second));
  }
  return out;
}

// Returns false for any method not listed here, so the caller can route it elsewhere. A non-object
// signOut params is replaced by an empty object before it is read.
bool handle_device_request(RuntimeState& state, std::uint64_t id, std::string_view method, const JsonValue& params) {
  if (method == "remote.devices.list") {
    queue_reply(state, id, list_devices(state));
  } else if (method == "remote.devices.setPermission") {
    set_permission(state, id, params);
  } else if (method == "remote.devices.setNotify") {
    set_notify(state, id, params);
  } else if (method == "remote.devices.unpair") {
    unpair(state, id, params);
  } else if (method == "remote.account.devices") {
    account_devices(state, id);
  } else if (method == "remote.account.signOut") {
    sign_out(state, id, params.is_object() ? params : JsonValue::object());
  } else if (method == "remote.account.signIn") {
    spawn_sign_in_link_worker(state, id);
  } else {
    return false;
  }
  return true;
}

}  // namespace vorn::yonder_runtime
