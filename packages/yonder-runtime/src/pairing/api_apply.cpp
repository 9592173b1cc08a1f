// The outcomes of yonder-api workers, applied one at a time on yonder-core.
#include "vorn/yonder_runtime/pairing/api_apply.hpp"

#include <algorithm>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/yonder_runtime/pairing/api_workers.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/pairing/qr.hpp"
#include "vorn/yonder_runtime/pairing/roster.hpp"
#include "vorn/yonder_runtime/pairing/shares.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/pairing/trust.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/status.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

namespace {

// This is added to now_mono to set the deadline of a claim that is waiting for its account link.
constexpr auto kClaimWait = std::chrono::seconds(60);

void answer(RuntimeState& state, std::uint64_t id, JsonValue value) { queue_reply(state, id, std::move(value)); }
void answer_error(RuntimeState& state, std::uint64_t id, const RelayError& e) {
  queue_reply(state, id, relay_error_json(e));
}

// Returns true only when the reply is an object whose "status" is a string equal to word. A
// non-object reply, a missing field or a non-string field all give false.
bool status_is(const JsonValue& reply, std::string_view word) {
  const JsonValue* s = reply.is_object() ? reply.get("status") : nullptr;
  return s && s->as_string() && *s->as_string() == word;
}

// A minted link's expiry; the empty text when it never expires.
std::string expiry_text(std::int64_t unix_secs) {
  // For example, 0 gives "" and any other value gives its RFC 3339 UTC form.
  return unix_secs == 0 ? std::string() : format_rfc3339_utc(unix_secs);
}

// Produces the base64url text of the 32-byte key. claim_matches_link compares this same form
// against the relay's kx_pk.
std::string key_text(const Key32& k) { return base64url_encode(chars_view(k)); }

// Drops an owed write from its list unless it is to be retried; false when kept.
bool settle_owed_write(RuntimeState& state, std::string_view key, const std::string& item, WriteClass cls) {
  if (cls == WriteClass::Retry) return false;
  auto list = state_get_string_list(state.store, key);
  std::erase(list, item);
  (void)state_put_string_list(state.store, key, list);
  return true;
}

// A failed call is answered with the relay error. Otherwise the reply is always forwarded,
// sometimes enriched or with side effects first, depending on the action.
void on_device_code(RuntimeState& state, api::DeviceCodeReply& r) {
  if (!r.result.ok()) return answer_error(state, r.request_id, r.result.error());
  JsonValue reply = std::move(*r.result);
  if (r.action == "start") {
    const JsonValue* uri = reply.is_object() ? reply.get("verification_uri_complete") : nullptr;
    // The QR code is added only when the verification link is a string and qr_encode succeeds.
    // Otherwise the reply goes out without "qr".
    if (uri && uri->is_string())
      if (auto qr = qr_encode(*uri->as_string())) reply["qr"] = qr_json(*qr);
  } else if (r.action == "poll" && status_is(reply, "approved")) {
    // The relay token is dropped before the api worker is respawned with true, so later calls do
    // not reuse the token held before approval.
    if (state.relay) state.relay->relay_forget_token();
    spawn_api_worker(state, true);
    refresh_trust(state);
  } else if (r.action == "decide" && status_is(reply, "approved")) {
    // Approving someone else's code changes who may reach this host, so only trust is refreshed.
    // The api worker is not respawned.
    refresh_trust(state);
  }
  answer(state, r.request_id, std::move(reply));
}

// Without share options the minted code becomes the host's single pending pairing code. With them
// it becomes a stored share record that the app can list and revoke.
void on_link_minted(RuntimeState& state, api::LinkMinted& r) {
  if (!r.result.ok()) return answer_error(state, r.request_id, r.result.error());
  const PairNew& minted = *r.result;
  const std::string link = host_pair_link(state, minted.code);

  if (!r.share) {
    PairingState& p = state.pairing;
    // Only one pending code is kept. An earlier, different code is revoked at the relay. Minting
    // the same code again revokes nothing.
    std::optional<std::string> previous = p.pending_code ? std::optional(p.pending_code->code) : std::nullopt;
    p.pending_code = PendingCode{minted.code, r.host_purpose, std::nullopt};
    if (previous && *previous != minted.code) spawn_revoke_code_worker(state, *previous);
    queue_log(state, LogLevel::Info, vorn::format("minted pairing code {}", minted.code));
    JsonValue out = JsonValue::object();
    out["code"] = minted.code;
    out["qr"] = link;
    // A missing relay expiry reads as 0, which expiry_text turns into empty text.
    out["expiresAt"] = expiry_text(minted.expires_at.value_or(0));
    return answer(state, r.request_id, std::move(out));
  }

  const api::ShareOptions& share = *r.share;
  // The PIN is stored before the share record. If storing it fails, the code is revoked, so no
  // link stays live without its PIN.
  if (share.pin && !secrets_put_share_pin(state.store.secrets(), minted.code, *share.pin)) {
    spawn_revoke_code_worker(state, minted.code);
    return answer(state, r.request_id, error_reply("secret_store", "Could not store the link's PIN."));
  }
  const auto now = static_cast<std::int64_t>(state.now_unix);
  // The relay's expiry wins, then the requested TTL, else 0 for never. For example, with now 1000,
  // ttl_seconds 600 and no relay expiry, expires becomes 1600.
  std::int64_t expires = 0;
  if (minted.expires_at)
    expires = *minted.expires_at;
  else if (share.ttl_seconds)
    expires = now + *share.ttl_seconds;
  auto shares = state_get_shares(state.store);
  // Any record already holding this code is removed first, so a re-minted code never appears
  // twice.
  shares_remove_code(shares, minted.code);
  Share record;
  record.code = minted.code;
  record.pane_id = share.pane_id;
  record.web = share.web;
  record.created_at = now;
  record.expires_at = expires;
  record.pinned = share.pin.has_value();
  record.allow_typing = share.allow_typing;
  shares.push_back(record);
  // A share that is not on the list would be a link nobody can see or
  // revoke here: the code goes back to the relay and the request fails.
  if (auto saved = state_put_shares(state.store, shares); !saved) {
    // This unwinds in reverse order: the PIN is removed from the secret store, then the code is
    // revoked at the relay.
    if (share.pin) (void)secrets_remove_share_pin(state.store.secrets(), minted.code);
    spawn_revoke_code_worker(state, minted.code);
    return answer(state, r.request_id, share_save_failed(state, saved.error()));
  }
  queue_log(
      state, LogLevel::Info,
      vorn::format("minted share code {} for pane {} ({})", minted.code, share.pane_id, share.pin ? "PIN" : "no PIN"));
  JsonValue out = JsonValue::object();
  out["code"] = minted.code;
  out["qr"] = link;
  out["expiresAt"] = expiry_text(expires);
  // The web link is derived from the pair link, so both carry the same code and keys.
  out["webLink"] = yonder::share_url_from_pair_link(link);
  out["pin"] = share.pin ? JsonValue(*share.pin) : JsonValue();
  out["pinned"] = share.pin.has_value();
  out["allowTyping"] = share.allow_typing;
  answer(state, r.request_id, std::move(out));
  state.status_changed = true;
}

// A failure is only logged, because a confirmation has no request id to answer.
void on_pair_confirmed(RuntimeState& state, api::PairConfirmed& r) {
  if (!r.result.ok()) {
    queue_log(state, LogLevel::Error,
              vorn::format("confirming pair on code {}: {}", code_hint(r.code), relay_error_text(r.result.error())));
    return;
  }
  const PairConfirm& c = *r.result;
  if (r.share_claim) {
    // A share claim is recorded as a claimed pair. If that fails, nothing else happens and status
    // stays unchanged.
    auto row = state_record_claimed_pair(state.store, state.identity, c.pair_id, c.peer);
    if (!row) {
      queue_log(state, LogLevel::Error, vorn::format("could not record guest {}", c.pair_id));
      return;
    }
    // Only guest or web peers are attached to the share. When share_add_pair yields a value, that
    // value becomes the pair's typing permission.
    if (row->kind == PairKind::Guest || row->peer_platform == "web")
      if (auto allow = share_add_pair(state.store, r.code, c.pair_id))
        (void)state_try_set_pair_permission(state.store, c.pair_id, *allow);
    queue_log(state, LogLevel::Info, vorn::format("guest {} joined through share {}", row->peer_name, r.code));
    state.status_changed = true;
    return;
  }
  PairingState& p = state.pairing;
  // The pending code is cleared only when it is the code just confirmed, so a newer code minted in
  // between survives.
  if (p.pending_code && p.pending_code->code == r.code) p.pending_code.reset();
  // Comparing against an optional is true only when kind is present and equal to "account". A
  // missing kind is logged as an error.
  if (c.kind == std::optional<std::string>("account"))
    note_peer_entry_and_refresh(state, c.pair_id, c.peer);
  else
    queue_log(state, LogLevel::Error, "relay did not confirm account sign-in");
}

// The relay never gets to substitute keys: what it says of the host must be
// what the link vouches for.
bool claim_matches_link(const DeviceJson& host, const yonder::PairLink& link) {
  // Three checks must all pass. The device id must equal the link's host id. A signing key, if
  // given, must equal that same id. The kx key must be present and equal key_text of the link's
  // key. A relay naming any other key fails.
  if (host.device_id != link.host_device_id) return false;
  if (host.sign_pk && *host.sign_pk != link.host_device_id) return false;
  return host.kx_pk && *host.kx_pk == key_text(link.key);
}

void on_pair_claimed(RuntimeState& state, api::PairClaimed& r) {
  if (!r.result.ok()) return answer_error(state, r.request_id, r.result.error());
  const PairClaim& claim = *r.result;
  // Gaps in the relay's host record are filled from the link before the check. Missing fields
  // therefore pass, while contradicting fields fail.
  DeviceJson host = claim.host;
  if (host.device_id.empty()) host.device_id = r.link.host_device_id;
  if (!host.kx_pk) host.kx_pk = key_text(r.link.key);
  if (!host.sign_pk) host.sign_pk = host.device_id;
  if (host.name.empty()) host.name = r.link.name;
  if (host.platform.empty()) host.platform = "unknown";
  if (!claim_matches_link(host, r.link)) {
    queue_log(state, LogLevel::Warning,
              vorn::format("refused a claim: the relay named keys for {} that the pairing code does not vouch for",
                           yonder_transport::short_id(host.device_id)));
    return answer(state, r.request_id,
                  error_reply("key_mismatch", "The relay's answer does not match the host this code names."));
  }

  // An absent kind becomes "unknown". Only "account", or "guest" when the request is not
  // account-only, goes on. Anything else is refused.
  const std::string kind = claim.kind.value_or("unknown");
  bool account = false;
  if (kind == "account") {
    account = true;
  } else if (kind == "guest" && !r.account_only) {
    // A guest claim is recorded at once. If the confirmation already arrived, its mark is erased
    // and the request is answered now. Otherwise the request waits like an account claim.
    if (!state_record_claimed_pair(state.store, state.identity, claim.pair_id, host))
      return answer(state, r.request_id,
                    error_reply("pair_incomplete", "The share reply was missing the host's keys."));
    if (state.pairing.confirmed_pairs.erase(claim.pair_id) > 0)
      return answer(state, r.request_id, pair_confirm_reply_json(claim.pair_id, true, &host, false));
  } else {
    return answer(state, r.request_id, error_reply("account_required", "This code cannot sign in to a Vorn account."));
  }
  // The waiting request carries a deadline 60 seconds past now_mono. It is answered later, when
  // the pair shows up or the deadline passes.
  state.pairing.pending_requests.push_back(
      PendingPairRequest{r.request_id, claim.pair_id, host, account, state.now_mono + kClaimWait});
  link_account_devices(state);
}

void on_code_retired(RuntimeState& state, api::PairingCodeRetired& r) {
  // A 404 means the code is already gone at the relay, so it is not logged as a warning.
  if (r.result.ok())
    queue_log(state, LogLevel::Info, vorn::format("retired pairing code {}", r.code));
  else if (r.result.error().status != 404)
    queue_log(
        state, LogLevel::Warning,
        vorn::format("could not retire pairing code {}: {}", code_hint(r.code), relay_error_text(r.result.error())));
}

void on_pairs_listed(RuntimeState& state, api::PairsListed& r) {
  // The flag is cleared before the error check, so a failed poll does not block the next one.
  state.pairs_poll_in_flight = false;
  if (!r.result.ok()) return;
  for (const PairJson& pair : *r.result) {
    const std::string kind = pair.kind.value_or("");
    if (kind == "account") {
      const auto& pending = state.pairing.pending_requests;
      // An account pair only matters when a waiting claim is for that pair id. A guest pair
      // finishes any request for its id.
      if (std::any_of(pending.begin(), pending.end(), [&](const auto& q) { return q.pair_id == pair.pair_id; }))
        note_peer_entry_and_refresh(state, pair.pair_id, pair.peer);
    } else if (kind == "guest") {
      finish_pair_request(state, pair.pair_id);
    }
  }
}

void on_sign_in_link(RuntimeState& state, api::SignInLink& r) {
  if (!r.result.ok()) return answer_error(state, r.request_id, r.result.error());
  const JsonValue* url = r.result->is_object() ? r.result->get("url") : nullptr;
  if (!url || !url->is_string())
    return answer(state, r.request_id, error_reply("sign_in_failed", "The relay returned no sign-in link."));
  JsonValue out = JsonValue::object();
  out["url"] = *url;
  answer(state, r.request_id, std::move(out));
  // Once the link is handed out, a poller watches the account record for the sign-in to complete.
  spawn_link_poller(state);
}

void on_relay_unpaired(RuntimeState& state, api::RelayUnpaired& r) {
  const WriteClass cls = classify_relay_write(r.result);
  if (cls == WriteClass::Retry)
    queue_log(
        state, LogLevel::Warning,
        vorn::format("relay unpair {} failed ({}); queued for retry", r.pair_id, relay_error_text(r.result.error())));
  // The owed unpair stays stored only for Retry. For every other class it is dropped, and settled
  // is true.
  const bool settled = settle_owed_write(state, kKeyPendingUnpair, r.pair_id, cls);
  if (cls == WriteClass::Refused)
    queue_log(state, LogLevel::Warning,
              vorn::format("relay unpair {} refused ({}); giving up on the relay half", r.pair_id,
                           relay_error_text(r.result.error())));
  // Each waiting unpair for this pair id is answered and removed. relayPending tells the app that
  // the relay half is still owed. The other waiting unpairs are kept in order.
  std::vector<PendingUnpair> keep;
  for (auto& u : state.pairing.pending_unpairs) {
    if (u.pair_id != r.pair_id) {
      keep.push_back(std::move(u));
      continue;
    }
    JsonValue out = JsonValue::object();
    out["ok"] = true;
    out["relayPending"] = !settled;
    answer(state, u.request_id, std::move(out));
  }
  state.pairing.pending_unpairs = std::move(keep);
  // Status changes only when the owed list changed.
  if (settled) state.status_changed = true;
}

void on_share_revoked(RuntimeState& state, api::ShareRevoked& r) {
  const WriteClass cls = classify_relay_write(r.result);
  if (cls == WriteClass::Retry)
    queue_log(state, LogLevel::Warning,
              vorn::format("relay revoke of share {} failed ({}); queued for retry", code_hint(r.code),
                           relay_error_text(r.result.error())));
  (void)settle_owed_write(state, kKeyPendingShareRevoke, r.code, cls);
  if (cls == WriteClass::Refused)
    queue_log(state, LogLevel::Warning,
              vorn::format("relay revoke of share {} refused ({}); giving up", code_hint(r.code),
                           relay_error_text(r.result.error())));
}

void on_wipe_acked(RuntimeState& state, api::WipeAcked& r) {
  // The in-flight flag is cleared first, so a later ack can start whatever this outcome is.
  state.host.wipe_ack_in_flight = false;
  const WriteClass cls = classify_relay_write(r.result);
  if (r.result.ok()) {
    queue_log(state, LogLevel::Info, "wipe acknowledged to the relay");
  } else if (cls == WriteClass::Refused) {
    queue_log(state, LogLevel::Warning,
              vorn::format("wipe-ack refused ({}); giving up on the relay half", relay_error_text(r.result.error())));
  } else if (cls == WriteClass::Retry) {
    // On Retry the stored pending marker is kept, so the ack is sent again later. The app is still
    // told ok with relayPending.
    queue_log(state, LogLevel::Warning,
              vorn::format("wipe-ack failed ({}); queued for retry", relay_error_text(r.result.error())));
    if (r.request_id) {
      JsonValue out = JsonValue::object();
      out["ok"] = true;
      out["relayPending"] = true;
      answer(state, *r.request_id, std::move(out));
    }
    return;
  }
  (void)state_put_kv(state.store, kKeyWipeAckPending, std::nullopt);
  if (r.request_id) {
    JsonValue out = JsonValue::object();
    out["ok"] = true;
    answer(state, *r.request_id, std::move(out));
  }
}

void on_roster_fetched(RuntimeState& state, api::RosterFetched& r) {
  PairingState& p = state.pairing;
  // A reply from an older generation is ignored. roster_in_flight is left as it is, since a newer
  // fetch owns it.
  if (r.generation != p.roster_generation) {
    queue_log(state, LogLevel::Debug, "roster: ignoring a reply for rows already dropped");
    return;
  }
  p.roster_in_flight = false;
  if (r.result.ok()) {
    // A reply that is no roster changes nothing: read as empty it would drop
    // every account row and every plain pair.
    if (auto roster = parse_roster_reply(*r.result))
      runtime_apply_roster(state, *roster);
    else
      queue_log(state, LogLevel::Warning, vorn::format("roster: GET /account/devices failed: {}", roster.error_text()));
  } else {
    const RelayError& e = r.result.error();
    queue_log(state, LogLevel::Warning, vorn::format("roster: GET /account/devices failed: {}", relay_error_text(e)));
    // If the error is not a removal from the account but says account_changed, the account's rows
    // are cleared. The token is then dropped and the api worker respawned.
    if (!handle_removed_from_account(state, e) && e.code == "account_changed") {
      clear_account_scoped_state(state, "no longer on the account");
      if (state.relay) state.relay->relay_forget_token();
      spawn_api_worker(state, true);
    }
  }
  // std::exchange reads and clears roster_again together. A refresh asked for during the fetch
  // therefore runs exactly once, here.
  if (std::exchange(p.roster_again, false)) refresh_trust(state);
}

void on_signed_out(RuntimeState& state, api::SignedOut& r) {
  // The flag is cleared before the error check, so a failed sign-out can be tried again.
  state.pairing.sign_out_in_flight = false;
  if (!r.result.ok()) return answer_error(state, r.request_id, r.result.error());
  (void)state_put_kv(state.store, kKeyAccount, std::nullopt);
  state.account->set(std::nullopt);
  if (state.relay) state.relay->relay_forget_token();
  clear_account_scoped_state(state, "signed out");
  queue_event(state, ev::AccountChanged{});
  answer(state, r.request_id, JsonValue::object());
  state.status_changed = true;
}

void on_account_devices(RuntimeState& state, api::AccountDevices& r) {
  if (!r.result.ok()) {
    // The request is answered first. The error is then checked for whether this device was removed
    // from the account.
    answer_error(state, r.request_id, r.result.error());
    (void)handle_removed_from_account(state, r.result.error());
    return;
  }
  answer(state, r.request_id, account_devices_answer(*r.result, state.device_id));
}

void on_device_removed(RuntimeState& state, api::DeviceRemoved& r) {
  if (!r.result.ok()) {
    const RelayError& e = r.result.error();
    // The relay's cannot_remove_self becomes a "self" error that keeps the relay's message.
    if (e.code == "cannot_remove_self") return answer(state, r.request_id, error_reply("self", e.message));
    answer_error(state, r.request_id, e);
    (void)handle_removed_from_account(state, e);
    return;
  }
  const JsonValue* w = r.result->is_object() ? r.result->get("wiped_items") : nullptr;
  // A missing or non-u64 wiped_items reads as 0.
  const std::uint64_t wiped = w && w->is_u64() ? *w->as_u64() : 0;
  JsonValue out = JsonValue::object();
  out["removed"] = true;
  out["wipedItems"] = wiped;
  answer(state, r.request_id, std::move(out));
  queue_log(
      state, LogLevel::Info,
      vorn::format("removed {} from the account ({} item(s) wiped)", yonder_transport::short_id(r.device_id), wiped));
  // Every local pair with the removed device has its live connections closed, when the hook is
  // set, before its row is removed.
  for (const auto& row : state_list_pairs(state.store)) {
    if (row.peer_device_id != r.device_id) continue;
    if (state.pairing.hooks.close_device_connections)
      state.pairing.hooks.close_device_connections(state, r.device_id, "removed");
    (void)state_remove_pair(state.store, row.pair_id);
  }
  state.status_changed = true;
  state.settings_dirty = true;
  refresh_trust(state);
  queue_event(state, ev::AccountChanged{});
}

}  // namespace

