// Inbox control messages: pairing and share confirmations, sign-in results,
// account and roster changes; streams, notifications and approval answers go
// to their own handlers.
#include "vorn/yonder_runtime/pairing/inbox_control.hpp"

#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/pairing/trust.hpp"

namespace vorn::yonder_runtime {

namespace {

// Returns a pointer to the string held under key in m, or null when the key is absent or its value
// is not a string. The pointer stays valid only while m does.
const std::string* text_member(const JsonValue& m, std::string_view key) {
  const JsonValue* v = m.get(key);
  return v ? v->as_string() : nullptr;
}

void forget_token(RuntimeState& state) {
  if (state.relay) state.relay->relay_forget_token();
}

// Hooks are optional. When the std::function is empty, the message is dropped without a log line.
void hand_to(RuntimeState& state, const std::function<void(RuntimeState&, const JsonValue&)>& hook,
             const JsonValue& m) {
  if (hook) hook(state, m);
}

// A missing "pair" member is parsed as a default JsonValue. Any read failure ends the handling
// silently. Kind "account" waits for the peer to show up in the roster, "guest" answers the
// waiting guest requests, and any other kind, or none, is ignored.
void pair_confirmed(RuntimeState& state, const JsonValue& m) {
  const JsonValue* pair = m.get("pair");
  auto read = read_pair_json(pair ? *pair : JsonValue());
  if (!read.ok()) return;
  const std::string kind = read->kind.value_or("");
  if (kind == "account")
    note_peer_entry_and_refresh(state, read->pair_id, read->peer);
  else if (kind == "guest")
    finish_pair_request(state, read->pair_id);
}

// Only a removal that names this device's id, as a string inside the "removed" array, signs the
// device out. Any other roster change just refreshes trust and restarts the API worker.
void roster_changed(RuntimeState& state, const JsonValue& m) {
  const JsonValue* removed = m.get("removed");
  const auto* list = removed ? removed->as_array() : nullptr;
  const bool listed = list && std::any_of(list->begin(), list->end(), [&](const JsonValue& v) {
                        return v.as_string() && *v.as_string() == state.device_id;
                      });
  if (!listed) {
    refresh_trust(state);
    spawn_api_worker(state, true);
    return;
  }
  const JsonValue* wipe_v = m.get("wipe");
  // Wipe is set only when "wipe" is the JSON boolean true. A string or a number counts as no wipe.
  const bool wipe = wipe_v && wipe_v->as_bool() == std::optional<bool>(true);
  queue_log(state, LogLevel::Warning,
            wipe ? "this device was removed from its account (wipe)" : "this device was removed from its account");
  // The account-scoped state is cleared and the relay token forgotten before the on_account_lost
  // hook runs, so the hook sees the device already signed out. The worker is respawned last.
  clear_account_scoped_state(state, "removed from the account");
  forget_token(state);
  if (state.pairing.hooks.on_account_lost) state.pairing.hooks.on_account_lost(state, wipe, "removed");
  spawn_api_worker(state, true);
}

}  // namespace

// A non-object message, or one with no string "t", gets an empty type. That type matches no branch
// below, so the message is only logged. "pong" returns before the debug line, so keepalives never
// reach the log.
void handle_inbox_control(RuntimeState& state, const JsonValue& m) {
  const std::string* t = m.is_object() ? text_member(m, "t") : nullptr;
  const std::string type = t ? *t : std::string();
  if (type == "pong") return;
  queue_log(state, LogLevel::Debug, "CONTROL ← " + m.dump());

  // What only a desktop host serves.
  if (type.starts_with("sync.") || type.starts_with("account.trust_")) return;
  // A claim is confirmed only for kind "share" and only with a string pair_id. A missing code is
  // passed on as an empty string.
  if (type == "pair.claimed") {
    const std::string* kind = text_member(m, "kind");
    if (!kind || *kind != "share") return;
    const std::string* pair_id = text_member(m, "pair_id");
    if (!pair_id) return;
    const std::string* code = text_member(m, "code");
    confirm_share_claim(state, code ? *code : std::string(), *pair_id);
  } else if (type == "notify") {
    hand_to(state, state.pairing.hooks.notify, m);
  } else if (type == "relay.blocked") {
    // A missing or non-string reason is logged as "?".
    const std::string* reason = text_member(m, "reason");
    queue_log(state, LogLevel::Warning, vorn::format("the relay refused this session: {}", reason ? *reason : "?"));
    state.status_changed = true;
  } else if (type == "pair.confirmed") {
    pair_confirmed(state, m);
  } else if (type == "account.linked") {
    forget_token(state);
    spawn_api_worker(state, true);
    state.status_changed = true;
  } else if (type == "device-code.resolved") {
    // Any status other than "approved", or no status at all, is ignored.
    const std::string* status = text_member(m, "status");
    if (!status || *status != "approved") return;
    forget_token(state);
    spawn_api_worker(state, true);
    refresh_trust(state);
  } else if (type == "client.attached") {
    hand_to(state, state.pairing.hooks.client_attached, m);
  } else if (type == "client.detached") {
    hand_to(state, state.pairing.hooks.client_detached, m);
  } else if (type == "remote.approval") {
    hand_to(state, state.pairing.hooks.remote_approval, m);
  } else if (type == "account.roster_changed") {
    roster_changed(state, m);
  }
}

}  // namespace vorn::yonder_runtime
