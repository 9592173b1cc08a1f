// Stand-ins for host-call tasks (exec, tunnels) and relayed approvals until
// they land: the effects are dropped, the events reach the daemon.
#include "vorn/yonder_runtime/runtime/hooks.hpp"

namespace vorn::yonder_runtime {

bool relay_approval_event(RuntimeState&, RuntimeEvent&) { return false; }

void runtime_resolve_approval(RuntimeState&, std::uint64_t, std::string_view, std::string_view) {}

void settle_exec(RuntimeState&, effect::Exec&) {}

void settle_open_tunnel(RuntimeState&, effect::OpenTunnel&) {}

void settle_tunnel_write(RuntimeState&, effect::TunnelWrite&) {}

void settle_close_tunnel(RuntimeState&, effect::CloseTunnel&) {}

void handle_exec_finished(RuntimeState&, msg::ExecFinished&) {}

void handle_tunnel_open_result(RuntimeState&, msg::TunnelOpenResult&) {}

void handle_tunnel_bytes(RuntimeState&, msg::TunnelBytes&) {}

void handle_tunnel_ended(RuntimeState&, msg::TunnelEnded&) {}

}  // namespace vorn::yonder_runtime
