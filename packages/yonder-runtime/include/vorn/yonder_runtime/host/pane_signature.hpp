// The signature of the panes shared with devices: one text over the fields
// devices see, so an unchanged pane list costs one pass and no messages.
#pragma once

#include <string>
#include <vector>

#include "vorn/session_proto/records.hpp"

namespace vorn::yonder_runtime {

// Twelve fields per pane joined by 0x1F, panes joined by 0x1E. Tab titles,
// icons and the agent's session id leave it unchanged.
std::string pane_list_signature(const std::vector<session_proto::PaneInfo>& panes);

}  // namespace vorn::yonder_runtime