// For example, status 404, code not_found and message "gone" give "HTTP 404 not_found: gone".
std::string relay_error_text(const RelayError& error) {
  return vorn::format("HTTP {} {}: {}", error.status, error.code, error.message);
}

void apply_account_record(RuntimeState& state, const RelayResult<JsonValue>& result) {
  if (!result.ok()) {
    // A relay that answers 2xx with no JSON is misbehaving, not offline.
    return queue_log(state, is_garbled_reply(result.error()) ? LogLevel::Warning : LogLevel::Debug,
                     vorn::format("GET /me failed: {}", relay_error_text(result.error())));
  }
  // Only an object can say that nobody is signed in; anything else would
  // pass for a sign-out and drop the account's rows.
  if (!result->is_object())
    return queue_log(
        state, LogLevel::Warning,
        vorn::format("GET /me failed: the reply is not an account record: {}", json_describe_value(*result)));
  runtime_apply_account_reply(state, *result);
}

std::string host_pair_link(const RuntimeState& state, std::string_view code) {
  std::string relay = relay_base_url(state.options.relay_url);
  constexpr std::string_view https = "https://";
  if (relay.starts_with(https)) relay.erase(0, https.size());
  return yonder::mint_pair_url(relay, code, state.identity.sign_pk, state.identity.kx_pk, state.options.device_name);
}

