// Where hosting's moments reach the tables other subjects own (host calls,
// snapshot waiters, pane opens, approvals, size arbitration, watched panes).
// Each owner adds its line here.
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/host/pane_fanout.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"

namespace vorn::yonder_runtime {

void host_connection_gone(RuntimeState& state, const ConnId& id, const HostConnection& record, MonotonicTime now) {
  // A later stream under the same id must not get another's pane answer.
  std::erase_if(state.tasks.pane_opens, [&](const auto& e) { return e.second.conn == id; });
  host_panes_connection_gone(state, id, record, now);
}

void host_device_returned(RuntimeState&, std::string_view) {}

void host_hosting_stopped(RuntimeState&) {}

}  // namespace vorn::yonder_runtime
