// Account replies and rosters applied to the state, step by step, so the
// state file and the secret file change in the order the steps give: a pair
// secret before its row, a forgotten row before the new Account.
#include "vorn/yonder_runtime/state/account.hpp"

#include <algorithm>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

namespace {

// Grace period in seconds: a pair row newer than this is kept even when the relay does not list
// it.
constexpr std::int64_t kForgetAfterSecs = 900;

using IdSet = std::set<std::string, std::less<>>;

const std::string* text_member(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.get(key);
  return v ? v->as_string() : nullptr;
}

// Ids decide when both accounts have one; otherwise the emails are compared.
bool same_account(const Account& a, const Account& b) {
  if (a.id && b.id) return *a.id == *b.id;
  return a.email == b.email;
}

// Step one of an account reply: pair and guest rows the relay no longer lists,
// older than the grace period, neither being paired nor owed an unpairing.
void forget_revoked_pairs(AccountEnv& env, const JsonValue& reply) {
  const JsonValue* pairs = reply.get("pairs");
  // A reply with no pairs array forgets nothing. An empty array lists nothing, so every eligible
  // row is forgotten.
  if (!pairs || !pairs->is_array()) return;
  IdSet listed;
  for (const auto& p : *pairs->as_array())
    if (p.is_object())
      if (const std::string* id = text_member(p, "pair_id")) listed.insert(*id);
  auto in_progress = env.runtime.pairing_pair_ids();
  auto owed = state_get_string_list(env.store, kKeyPendingUnpair);
  auto contains = [](const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  };
  // For example, now 10000 gives a cutoff of 9100, so a row created at 9100 or later is kept.
  const std::int64_t cutoff = env.state.now - kForgetAfterSecs;

  std::vector<std::pair<std::string, std::string>> forgotten;
  for (const auto& v : state_list_pairs(env.store)) {
    // Account rows are never forgotten here; apply_roster removes them instead.
    if (v.kind == PairKind::Account || listed.contains(v.pair_id) || v.created_at >= cutoff ||
        contains(in_progress, v.pair_id) || contains(owed, v.pair_id))
      continue;
    forgotten.emplace_back(v.pair_id, v.peer_name);
  }
  // Each forgotten pair has its connections closed before its row is removed; removal failures are
  // ignored.
  for (const auto& [pair_id, name] : forgotten) {
    env.runtime.log(format("pair {} ({}) was revoked on the relay; forgetting it", pair_id, name), 2);
    env.runtime.close_pair_connections(pair_id, "revoked");
    (void)state_remove_pair(env.store, pair_id);
  }
  if (forgotten.empty()) return;

  // Forgotten pair ids are also taken out of every share, and the shares are written back only if
  // some list actually shrank.
  auto shares = state_get_shares(env.store);
  bool shortened = false;
  for (auto& share : shares) {
    auto removed = std::erase_if(share.pair_ids, [&](const std::string& id) {
      return std::any_of(forgotten.begin(), forgotten.end(), [&](const auto& f) { return f.first == id; });
    });
    shortened = shortened || removed > 0;
  }
  if (shortened) (void)state_put_shares(env.store, shares);
  env.state.status_changed = true;
  env.state.services_recheck = true;
}

// A controller is a trusted entry with the device role whose host kind is gui.
bool is_controller(const RosterDevice& d) {
  return roster_device_is_trusted(d) && d.role == "device" && d.host_kind == "gui";
}

// One candidate's account row and secret; false when it can't be recorded.
bool record_account_row(AccountEnv& env, const RosterDevice& device, bool& added) {
  // The keys must decode, and the device id must equal the base64url of the signing key, so an
  // entry cannot claim another device's id.
  auto keys = decode_peer_keys(device.device_id, device.sign_pk, device.kx_pk);
  if (!keys) return false;
  if (base64url_encode(chars_view(keys->sign_pk)) != device.device_id) return false;

  // Account rows are keyed as acct: plus the device id. When none exists yet, a plain pair row for
  // the same device supplies the settings to carry over.
  const std::string pid = "acct:" + device.device_id;
  std::optional<PairView> existing = state_get_pair(env.store, pid);
  added = !existing;
  if (!existing) {
    for (auto& v : state_list_pairs(env.store)) {
      if (v.kind == PairKind::Pair && v.peer_device_id == device.device_id) {
        existing = std::move(v);
        break;
      }
    }
  }

  PairView row = peer_pair_view(pid, device.device_id, device.name, device.platform, *keys);
  row.kind = PairKind::Account;
  if (existing) {
    carry_row_settings(row, *existing);
  } else {
    row.allow_typing = true;
    row.notify = true;
    row.created_at = env.store.now();
  }
  // The row counts as unchanged only if the existing row was already an account row equal to the
  // rebuilt one, so a converted pair row always counts as changed.
  bool row_unchanged = existing && existing->kind == PairKind::Account && *existing == row;

  bool keep_secret = existing && existing->peer_sign_pk == keys->sign_text && existing->peer_kx_pk == keys->kx_text &&
                     env.store.secrets().get(pair_secret_name(pid)).has_value();
  // Same keys and a stored secret: the secret is kept and the row is written only if it differs.
  if (keep_secret) return row_unchanged || state_upsert_pair(env.store, row).ok();

  auto secret = derive_pair_secret(env.identity.kx_secret, env.identity.sign_pk, keys->kx_pk, keys->sign_pk);
  if (!secret) return false;
  // Keys changed or secret missing: a fresh secret is derived. If the row is the same, only the
  // secret is stored; otherwise the row and secret are written together.
  if (row_unchanged) {
    std::string text = base64url_encode(chars_view(*secret));
    return env.store.secrets().put(pair_secret_name(pid), bytes_view(text));
  }
  return state_write_pair_with_secret(env.store, row, *secret);
}

}  // namespace

