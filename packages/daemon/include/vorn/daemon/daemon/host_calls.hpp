// HOST_CALL: the daemon's own methods (info, sessions, who), the QUIC
// bootstrap, the input queue and the remote-access forwarding; every call
// but a forwarded one is answered with exactly one HOST_REPLY.
#pragma once

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/session_proto/records.hpp"

namespace vorn::daemon {

void handle_host_call(DaemonState& state, size_t client_index, const session_proto::HostCall& call, MonotonicTime now);

}  // namespace vorn::daemon
