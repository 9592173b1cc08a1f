// The account-record fetch and the reply dispatcher, as the core runs them.
#include "vorn/yonder_runtime/runtime/api_apply.hpp"
#include "vorn/yonder_runtime/runtime/api_workers.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"
#include "vorn/yonder_runtime/runtime/trust.hpp"

namespace vorn::yonder_runtime {

// Starts a fetch of the account record with relay_get_me unless one is already running; a forced
// request made during a fetch is remembered in fetch_again. Unforced requests are throttled. For
// example, with the last fetch at 100 s, a request at 129.9 s is dropped (29 whole seconds have
// passed) and one at 130 s goes ahead. A clock reading earlier than the last fetch is also
// dropped.
void spawn_api_worker(RuntimeState& state, bool force) {
  PairingState& p = state.pairing;
  if (state.account_fetch_in_flight) {
    if (force) p.fetch_again = true;
    return;
  }
  if (!force && p.last_fetch) {
    if (state.now_mono < *p.last_fetch) return;
    if (std::chrono::duration_cast<std::chrono::seconds>(state.now_mono - *p.last_fetch).count() <= 29) return;
  }
  p.last_fetch = state.now_mono;
  state.account_fetch_in_flight = true;
  spawn_api_call(
      state, [](RelayClient& c) { return api::AccountFetched{c.relay_get_me()}; },
      [&state] { state.account_fetch_in_flight = false; });
}

void handle_api_reply(RuntimeState& state, ApiReply reply) {
  state.settings_dirty = true;
  if (auto* fetched = std::get_if<api::AccountFetched>(&reply)) {
    state.account_fetch_in_flight = false;
    // A forced request arrived while this fetch ran, so this reply is discarded and a fresh forced
    // fetch is started instead.
    if (std::exchange(state.pairing.fetch_again, false)) return spawn_api_worker(state, true);
    apply_account_record(state, fetched->result);
    return;
  }
  handle_other_api_reply(state, reply);
}

}  // namespace vorn::yonder_runtime
