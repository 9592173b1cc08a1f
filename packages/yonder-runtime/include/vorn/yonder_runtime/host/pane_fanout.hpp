// Pane visibility fan-out: bringing every connection up to date when the
// daemon's panes change (PANE_LIST, DETACH of vanished panes, peeks and
// approvals of them), forgetting one pane of one connection, dropping a
// stream's backlog for a resync, and asking the daemon for snapshots.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn/base/clock.hpp"
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/host_state/pane_state.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

// Records a snapshot waiter and asks the daemon for the pane's screen. Gives
// the request id.
std::uint64_t runtime_request_snapshot(RuntimeState& state, const ConnId& conn, std::string_view pane_id,
                                       SnapshotPurpose purpose, std::uint16_t cols = 0, std::uint16_t rows = 0,
                                       std::uint32_t device_request_id = 0);

// Drops the stream's queued output and resyncs the pane from a snapshot.
// Nothing happens without a stream.
void host_drop_output_and_resync(RuntimeState& state, const ConnId& conn, std::string_view pane_id,
                                 std::string_view reason, MonotonicTime now);

// Drops the recorded `from` of the connection's ATTACH for the pane.
void forget_attach_request(RuntimeState& state, const ConnId& conn, std::string_view pane_id);

// Forgets one attached pane of one connection (stream, waiters, approvals),
// then reconciles watched panes and republishes viewer lists.
void host_detach_pane(RuntimeState& state, const ConnId& conn, std::string_view pane_id);

// A connection ended: its pending host calls, snapshot waiters and ATTACH
// requests go, approvals and size arbitration learn it, watched panes and
// viewer lists catch up.
void host_panes_connection_gone(RuntimeState& state, const ConnId& id, const HostConnection& record, MonotonicTime now);

// After the published list changed (or, forced, the takeover setting): when
// the shared panes' signature changed, PANE_LIST to every joined connection,
// DETACH "closed" for vanished panes, "gone" to their peeks, their approvals
// cancelled.
void runtime_sync_panes(RuntimeState& state, bool force);

}  // namespace vorn::yonder_runtime
