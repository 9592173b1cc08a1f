// Stand-ins for this device's own joined sessions until the driver lands:
// no drivers, so every leg report is orphaned and its socket shut.
#include "vorn/yonder_runtime/runtime/hooks.hpp"

namespace vorn::yonder_runtime {

bool settle_peer_drivers(RuntimeState&) { return false; }

void peer_drivers_leave_all(RuntimeState&) {}

void handle_peer_leg_event(RuntimeState&, msg::PeerLegEvent&) {}

void handle_peer_leg_opened(RuntimeState&, msg::PeerLegOpened& m) {
  m.socket.push(yonder_transport::RelayOutgoing::close());
}

void handle_peer_leg_failed(RuntimeState&, msg::PeerLegFailed&) {}

void handle_direct_attempt_result(RuntimeState&, msg::DirectAttemptResult& m) {
  if (auto* c = std::get_if<msg::DirectAttemptResult::Connected>(&m.outcome))
    c->socket.push(yonder_transport::RelayOutgoing::close());
}

}  // namespace vorn::yonder_runtime
