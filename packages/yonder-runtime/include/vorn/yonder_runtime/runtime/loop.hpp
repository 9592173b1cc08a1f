// yonder-core's loop: start-up, then one message at a time until Stop. The
// steps it takes per message are declared in shared/state.hpp.
#pragma once

#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

// yonder-core's body: start-up steps, then messages until Stop or a closed
// channel. Requests queued behind a Stop are answered stopped_reply().
void runtime_main_loop(RuntimeState& state, Receiver<RuntimeMessage>& receiver);

}  // namespace vorn::yonder_runtime
