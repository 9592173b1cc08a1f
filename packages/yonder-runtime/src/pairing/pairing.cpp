// Completing pairings, resetting what belongs to the account, and the look-ups
// that decide whether a device may reach this host through the account.
#include "vorn/yonder_runtime/pairing/pairing.hpp"

#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/pairing/api_workers.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/pairing/trust.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {

namespace {

// The state layer's account and roster steps see this runtime through it.
class RuntimeAccountSide final : public AccountRuntime {
 public:
  // Holds a reference to the runtime state. with_account_env creates it on the stack and uses it
  // only for one step.
  explicit RuntimeAccountSide(RuntimeState& s) : s_(s) {}
  // The integer level is cast straight to LogLevel without a range check.
  void log(std::string text, int level) override { queue_log(s_, static_cast<LogLevel>(level), std::move(text)); }
  void post_account_changed() override { queue_event(s_, ev::AccountChanged{}); }
  // The daemon drops these kinds.
  void post_show_intro(std::string_view) override {}
  void post_device_joined(const std::string&, const std::string&, const std::string&) override {}
  void post_account_trust(bool, bool) override {}
  // Awaited peers are answered by link_account_devices, in the reply form of a claim.
  void post_pair_confirmed(std::uint64_t, JsonValue) override {}
  // Pair ids of every pending request, in queue order, duplicates kept.
  std::vector<std::string> pairing_pair_ids() override {
    std::vector<std::string> ids;
    for (const auto& r : s_.pairing.pending_requests) ids.push_back(r.pair_id);
    return ids;
  }
  void relay_forget_token() override {
    if (s_.relay) s_.relay->relay_forget_token();
  }
  void close_pair_connections(std::string_view pair_id, std::string_view reason) override {
    if (s_.pairing.hooks.close_pair_connections) s_.pairing.hooks.close_pair_connections(s_, pair_id, reason);
  }
  void clear_account_scoped_state(std::string_view reason) override {
    yonder_runtime::clear_account_scoped_state(s_, reason);
  }
  void on_account_lost(bool wipe, std::string_view reason) override {
    if (s_.pairing.hooks.on_account_lost) s_.pairing.hooks.on_account_lost(s_, wipe, reason);
  }
  void refresh_trust() override { yonder_runtime::refresh_trust(s_); }
  void start_port_mapping() override {}
  void link_account_devices() override { yonder_runtime::link_account_devices(s_); }

 private:
  RuntimeState& s_;
};

// Refreshes the shared AccountState from the runtime (clock, managed flag, shared account,
// sign-out in flight) before each step. It runs the step, then copies the step's flags back. The
// flags are zeroed first, so only this step can raise them. They are only ever OR-ed into the
// runtime, never cleared there.
template <class Step>
void with_account_env(RuntimeState& state, Step step) {
  AccountState& a = state.pairing.account;
  a.now = static_cast<std::int64_t>(state.now_unix);
  a.host = state.options.managed;
  a.shared_account = state.account.get();
  a.local_sign_out = state.pairing.sign_out_in_flight;
  // Peers the relay confirmed that the roster has yet to show keep the roster coming.
  a.pending_account_links.clear();
  // Keyed by device id, so two awaited pairs for the same device collapse into one entry; the
  // later one in map order wins.
  for (const auto& [pair_id, peer] : state.pairing.awaiting_roster)
    a.pending_account_links.insert_or_assign(peer.device_id, PendingAccountLink{0, peer.name, peer.platform});
  a.status_changed = a.services_recheck = false;
  RuntimeAccountSide side(state);
  AccountEnv env{state.store, state.identity, a, side};
  step(env);
  if (a.status_changed) state.status_changed = true;
  if (a.services_recheck) state.settings_dirty = true;
}

JsonValue device_object(const DeviceJson& d) {
  JsonValue o = JsonValue::object();
  o["deviceId"] = d.device_id;
  o["name"] = d.name;
  o["platform"] = d.platform;
  return o;
}

}  // namespace

// Changes the permission of every live connection on that pair: Type when typing is allowed, View
// otherwise.
void pairing_set_live_permission(RuntimeState& state, std::string_view pair_id, bool allow_typing) {
  for (auto& [id, c] : state.host.connections)
    if (c.pair_id == pair_id)
      c.session.options.permission = allow_typing ? session_proto::Permission::Type : session_proto::Permission::View;
}

// Maps each pair id to the first pane its connection is attached to, skipping closing connections
// and connections with nothing attached. emplace keeps the first connection seen for a pair id.
std::map<std::string, std::string> pairing_watching_panes(RuntimeState& state) {
  std::map<std::string, std::string> out;
  for (const auto& [id, c] : state.host.connections)
    if (!c.closing && !c.attached.empty()) out.emplace(c.pair_id, c.attached.front());
  return out;
}

