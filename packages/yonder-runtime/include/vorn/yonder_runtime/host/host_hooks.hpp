// What the handling of device requests asks of attach approvals, pane-open
// requests and pane size arbitration, which keep their own tables. Each
// subject defines these in its own source; src/host/host_hooks.cpp holds
// the stand-ins until it does (no approvals: an attach that needs one is
// refused; no size arbitration: every pane keeps the host's size).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/session_proto/records.hpp"
#include "vorn/yonder/session/session.hpp"
#include "vorn/yonder_runtime/host/connection.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// ---- approvals ----

// A paired device's ATTACH under takeover ask for a pane the user has not
// approved: use a grant, join an open approval or ask. Calls
// host_attach_pane once allowed.
void host_attach_needs_approval(RuntimeState& state, const ConnId& conn, const std::string& pane_id, MonotonicTime now);
// Under takeover ask: the device has the pane approved, or its pair holds an
// unexpired grant for it (not consumed).
bool host_peek_approved(const RuntimeState& state, const HostConnection& conn, std::string_view pane_id,
                        MonotonicTime now);
// The connection no longer waits on approvals for the pane; approvals nobody
// waits for are resolved "cancelled".
void runtime_cancel_conn_approvals(RuntimeState& state, const ConnId& conn, std::string_view pane_id);
// Approvals for panes not in `live` are resolved "cancelled", detach reason "gone".
void runtime_cancel_approvals_of_gone_panes(RuntimeState& state, const std::set<std::string, std::less<>>& live);
// A closed connection's part in approvals, pane-open requests and the
// device's grace deadline.
void host_approvals_connection_gone(RuntimeState& state, const ConnId& conn, const HostConnection& record,
                                    MonotonicTime now);

// ---- pane-open requests ----

// An allowed PANE_OPEN: number it, remember it and ask the daemon.
void host_open_pane_request(RuntimeState& state, const ConnId& conn, std::uint32_t request_id, MonotonicTime now);

// ---- size arbitration ----

void host_record_viewport(RuntimeState& state, const ConnId& conn, const session_proto::Viewport& viewport);
void host_record_size_claim(RuntimeState& state, const ConnId& conn, const session_proto::SizeClaim& claim);
// The pane's size decision, which ATTACH_OK and RESYNC carry; none: host.
std::optional<yonder::PaneSizing> host_pane_size(const RuntimeState& state, std::string_view pane_id);
// The daemon's list now has the pane at a new size: when that is the size
// decided for it, the devices showing it are told (RESIZE).
void host_pane_size_listed(RuntimeState& state, std::string_view pane_id);
// The pane left the daemon's list.
void host_forget_pane_size(RuntimeState& state, std::string_view pane_id);
// The device stopped showing the pane through this connection.
void runtime_device_left_panes(RuntimeState& state, const ConnId& conn, std::string_view device_id,
                               std::string_view pane_id, MonotonicTime now);

}  // namespace vorn::yonder_runtime
