// Where hosting's moments reach the tables other subjects own (host calls,
// snapshot waiters, pane opens, approvals, size arbitration, watched panes).
// Each owner adds its line here.
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/host/pane_fanout.hpp"
#include "vorn/yonder_runtime/approval/approvals.hpp"
#include "vorn/yonder_runtime/runtime/hooks.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"

namespace vorn::yonder_runtime {

void host_connection_gone(RuntimeState& state, const ConnId& id, const HostConnection& record, MonotonicTime now) {
  // A later stream under the same id must not get another's pane answer.
  std::erase_if(state.tasks.pane_opens, [&](const auto& e) { return e.second.conn == id; });
  host_panes_connection_gone(state, id, record, now);
}

void host_device_returned(RuntimeState& state, std::string_view device_id) {
  approval_device_back(state.tasks.approvals, device_id);
}

// With the hosting flag clear the settings carry takeover off.
void host_hosting_stopped(RuntimeState& state) { runtime_apply_host_settings(state); }

}  // namespace vorn::yonder_runtime
