// The JSON control messages of the relay inbox: what each type means for this
// daemon host. Messages of the other host kind are logged and ignored.
#pragma once

#include "vorn/base/json.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// Never fails: malformed messages end in a log line or are ignored.
void handle_inbox_control(RuntimeState& state, const JsonValue& message);

}  // namespace vorn::yonder_runtime
