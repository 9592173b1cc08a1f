// Sessions as panes: the PaneInfo of one live session, and PANE_STATE for one
// whose title, directory or agent changed.
#pragma once

#include "vorn/daemon/daemon/state.hpp"
#include "vorn/session_proto/message.hpp"

namespace vorn::daemon {

// Copies the session's id, name, title, directory, size and agent.
session_proto::PaneInfo pane_info_from_session(const SessionRecord& session);

// The session's pane state as PANE_STATE carries it.
session_proto::PaneState pane_state_from_session(const SessionRecord& session);

// The agent record in its protocol form; nothing without one.
std::optional<session_proto::AgentInfo> pane_agent_info(const SessionRecord& session);

}  // namespace vorn::daemon
