#include "vorn/yonder_runtime/host/panes.hpp"

#include "vorn/yonder_runtime/runtime/state.hpp"

namespace vorn::yonder_runtime {

std::vector<proto::PaneInfo> runtime_shared_panes(const RuntimeState& state) {
  if (state.options.takeover == Takeover::Off) return {};
  return state.published_panes;
}

std::vector<proto::PaneInfo> host_visible_panes(const RuntimeState& state, const ShareAccess* share) {
  if (!share) return runtime_shared_panes(state);
  std::vector<proto::PaneInfo> out;
  if (!share->pane_id || state.options.takeover == Takeover::Off) return out;
  for (const auto& p : state.published_panes)
    if (p.pane_id == *share->pane_id) out.push_back(p);
  return out;
}

}  // namespace vorn::yonder_runtime
