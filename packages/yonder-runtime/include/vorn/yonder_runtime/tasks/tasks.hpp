// The runtime's side of host-call tasks and relayed work: the steps that run
// the tunnel table, the approvals relayed to controller devices, pane-list
// publishing and the pending sealed requests on yonder-core (their state is
// shared/task_state.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vorn/base/channel.hpp"
#include "vorn/yonder_runtime/messages/api_reply.hpp"
#include "vorn/yonder_runtime/shared/task_state.hpp"
#include "vorn/yonder_runtime/messages/conn_id.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

TunnelEntry* find_tunnel(RuntimeState& state, const ConnId& conn, std::uint32_t tunnel);

// Seals an approval message for one trusted device and posts it on a
// yonder-api worker; with a reply wanted, the request is answered from the
// relay's outcome.
void send_remote_approval(RuntimeState& state, const std::string& target, const JsonValue& message,
                          std::optional<std::uint64_t> reply_id, bool allow);

// Once per tick.
void publish_pane_list(RuntimeState& state);
// The tick's approval, pane-request, grace, pane-size and tunnel-window steps.
void tasks_tick(RuntimeState& state);

// false: no open request has that key.
bool host_answer_pane_open(RuntimeState& state, std::uint64_t key, const std::optional<std::string>& pane_id,
                           std::string_view error);
// The desktop app's size claim; whether it was taken.
bool runtime_host_size_claim(RuntimeState& state, std::string_view pane_id, bool extend);
void runtime_record_handover(RuntimeState& state, std::string_view pair_id, std::string_view pane_id);
// Sends the queued size decisions to the sessions that show the panes.
void apply_pane_size_claims(RuntimeState& state);

void runtime_resolve_pending_request(RuntimeState& state, std::string_view device_id, std::uint64_t request_id,
                                     std::string_view token, std::string_view outcome);
// The tick: pending sealed requests past their expiresAt (or without a
// valid one) resolve "timeout"; resolved keys past their keep time go.
void prune_sealed_requests(RuntimeState& state);
std::string format_colon_triple(std::string_view a, std::uint64_t n, std::string_view b);

// Lets each tunnel's reader go on by what its connection's writer has passed
// on; on every tick and whenever a writer's queue drains.
void release_tunnel_windows(RuntimeState& state);

}  // namespace vorn::yonder_runtime
