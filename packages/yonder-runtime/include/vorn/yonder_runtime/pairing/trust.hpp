// Keeping the account knowledge fresh and noticing that this device left its
// account; the owed relay writes (unpairs, share revokes, the wipe
// acknowledgement) that survive restarts in the state store. The account
// fetch is the core's (relay_link.hpp); refresh_trust,
// flush_pending_relay_writes and spawn_wipe_ack are declared with the hooks.
#pragma once

#include "vorn/yonder_runtime/relay/client.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/relay_link.hpp"

namespace vorn::yonder_runtime {

// True when the error says this device is no longer on its account, and the
// account state was reset.
bool handle_removed_from_account(RuntimeState& state, const RelayError& error);

}  // namespace vorn::yonder_runtime
