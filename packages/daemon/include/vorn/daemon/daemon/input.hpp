// Typing into a session (INPUT, INPUT_SEQ applied once), the size claims of
// its clients (the most recently active one wins), and agent hints.
#pragma once

#include <optional>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/session_proto/records.hpp"

namespace vorn::daemon {

void handle_client_input(DaemonState& state, size_t client_index, uint32_t pane, bool sequenced, uint64_t seq,
                         std::string bytes, MonotonicTime now);
void handle_resize(DaemonState& state, size_t client_index, const session_proto::Resize& request, MonotonicTime now);
void handle_agent_hint(DaemonState& state, const session_proto::AgentHint& hint, MonotonicTime now);

// Gives the session the winning claim's size; answers `requester` (a client
// index) when the size did not change.
void session_apply_size_claims(DaemonState& state, const std::string& session_id, std::optional<size_t> requester);
// Resizes the terminal and the screen to a new non-zero size and tells the
// attached clients; false when nothing changed.
bool session_set_size(DaemonState& state, SessionRecord& session, uint16_t cols, uint16_t rows);

}  // namespace vorn::daemon
