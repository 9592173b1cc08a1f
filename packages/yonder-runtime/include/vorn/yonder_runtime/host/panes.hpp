// Which of the daemon's published panes a peer may see.
#pragma once

#include <string_view>
#include <vector>

#include "vorn/session_proto/records.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// The daemon's published pane of that id; null when it lists none.
const session_proto::PaneInfo* published_pane(const RuntimeState& state, std::string_view pane_id);
// The published list; empty while takeover is off.
std::vector<session_proto::PaneInfo> runtime_shared_panes(const RuntimeState& state);
// A paired device sees every shared pane; a share guest only the share's pane.
std::vector<session_proto::PaneInfo> host_visible_panes(const RuntimeState& state, const ShareAccess* share);

}  // namespace vorn::yonder_runtime