// A true bool, any float, a nonzero integer or a non-empty string counts as revoked; null, false,
// zero and the empty string do not.
bool revoked_is_set(const JsonValue& revoked) {
  if (auto b = revoked.as_bool()) return *b;
  if (revoked.is_f64()) return true;
  if (revoked.is_u64() || revoked.is_i64()) return revoked.as_i64() != std::optional<std::int64_t>(0);
  if (const std::string* s = revoked.as_string()) return !s->empty();
  return false;
}

bool roster_device_is_trusted(const RosterDevice& device) {
  return device.trust == "trusted" && !revoked_is_set(device.revoked) &&
         (device.role == "host" || device.role == "device");
}

bool account_reply_done(const JsonValue& reply) {
  const JsonValue* account = reply.get("account");
  return account && !account->is_null();
}

// Needs an account object with a string email. A missing trust defaults to trusted and a missing
// tier to the default tier. A role other than the one this side expects becomes unknown; for
// example, a device reading role host stores unknown.
std::optional<Account> account_from_reply(const JsonValue& reply, bool host) {
  const JsonValue* object = reply.get("account");
  if (!object || !object->is_object()) return std::nullopt;
  const std::string* email = text_member(*object, "email");
  if (!email) return std::nullopt;
  Account a;
  a.email = *email;
  const std::string* trust = text_member(*object, "trust");
  a.trust = trust ? *trust : "trusted";
  const std::string* tier = text_member(*object, "tier");
  a.tier = tier ? *tier : std::string(kDefaultTier);
  if (const std::string* id = text_member(*object, "id")) a.id = *id;
  const std::string* role = text_member(*object, "role");
  std::string_view expected = host ? "host" : "device";
  a.role = std::string(role ? *role : "device");
  if (a.role != expected) a.role = "unknown";
  return a;
}

