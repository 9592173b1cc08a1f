// Stand-ins for the host side until it lands: no hosting, no connections.
// The relay inbox half of apply_hosting_settings is the core's and stays.
#include "vorn/yonder_runtime/host/hosting.hpp"
#include "vorn/yonder_runtime/host/pane_output.hpp"
#include "vorn/yonder_runtime/runtime/hooks.hpp"
#include "vorn/yonder_runtime/runtime/relay_link.hpp"

namespace vorn::yonder_runtime {

void apply_hosting_settings(RuntimeState& state) { runtime_sync_relay_inbox(state); }

void runtime_on_account_lost(RuntimeState&, bool, std::string_view) {}

void spawn_wipe_ack(RuntimeState&, std::optional<std::uint64_t>) {}

void prune_shares_and_guests(RuntimeState&, bool) {}

void restart_direct_listener(RuntimeState&) {}

void runtime_apply_host_settings(RuntimeState&) {}

std::vector<SharedPane> status_collect_peers(const RuntimeState&) { return {}; }

void handle_inbox_message(RuntimeState& state, yonder_transport::RelayEvent& event) {
  (void)host_handle_inbox_event(state, event);
}

void handle_port_map_result(RuntimeState&, msg::PortMapResult&) {}

void handle_output_drained(RuntimeState& state) { host_pump_all(state, state.now_mono); }

}  // namespace vorn::yonder_runtime
