// The runtime's once-a-second steps, in a fixed order.
#pragma once

#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

void runtime_tick(RuntimeState& state, const msg::Tick& tick);

}  // namespace vorn::yonder_runtime
