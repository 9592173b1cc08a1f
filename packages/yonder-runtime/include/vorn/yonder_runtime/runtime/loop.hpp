// yonder-core's loop: one message at a time, then settling what the handlers
// queued; start-up and stop.
#pragma once

#include "vorn/yonder_runtime/core/state.hpp"

namespace vorn::yonder_runtime {

void handle_message(RuntimeState& state, RuntimeMessage message);
// Carries out the queued effects until none is left, then tells the daemon
// once when the status changed.
void settle_pending(RuntimeState& state);
void stop_relay(RuntimeState& state);

// yonder-core's body: start-up steps, then messages until Stop or a closed
// channel. Requests queued behind a Stop are answered stopped_reply().
void runtime_main_loop(RuntimeState& state, Receiver<RuntimeMessage>& receiver);

}  // namespace vorn::yonder_runtime
