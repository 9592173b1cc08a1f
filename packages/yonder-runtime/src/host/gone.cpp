// What the other runtime tables forget when a connection ends: its pending
// host calls, snapshot waiters and ATTACH requests, its part in approvals
// and size arbitration; then watched panes and viewer lists catch up.
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/host/host_hooks.hpp"
#include "vorn/yonder_runtime/host/watched_panes.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"

namespace vorn::yonder_runtime {

void host_connection_gone(RuntimeState& state, const ConnId& id, const HostConnection& record, MonotonicTime now) {
  auto& hp = state.host_panes;
  std::erase_if(hp.host_calls, [&](const auto& e) { return e.second.conn == id; });
  std::erase_if(hp.snapshot_waiters, [&](const auto& e) { return e.second.conn == id; });
  hp.attach_requests.erase(id);
  host_approvals_connection_gone(state, id, record, now);
  for (const auto& pane : record.attached) {
    bool still_shown = false;
    for (const auto& [other_id, other] : state.host.connections)
      if (!other.closing && other.peer_device_id == record.peer_device_id && other.has_attached(pane))
        still_shown = true;
    if (!still_shown) runtime_device_left_panes(state, id, record.peer_device_id, pane, now);
  }
  runtime_reconcile_watched_panes(state);
  runtime_publish_pane_viewers(state);
}

}  // namespace vorn::yonder_runtime
