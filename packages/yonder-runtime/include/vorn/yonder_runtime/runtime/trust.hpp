// Keeping the account knowledge fresh (the account record and the roster,
// fetched on workers), noticing that this device left its account, and
// sending the relay writes it still owes (unpairs, share revokes, the wipe
// acknowledgement), which survive restarts in the state store.
#pragma once

#include <cstdint>
#include <optional>

#include "vorn/yonder_runtime/relay/client.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// An unforced fetch runs at most once in 30 s, measured on tick instants.
void spawn_api_worker(RuntimeState& state, bool force);
void refresh_trust(RuntimeState& state);
// True when the error says this device is no longer on its account, and the
// account state was reset.
bool handle_removed_from_account(RuntimeState& state, const RelayError& error);

void flush_pending_relay_writes(RuntimeState& state);
// Without a request id nothing starts while one is in flight.
void spawn_wipe_ack(RuntimeState& state, std::optional<std::uint64_t> request_id);

}  // namespace vorn::yonder_runtime