bool state_put_account(AccountEnv& env, const std::optional<Account>& account) {
  auto old = state_get_account(env.store);
  auto trusted_device = [](const Account& a) { return a.trust == "trusted" && a.role == "device"; };
  // Returns true only when the stored account actually changes.
  if (!old && !account) return false;
  // The same account again: trust is announced once if not yet announced for an account, but no
  // change is reported.
  if (old && account && *old == *account) {
    if (env.state.trust_announced == TrustAnnounced::Account) return false;
    env.state.trust_announced = TrustAnnounced::Account;
    env.runtime.post_account_trust(true, trusted_device(*account));
    return false;
  }
  if (account)
    (void)state_put_kv(env.store, kKeyAccount, account_to_json(*account));
  else
    (void)state_put_kv(env.store, kKeyAccount, std::nullopt);
  if (env.state.shared_account) env.state.shared_account->set(account);
  env.runtime.start_port_mapping();
  // The announced mark is set only when an account is stored; clearing the account leaves the
  // earlier mark as it was.
  if (account) env.state.trust_announced = TrustAnnounced::Account;
  env.runtime.post_account_trust(account.has_value(), account && trusted_device(*account));
  return true;
}

void apply_account_reply(AccountEnv& env, const JsonValue& reply) {
  // Revoked pairs are forgotten first, so their rows are gone before the account is rewritten.
  forget_revoked_pairs(env, reply);
  std::optional<Account> account = account_from_reply(reply, env.state.host);
  // The old account is read before state_put_account overwrites it, so the kind of change can be
  // told below.
  std::optional<Account> old = state_get_account(env.store);
  bool changed = state_put_account(env, account);
  // No change: trust is refreshed only while account links are still waiting.
  if (!changed) {
    if (!env.state.pending_account_links.empty()) env.runtime.refresh_trust();
    return;
  }
  // On any change, the relay token is forgotten, status and services are flagged for recheck, and
  // the change is posted.
  env.runtime.relay_forget_token();
  env.state.status_changed = true;
  env.state.services_recheck = true;
  env.runtime.post_account_changed();
  if (!old && !account) return;
  // Signing in: the intro is shown if it was never shown, then trust is refreshed.
  if (!old) {
    if (!state_get_kv(env.store, kKeyIntroShown)) env.runtime.post_show_intro("signIn");
    env.runtime.refresh_trust();
    return;
  }
  if (!account) {
    env.runtime.clear_account_scoped_state("signed out");
    // A sign-out this device did not start is reported as signed out elsewhere.
    if (!env.state.local_sign_out) env.runtime.on_account_lost(false, "signed_out_elsewhere");
    return;
  }
  bool was_trusted = account_is_trusted(*old);
  bool is_trusted = account_is_trusted(*account);
  // Gaining trust refreshes it, and losing trust clears account state. A different account with
  // unchanged trust does both; any other case does nothing more.
  if (!was_trusted && is_trusted) {
    env.runtime.refresh_trust();
  } else if (was_trusted && !is_trusted) {
    env.runtime.clear_account_scoped_state("no longer trusted");
  } else if (!same_account(*old, *account)) {
    env.runtime.clear_account_scoped_state("switched accounts");
    env.runtime.refresh_trust();
  }
}

