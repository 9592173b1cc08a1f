// Where hosting's moments reach the tables other subjects own (host calls,
// snapshot waiters, pane opens, approvals, size arbitration, watched panes).
// Each owner adds its line here.
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/host/hosting.hpp"
#include "vorn/yonder_runtime/host/pane_fanout.hpp"
#include "vorn/yonder_runtime/approval/approvals.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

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

// The host's side of pairing's hooks.

void pairing_close_all_connections(RuntimeState& state, std::string_view reason) {
  runtime_close_all_connections(state, reason);
}

void pairing_close_device_connections(RuntimeState& state, std::string_view device_id, std::string_view reason) {
  std::vector<ConnId> ids;
  for (const auto& [id, c] : state.host.connections)
    if (c.peer_device_id == device_id) ids.push_back(id);
  for (const auto& id : ids) runtime_close_connection(state, id, reason, true);
}

void pairing_close_pair_connections(RuntimeState& state, std::string_view pair_id, std::string_view reason) {
  runtime_close_pair_connections(state, pair_id, reason);
}

void pairing_stop_remote_viewing(RuntimeState& state, std::optional<std::string_view> pane_id) {
  runtime_stop_remote_viewing(state, pane_id);
}

void pairing_stream_message(RuntimeState& state, const JsonValue& message) {
  yonder_transport::RelayEvent event{yonder_transport::RelayEvent::Control{message}};
  (void)host_handle_inbox_event(state, event);
}

}  // namespace vorn::yonder_runtime
