// The rows of `daemon.sessions` and `daemon.who`: one JSON object per live
// session and per greeted client, members in ascending key order.
#pragma once

#include "vorn/base/json.hpp"
#include "vorn/daemon/daemon/state.hpp"

namespace vorn::daemon {

JsonValue session_row(const SessionRecord& session, const DaemonState& state);
JsonValue client_row(const ClientRecord& client, const DaemonState& state);

// Every session without an exit status, and every greeted client.
JsonValue session_rows(const DaemonState& state);
JsonValue client_rows(const DaemonState& state);

}  // namespace vorn::daemon