void pairing_on_account_lost(RuntimeState& state, bool wipe, std::string_view reason) {
  runtime_on_account_lost(state, wipe, reason);
}

void pairing_forget_pending_approvals(RuntimeState& state) { state.tasks.relayed.clear(); }

// Acts only when check_remote_approval returns an answer for this device, at the current time,
// against the relayed tasks.
void pairing_remote_approval(RuntimeState& state, const JsonValue& message) {
  auto answer = check_remote_approval(state.store, message, state.device_id, static_cast<std::int64_t>(state.now_unix),
                                      state.tasks.relayed);
  if (answer) runtime_decide_approval(state, answer->request_id, answer->allow);
}

// Counts UTF-8 characters by skipping continuation bytes, so a multi-byte character counts as one.
// It keeps at most four characters and appends an ellipsis. For example, "abcdef" gives "abcd…",
// "ab" gives "ab…", and "éabcd" (six bytes) gives "éabc…".
std::string code_hint(std::string_view code) {
  std::size_t n = 0, chars = 0;
  while (n < code.size() && chars < 4) {
    ++n;
    while (n < code.size() && (static_cast<unsigned char>(code[n]) & 0xC0) == 0x80) ++n;
    ++chars;
  }
  return std::string(code.substr(0, n)) + "…";
}

void answer_unstarted(RuntimeState& state, std::uint64_t request_id) {
  queue_reply(state, request_id, error_reply("worker_failed", "Could not start the relay call."));
}

// The fallback runs only when the call cannot be started, and answers the request with
// worker_failed. It captures state by reference.
bool spawn_request_call(RuntimeState& state, std::uint64_t request_id, std::function<ApiReply(RelayClient&)> call) {
  return spawn_api_call(state, std::move(call), [&state, request_id] { answer_unstarted(state, request_id); });
}

// accountLinked is true only when the pair is both confirmed and an account link. kind follows
// account_linked even when the pair is unconfirmed. For example, an expired account request gives
// confirmed false, accountLinked false, kind "account" and pending true.
JsonValue pair_confirm_reply_json(std::string_view pair_id, bool confirmed, const DeviceJson* device,
                                  bool account_linked) {
  JsonValue o = JsonValue::object();
  o["pairId"] = pair_id;
  o["confirmed"] = confirmed;
  o["accountLinked"] = confirmed && account_linked;
  o["kind"] = account_linked ? "account" : "guest";
  o["pending"] = !confirmed;
  o["host"] = device ? device_object(*device) : JsonValue();
  return o;
}

// Claims are confirmed only for a share code the store holds. The warning shows just the code's
// hint. The worker lambda captures copies of code and pair_id.
void confirm_share_claim(RuntimeState& state, const std::string& code, const std::string& pair_id) {
  if (!state_find_share(state.store, code)) {
    queue_log(state, LogLevel::Warning,
              vorn::format("ignoring a claim on share code {}, which this device does not hold", code_hint(code)));
    return;
  }
  spawn_api_call(state, [code, pair_id](RelayClient& c) {
    return api::PairConfirmed{code, c.relay_pair_confirm(code, pair_id), true};
  });
}

// A pair already linked through the account is ignored. Otherwise the peer is stored for the
// roster to confirm. roster_generation is bumped and both roster flags are cleared before the
// token is forgotten and the worker restarted.
void note_peer_entry_and_refresh(RuntimeState& state, const std::string& pair_id, const DeviceJson& peer) {
  PairingState& p = state.pairing;
  if (p.linked_account_pairs.contains(pair_id)) return;
  p.awaiting_roster.insert_or_assign(pair_id, peer);
  ++p.roster_generation;
  p.roster_in_flight = p.roster_again = false;
  if (state.relay) state.relay->relay_forget_token();
  spawn_api_worker(state, true);
}

// Marks the pair confirmed and answers only the guest requests with this pair id. Account requests
// with the same id stay queued.
void finish_pair_request(RuntimeState& state, const std::string& pair_id) {
  PairingState& p = state.pairing;
  p.confirmed_pairs.insert(pair_id);
  std::vector<PendingPairRequest> keep;
  for (auto& r : p.pending_requests) {
    if (!r.account && r.pair_id == pair_id)
      queue_reply(state, r.request_id, pair_confirm_reply_json(pair_id, true, &r.device, false));
    else
      keep.push_back(std::move(r));
  }
  p.pending_requests = std::move(keep);
  state.status_changed = true;
}

