// Sealed notifications that a paired device posts to this host's inbox: the
// outer message is checked, the payload opened with the pair's secret and
// handed to the daemon as one event.
#pragma once

#include "vorn/base/json.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// A "notify" control message. Malformed, stale or mismatched messages are
// dropped; an unknown sender and a payload that does not open are logged.
void handle_inbox_notify(RuntimeState& state, const JsonValue& message);

}  // namespace vorn::yonder_runtime
