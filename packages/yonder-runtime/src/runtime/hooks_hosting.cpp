// Stand-ins for the host side until it lands: no hosting, no connections.
// The relay inbox half of apply_hosting_settings is the core's and stays.
#include "vorn/yonder_runtime/runtime/hooks.hpp"
#include "vorn/yonder_runtime/runtime/relay_link.hpp"

namespace vorn::yonder_runtime {

void apply_hosting_settings(RuntimeState& state) { runtime_sync_relay_inbox(state); }

void runtime_on_account_lost(RuntimeState&, bool, std::string_view) {}


void prune_shares_and_guests(RuntimeState&, bool) {}

void stop_hosting(RuntimeState&, std::string_view) {}

void host_set_relay_socket(RuntimeState&, std::optional<yonder_transport::RelaySocket>) {}

void restart_direct_listener(RuntimeState&) {}

void runtime_apply_host_settings(RuntimeState&) {}

std::vector<SharedPane> status_collect_peers(const RuntimeState&) { return {}; }

void handle_pane_output(RuntimeState&, msg::PaneOutput&) {}

void handle_snapshot_reply(RuntimeState&, msg::SnapshotReply&) {}

void handle_host_call_reply(RuntimeState&, msg::HostCallReply&) {}

void handle_inbox_message(RuntimeState&, yonder_transport::RelayEvent&) {}

void handle_port_map_result(RuntimeState&, msg::PortMapResult&) {}

// Not hosting: nobody takes the connection.
void handle_direct_opened(RuntimeState&, msg::DirectOpened& m) {
  m.socket.push(yonder_transport::RelayOutgoing::close());
}

void handle_direct_event(RuntimeState&, msg::DirectEvent&) {}

void handle_output_drained(RuntimeState&) {}

}  // namespace vorn::yonder_runtime
