// The account fetch, the roster refresh and the owed relay writes.
#include "vorn/yonder_runtime/pairing/trust.hpp"

#include "vorn/yonder_runtime/pairing/api_workers.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {

// Keeps account-scoped state in step with the stored account and the relay. refresh_trust clears
// local pairs once no account is stored. For a trusted account it starts at most one roster fetch
// at a time, tagged with the roster generation read at launch; a call while one is running only
// sets roster_again. handle_removed_from_account turns relay errors that mean the device was
// dropped into a local wipe, a forgotten token and an on_account_lost hook call.
// flush_pending_relay_writes replays stored wipe acks, unpairs and share revokes, with at most one
// flush worker per list.
void refresh_trust(RuntimeState& state) {
  auto account = state_get_account(state.store);
  if (!account) {
    if (!state_list_account_pairs(state.store).empty()) clear_account_scoped_state(state, "signed out");
    return;
  }
  if (!account_is_trusted(*account)) return;
  PairingState& p = state.pairing;
  if (p.roster_in_flight) {
    p.roster_again = true;
    return;
  }
  p.roster_in_flight = true;
  const std::uint64_t generation = p.roster_generation;
  spawn_api_call(
      state,
      [generation](RelayClient& c) {
        return api::RosterFetched{c.relay_call_generic("GET", "/account/devices", std::nullopt), generation};
      },
      [&state] { state.pairing.roster_in_flight = false; });
}

// Removal is a 403 or 404 whose code is not_trusted or not_linked, or any 403 with wipe set. For
// example, a 404 with wipe but another code returns false and the caller handles it as an ordinary
// error.
bool handle_removed_from_account(RuntimeState& state, const RelayError& error) {
  const bool listed_code = error.code == "not_trusted" || error.code == "not_linked";
  const bool removal = ((error.status == 403 || error.status == 404) && listed_code) ||
                       (error.status == 403 && error.wipe);
  if (!removal) return false;
  clear_account_scoped_state(state, "no longer on the account");
  if (state.relay) state.relay->relay_forget_token();
  if (state.pairing.hooks.on_account_lost) state.pairing.hooks.on_account_lost(state, error.wipe, error.code);
  spawn_api_worker(state, true);
  return true;
}

// Each pending list is reread from the store on every call. An in-flight flag stops a second
// worker for the same list until that worker's done callback clears it.
void flush_pending_relay_writes(RuntimeState& state) {
  PairingState& p = state.pairing;
  if (state_get_kv(state.store, kKeyWipeAckPending)) spawn_wipe_ack(state, std::nullopt);

  auto unpairs = state_get_string_list(state.store, kKeyPendingUnpair);
  if (!p.unpair_flush_in_flight && !unpairs.empty()) {
    p.unpair_flush_in_flight = true;
    spawn_flush_worker(state, true, std::move(unpairs), [&state] { state.pairing.unpair_flush_in_flight = false; });
  }
  auto revokes = state_get_string_list(state.store, kKeyPendingShareRevoke);
  if (!p.revoke_flush_in_flight && !revokes.empty()) {
    p.revoke_flush_in_flight = true;
    spawn_flush_worker(state, false, std::move(revokes), [&state] { state.pairing.revoke_flush_in_flight = false; });
  }
}

}  // namespace vorn::yonder_runtime
