// The input queue as the poll loop drives it for one session: the delivery
// check after output, hints and requests, the deferred CR, and `queue.` host
// calls. Poll-loop thread only.
#pragma once

#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/daemon/daemon/session_slot.hpp"
#include "vorn/daemon/session/queue.hpp"

namespace vorn::daemon {

// The queue's view of the session at this moment.
QueueContext session_queue_context(SessionRecord& session);

// The delivery check; true when an item was typed.
bool session_queue_check(SessionRecord& session, MonotonicTime now);

// Upkeep steps 1 and 2: deferred input whose time has come, then the check.
void session_queue_upkeep(SessionRecord& session, MonotonicTime now);

// One `queue.` host call for the session.
Result<JsonValue> session_queue_call(SessionRecord& session, std::string_view method, const JsonValue& params,
                                     MonotonicTime now);

// Whether the session's queue needs the loop's short tick.
bool session_queue_needs_tick(const SessionRecord& session);

}  // namespace vorn::daemon
