// PaneInfo and PANE_STATE from the session records.
#include "vorn/daemon/daemon/pane_info.hpp"

namespace vorn::daemon {

// Null when no agent is known for the pane, which session_row turns into a JSON null.
std::optional<session_proto::AgentInfo> pane_agent_info(const SessionRecord& session) {
  const auto& agent = session.io.pane.agent;
  if (!agent) return std::nullopt;
  return session_proto::AgentInfo{agent->name, agent->state, agent->session_id};
}

// The full pane entry for pane lists: tab index always 0, shareable always true, and the working
// directory left unset when it is empty.
session_proto::PaneInfo pane_info_from_session(const SessionRecord& session) {
  session_proto::PaneInfo p;
  p.pane_id = session.id;
  p.tab_index = 0;
  p.tab_title = session.name;
  p.title = session.io.pane.title;
  if (!session.io.pane.cwd.empty()) p.cwd = session.io.pane.cwd;
  p.cols = session.cols;
  p.rows = session.rows;
  p.agent = pane_agent_info(session);
  p.shareable = true;
  return p;
}

// The smaller record broadcast_pane_changes sends for a changed pane: id, title, working directory
// and agent only.
session_proto::PaneState pane_state_from_session(const SessionRecord& session) {
  session_proto::PaneState p;
  p.pane_id = session.id;
  p.title = session.io.pane.title;
  if (!session.io.pane.cwd.empty()) p.cwd = session.io.pane.cwd;
  p.agent = pane_agent_info(session);
  return p;
}

}  // namespace vorn::daemon
