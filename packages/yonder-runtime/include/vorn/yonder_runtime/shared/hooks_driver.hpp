// This device's own joined sessions as the runtime core runs them: the steps
// the loop and the tick call (part of shared/hooks.hpp).
#pragma once

#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

// Runs every driver's queued actions; true when any was taken.
bool settle_peer_drivers(RuntimeState& state);
// The runtime stops: every driver leaves its host.
void peer_drivers_leave_all(RuntimeState& state);
void handle_peer_leg_event(RuntimeState& state, msg::PeerLegEvent& m);
void handle_peer_leg_opened(RuntimeState& state, msg::PeerLegOpened& m);
void handle_peer_leg_failed(RuntimeState& state, msg::PeerLegFailed& m);
void handle_direct_attempt_result(RuntimeState& state, msg::DirectAttemptResult& m);
void handle_peer_connect(RuntimeState& state, msg::PeerConnect& m);
void handle_peer_command(RuntimeState& state, msg::PeerCommandMessage& m);
// The tick's ACKs of this device's joined sessions.
void peer_drivers_tick(RuntimeState& state);

}  // namespace vorn::yonder_runtime
