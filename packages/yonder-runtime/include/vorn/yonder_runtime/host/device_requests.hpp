// The host's handling of what a joined device asks for (the branches of
// host_handle_session_event): attach and detach, input with its sequence
// de-duplication, acknowledgements, resync requests, viewports and size
// claims, pane open and peek, uploads, host calls and tunnels. Answers go
// back on the device's session; work for the daemon and the workers leaves
// as queued effects.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/base/result.hpp"
#include "vorn/yonder_runtime/host/connection.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// The log form of typed input: the first 60 bytes with \n, \r and \e named,
// printable ASCII as is and the rest as \x{..}, then "…(+N B)" for the rest.
std::string input_preview(std::string_view bytes);

// HOST_REPLY for a HOST_CALL: ok with the result, or the error text.
// Dropped when the connection is gone or closing.
void host_send_host_reply(RuntimeState& state, const ConnId& conn, std::uint32_t request_id,
                          const Result<JsonValue>& result);

}  // namespace vorn::yonder_runtime
