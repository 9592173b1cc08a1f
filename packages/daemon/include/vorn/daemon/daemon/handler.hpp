// The client message handler: the greeting that must come first, the
// protocol check, D_WELCOME with the pane list, D_PING, and the dispatch of
// every later request to its handler.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/session_proto/message.hpp"

namespace vorn::daemon {

inline constexpr uint32_t daemon_proto_version = 1;

inline constexpr std::array<std::string_view, 9> welcome_caps = {"sessions",
                                                                 "input_seq",
                                                                 "resize_latest",
                                                                 "spill",
                                                                 "host_call:queue",
                                                                 "host_call:daemon.quic.bootstrap",
                                                                 "host_call:daemon.sessions",
                                                                 "host_call:daemon.who",
                                                                 "host_call:daemon.info"};

// One decoded message of the client at `index`, in arrival order. Called only
// while the client is neither closing nor dead.
void handle_client_message(DaemonState& state, size_t index, session_proto::Message message, MonotonicTime now);

}  // namespace vorn::daemon