// Each reply type goes to its handler. ApprovalDelivery, PanesPut and SecurityDone are
// deliberately ignored here.
void handle_other_api_reply(RuntimeState& state, ApiReply& reply) {
  std::visit(Overload{
                 [&](api::DeviceCodeReply& r) { on_device_code(state, r); },
                 // The tasks' replies (approval deliveries, the pane list, security) are theirs.
                 [](api::ApprovalDelivery&) {},
                 [&](api::LinkMinted& r) { on_link_minted(state, r); },
                 [&](api::PairConfirmed& r) { on_pair_confirmed(state, r); },
                 [&](api::PairClaimed& r) { on_pair_claimed(state, r); },
                 [&](api::RelayUnpaired& r) { on_relay_unpaired(state, r); },
                 [&](api::PairingCodeRetired& r) { on_code_retired(state, r); },
                 [&](api::ShareRevoked& r) { on_share_revoked(state, r); },
                 [&](api::FlushDone& r) {
                   (r.unpairs ? state.pairing.unpair_flush_in_flight : state.pairing.revoke_flush_in_flight) = false;
                 },
                 [&](api::PairsListed& r) { on_pairs_listed(state, r); },
                 [&](api::AccountFetched& r) { apply_account_record(state, r.result); },
                 [](api::PanesPut&) {},
                 [&](api::SignInLink& r) { on_sign_in_link(state, r); },
                 [&](api::SignedOut& r) { on_signed_out(state, r); },
                 [&](api::AccountDevices& r) { on_account_devices(state, r); },
                 [&](api::DeviceRemoved& r) { on_device_removed(state, r); },
                 [&](api::WipeAcked& r) { on_wipe_acked(state, r); },
                 [&](api::RosterFetched& r) { on_roster_fetched(state, r); },
                 [](api::SecurityDone&) {},
             },
             reply);
}

}  // namespace vorn::yonder_runtime
