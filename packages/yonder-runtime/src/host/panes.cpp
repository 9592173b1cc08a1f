/*
 * Answers which published panes the host exposes, and gathers the connected peers for status.
 * Every lookup scans state.published_panes in order, and takeover Off empties both shared lists.
 * host_visible_panes narrows the list to the single pane a share grants, or to nothing when the
 * share names no pane. status_collect_peers turns each host connection into a JoinedDevice plus
 * its attach list, then hands them to status_group_peers.
 */
#include "vorn/yonder_runtime/host/panes.hpp"

#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/host/peers.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

// The pointer refers into state.published_panes, so it is good only until that vector changes.
const session_proto::PaneInfo* published_pane(const RuntimeState& state, std::string_view pane_id) {
  for (const auto& p : state.published_panes)
    if (p.pane_id == pane_id) return &p;
  return nullptr;
}

std::vector<session_proto::PaneInfo> runtime_shared_panes(const RuntimeState& state) {
  if (state.options.takeover == Takeover::Off) return {};
  return state.published_panes;
}

std::vector<session_proto::PaneInfo> host_visible_panes(const RuntimeState& state, const ShareAccess* share) {
  // Without a share the caller sees the runtime's whole shared list.
  if (!share) return runtime_shared_panes(state);
  std::vector<session_proto::PaneInfo> out;
  // A share that names no pane sees nothing, just as it does with takeover off.
  if (!share->pane_id || state.options.takeover == Takeover::Off) return out;
  for (const auto& p : state.published_panes)
    if (p.pane_id == *share->pane_id) out.push_back(p);
  return out;
}

std::vector<SharedPane> status_collect_peers(const RuntimeState& state) {
  std::vector<PeerAttachments> connections;
  connections.reserve(state.host.connections.size());
  for (const auto& [id, c] : state.host.connections)
    connections.push_back(PeerAttachments{
        JoinedDevice{c.pair_id, c.peer_device_id, c.peer_name, c.peer_platform,
                     static_cast<std::int64_t>(c.joined_unix), c.is_direct() ? Transport::Direct : Transport::Relay},
        c.attached});
  return status_group_peers(connections);
}

}  // namespace vorn::yonder_runtime
