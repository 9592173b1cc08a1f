// Grouping the connected peers by the panes they have attached.
#include "vorn/yonder_runtime/host/peers.hpp"

#include <map>

namespace vorn::yonder_runtime {

std::vector<SharedPane> status_group_peers(std::span<const PeerAttachments> connections) {
  std::map<std::string, std::vector<JoinedDevice>, std::less<>> by_pane;
  for (const auto& c : connections)
    for (const auto& pane : c.panes) by_pane[pane].push_back(c.peer);
  std::vector<SharedPane> out;
  out.reserve(by_pane.size());
  for (auto& [pane, rows] : by_pane) out.push_back(SharedPane{pane, std::move(rows)});
  return out;
}

}  // namespace vorn::yonder_runtime