// Runs in two passes. First, every awaited peer whose "acct:<device id>" pair row now exists moves
// into linked_account_pairs. Then each account request whose pair id is linked, and whose own
// device's acct row exists, is answered with that acct pair id rather than its original pair id.
void link_account_devices(RuntimeState& state) {
  PairingState& p = state.pairing;
  // An awaited peer whose account row the roster has written is linked now.
  for (auto it = p.awaiting_roster.begin(); it != p.awaiting_roster.end();) {
    if (state_get_pair(state.store, "acct:" + it->second.device_id)) {
      p.linked_account_pairs.insert(it->first);
      it = p.awaiting_roster.erase(it);
    } else {
      ++it;
    }
  }
  // With nothing linked, no flags change and no request is touched.
  if (p.linked_account_pairs.empty()) return;
  std::vector<PendingPairRequest> keep;
  for (auto& r : p.pending_requests) {
    const std::string account_pid = "acct:" + r.device.device_id;
    if (r.account && p.linked_account_pairs.contains(r.pair_id) && state_get_pair(state.store, account_pid))
      queue_reply(state, r.request_id, pair_confirm_reply_json(account_pid, true, &r.device, true));
    else
      keep.push_back(std::move(r));
  }
  p.pending_requests = std::move(keep);
  state.status_changed = true;
  state.settings_dirty = true;
}

// The order matters. Connections close first. Controllers, peer roles and pending approvals are
// emptied. The awaited and linked sets are dropped. Account requests fail with account_changed
// while guest requests stay. Every account pair row is then removed, and its device's connections
// are closed before the row goes. The results of the store writes are ignored.
void clear_account_scoped_state(RuntimeState& state, std::string_view reason) {
  PairingState& p = state.pairing;
  if (p.hooks.close_all_connections) p.hooks.close_all_connections(state, reason);
  state_put_controllers(state.store, {});
  state_put_peer_roles(state.store, {});
  if (p.hooks.forget_pending_approvals) p.hooks.forget_pending_approvals(state);
  p.awaiting_roster.clear();
  p.linked_account_pairs.clear();
  std::vector<PendingPairRequest> keep;
  for (auto& r : p.pending_requests) {
    if (r.account)
      queue_reply(state, r.request_id,
                  error_reply("account_changed", "Account sign-in was interrupted. Try the code again."));
    else
      keep.push_back(std::move(r));
  }
  p.pending_requests = std::move(keep);
  // Bumping the generation and clearing roster_in_flight ties any roster step already under way to
  // the old account state.
  ++p.roster_generation;
  p.roster_in_flight = false;
  for (const auto& row : state_list_account_pairs(state.store)) {
    if (p.hooks.close_device_connections) p.hooks.close_device_connections(state, row.peer_device_id, reason);
    (void)state_remove_pair(state.store, row.pair_id);
  }
  (void)state_put_kv(state.store, kKeyRosterKnown, std::nullopt);
  (void)state_put_kv(state.store, kKeyAccountUnreachable, std::nullopt);
  state.status_changed = true;
  state.settings_dirty = true;
}

// Attach keys survive only when their view key belongs to a controller pair and the stored account
// exists and is trusted. Otherwise the result is nullopt.
std::optional<PairKeys> filter_attach_keys(std::optional<PairKeys> keys, const StateStore& store) {
  if (!keys || !state_pair_is_controller(store, keys->view)) return std::nullopt;
  auto account = state_get_account(store);
  if (!account || !account_is_trusted(*account)) return std::nullopt;
  return keys;
}

// Returns nullopt for an unknown code. Otherwise it adds the pair id once (a repeated add changes
// nothing) and returns the share's allow_typing. That value is returned even when saving the list
// fails.
std::optional<bool> share_add_pair(StateStore& store, std::string_view code, std::string_view pair_id) {
  auto shares = state_get_shares(store);
  auto it = std::find_if(shares.begin(), shares.end(), [&](const Share& s) { return s.code == code; });
  if (it == shares.end()) return std::nullopt;
  if (std::find(it->pair_ids.begin(), it->pair_ids.end(), pair_id) == it->pair_ids.end())
    it->pair_ids.emplace_back(pair_id);
  const bool allow = it->allow_typing;
  (void)state_put_shares(store, shares);
  return allow;
}

// Removes every share with this code, not just the first.
void shares_remove_code(std::vector<Share>& shares, std::string_view code) {
  std::erase_if(shares, [&](const Share& s) { return s.code == code; });
}

void runtime_apply_account_reply(RuntimeState& state, const JsonValue& reply) {
  with_account_env(state, [&](AccountEnv& env) { apply_account_reply(env, reply); });
}

void runtime_apply_roster(RuntimeState& state, const std::vector<RosterDevice>& roster) {
  with_account_env(state, [&](AccountEnv& env) { apply_roster(env, roster); });
}

}  // namespace vorn::yonder_runtime
