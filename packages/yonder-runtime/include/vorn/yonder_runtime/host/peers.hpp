// The peer rows of remote.status: every connected device under each pane it
// has attached. The host's connection table hands its connections over in
// this plain form, so the grouping reads nothing else.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "vorn/yonder_runtime/state/status.hpp"

namespace vorn::yonder_runtime {

// One connection: its peer row and its attached panes, in attachment order.
struct PeerAttachments {
  JoinedDevice peer;
  std::vector<std::string> panes;
};

// Sorted by pane id (bytes); inside a pane the rows keep the connections'
// order. Panes nobody attached are left out; a device connected twice has
// two rows.
std::vector<SharedPane> status_group_peers(std::span<const PeerAttachments> connections);

}  // namespace vorn::yonder_runtime
