// Stand-ins for the host side until it lands. Hosting's start and stop, the
// connection table and the transports are in src/host/.
#include "vorn/yonder_runtime/runtime/hooks.hpp"
#include "vorn/yonder_runtime/runtime/relay_link.hpp"

namespace vorn::yonder_runtime {

void runtime_apply_host_settings(RuntimeState&) {}

std::vector<SharedPane> status_collect_peers(const RuntimeState&) { return {}; }

void handle_pane_output(RuntimeState&, msg::PaneOutput&) {}

void handle_snapshot_reply(RuntimeState&, msg::SnapshotReply&) {}

void handle_host_call_reply(RuntimeState&, msg::HostCallReply&) {}

void handle_output_drained(RuntimeState&) {}

}  // namespace vorn::yonder_runtime