void apply_roster(AccountEnv& env, const std::vector<RosterDevice>& roster) {
  const std::string own_id = yonder::device_id_of(env.identity.sign_pk);

  PeerRoles roles;
  std::vector<std::string> controllers;
  std::vector<const RosterDevice*> candidates;
  // Only trusted entries count. A host takes only controllers as candidates; any other side takes
  // every trusted device except itself.
  for (const auto& d : roster) {
    if (!roster_device_is_trusted(d)) continue;
    roles.insert_or_assign(d.device_id, d.role);
    if (is_controller(d)) controllers.push_back(d.device_id);
    if (d.device_id != own_id && (!env.state.host || is_controller(d))) candidates.push_back(&d);
  }
  state_put_peer_roles(env.store, roles);
  state_put_controllers(env.store, controllers);

  // Join notices go out only when an earlier known list exists and parses, so the first roster
  // announces nobody.
  if (auto known_text = state_get_kv(env.store, kKeyRosterKnown)) {
    if (auto known = parse_string_list(*known_text)) {
      for (const RosterDevice* d : candidates) {
        if (std::find(known->begin(), known->end(), d->device_id) != known->end()) continue;
        env.runtime.log(format("roster: {} joined the account", d->name), 2);
        env.runtime.post_device_joined(d->device_id, d->name, d->platform);
      }
    }
  }
  std::vector<std::string> candidate_ids, unreachable;
  for (const RosterDevice* d : candidates) {
    candidate_ids.push_back(d->device_id);
    if (!d->reachable) unreachable.push_back(d->device_id);
  }
  (void)state_put_kv(env.store, kKeyRosterKnown, string_list_to_json(candidate_ids));
  (void)state_put_string_list(env.store, kKeyAccountUnreachable, unreachable);

  IdSet recorded;
  for (const RosterDevice* d : candidates) {
    bool added = false;
    if (!record_account_row(env, *d, added)) {
      env.runtime.log(format("roster: could not record {} ({})", yonder_transport::short_id(d->device_id), d->name), 1);
      continue;
    }
    const std::string pid = "acct:" + d->device_id;
    recorded.insert(pid);
    if (added) {
      auto row = state_get_pair(env.store, pid);
      env.runtime.log(format("roster: {} is reachable as {}", row ? row->peer_name : d->name, pid), 2);
    }
    // An unreachable device keeps its row but has its connections closed.
    if (!d->reachable) env.runtime.close_pair_connections(pid, "unreachable");
  }

  // Once a roster is applied, every plain pair row is removed, since account rows take the place
  // of pairing.
  for (const auto& v : state_list_pairs(env.store)) {
    if (v.kind != PairKind::Pair) continue;
    env.runtime.close_pair_connections(v.pair_id, "account devices replaced pairing");
    (void)state_remove_pair(env.store, v.pair_id);
  }
  // Account rows not recorded from this roster are removed, including rows whose recording just
  // failed.
  for (const auto& v : state_list_account_pairs(env.store)) {
    if (recorded.contains(v.pair_id)) continue;
    env.runtime.log(format("roster: {} left the account", v.peer_name), 2);
    env.runtime.close_pair_connections(v.pair_id, "removed");
    (void)state_remove_pair(env.store, v.pair_id);
  }

  auto account = state_get_account(env.store);
  // Waiting links complete only under a trusted account and only for devices that now have an
  // account row; the rest stay waiting.
  if (account && account_is_trusted(*account)) {
    auto& links = env.state.pending_account_links;
    for (auto it = links.begin(); it != links.end();) {
      const std::string pid = "acct:" + it->first;
      auto row = state_get_pair(env.store, pid);
      if (!row || row->kind != PairKind::Account) {
        ++it;
        continue;
      }
      JsonValue peer = JsonValue::object();
      peer["device_id"] = it->first;
      peer["name"] = it->second.name;
      peer["platform"] = it->second.platform;
      JsonValue result = JsonValue::object();
      result["kind"] = "account";
      result["pairId"] = pid;
      result["peer"] = std::move(peer);
      std::uint64_t request = it->second.request;
      // The link is marked completed and erased before the confirmation is posted; erase returns
      // the next element, so the loop stays valid.
      env.state.completed_links.insert(it->first);
      it = links.erase(it);
      env.runtime.post_pair_confirmed(request, std::move(result));
    }
    env.runtime.link_account_devices();
    env.state.status_changed = true;
    env.state.services_recheck = true;
  }

  env.state.status_changed = true;
  env.state.services_recheck = true;
  env.runtime.post_account_changed();
}

}  // namespace vorn::yonder_runtime
