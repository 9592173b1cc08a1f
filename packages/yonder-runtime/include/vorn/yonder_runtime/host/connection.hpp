// The host side of device connections: one HostConnection per relay stream
// or direct socket, keyed by ConnId; how a frame finds its connection (or
// opens one), how queued frames leave it, and how it ends. Only yonder-core
// touches any of it; the writers share nothing but their queue and counter.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/session_proto/message.hpp"
#include "vorn/yonder/crypto/crypto.hpp"
#include "vorn/yonder/session/session.hpp"
#include "vorn/yonder_runtime/host_state/host_table.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"
#include "vorn/yonder_transport/direct/admission.hpp"
#include "vorn/yonder_transport/direct/listener.hpp"
#include "vorn/yonder_transport/port_mapping/worker.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

HostConnection* host_connection(RuntimeState& state, const ConnId& id);

// -- Sending -----------------------------------------------------------------

// Moves the session's queued frames to the writer, oldest first, counting
// each into in-flight before it is queued. When the writer is gone the
// counter drops to 0 and the rest stay queued. The only way frames leave.
void conn_flush_outbox(HostConnection& conn);

// Seals one message on the connection's session and flushes. False when the
// connection is unknown or closing, or the session refused (the error is in
// `error` when given).
bool host_send(RuntimeState& state, const ConnId& id, const session_proto::Message& message,
               yonder::SessionError* error = nullptr);

// -- Frames in ---------------------------------------------------------------

// A frame from a direct socket: fed to its connection, or, for a pending
// socket, its HELLO checked against every pair in `pairs` and a session built
// for the one that signed it.
void host_handle_direct_frame(RuntimeState& state, std::uint64_t number, yonder::ByteView frame,
                              const std::vector<PairKeys>& pairs, MonotonicTime now);
// A frame from a direct socket as it arrives: a known connection's goes to
// its session; a pending socket's first frame waits for the trial budget.
void host_queue_direct_frame(RuntimeState& state, std::uint64_t number, std::string frame, MonotonicTime now);
// Tries queued first frames while the budget lasts.
void host_try_first_frames(RuntimeState& state, MonotonicTime now);
// A refusal line a stranger can cause, through the limiter.
void host_log_refusal(RuntimeState& state, std::string text, MonotonicTime now);
// The tick's part: the count of refusals not told, relay streams past their
// handshake deadline, first frames the budget now allows.
void host_tick_connections(RuntimeState& state, MonotonicTime now);

// One frame for an existing connection, with the drop/refuse policy, then settle.
void host_feed_frame(RuntimeState& state, const ConnId& id, yonder::ByteView frame, MonotonicTime now);

// The responder session for a peer, offering what the pair (or share) allows.
yonder::SessionResult<yonder::E2eSession> host_new_session(RuntimeState& state, bool relay_connection,
                                                           std::uint32_t frame_id, const PairKeys& keys);
HostConnection host_connection_new(yonder::E2eSession session, yonder_transport::RelaySocket writer,
                                   const PairKeys& keys, ConnTransport transport, MonotonicTime now);

// Drains every connection's frames to its writer and its session events to
// host_handle_session_event, at most 16 passes.
void settle(RuntimeState& state, MonotonicTime now);

// The host's side of a tunnel to the peer, in TUNNEL_DATA messages of at most
// 32768 bytes. Nothing is sent unless the session is joined and the tunnel open.
void host_send_tunnel_data(RuntimeState& state, const ConnId& id, std::uint32_t tunnel_id, std::string_view bytes);
// RESIZE to every session that has the pane attached, with its sizing entry.
void send_pane_size_to_sessions(RuntimeState& state, std::string_view pane_id, std::uint16_t cols, std::uint16_t rows);

// The frame handlers' entry: one event of one connection's session (ATTACH,
// ACK, INPUT, JOIN done, HOST_CALL, ...). Events that need the connection's
// record are dropped once it has left the table; the handler may close it.
void host_handle_session_event(RuntimeState& state, const ConnId& id, yonder::E2eEvent event, MonotonicTime now);
// PIN locked, input refused, detach and bye: acted on also when their
// connection has gone from the table.
bool host_event_outlives_connection(const yonder::E2eEvent& event);

// -- Closing -----------------------------------------------------------------

// Ends one connection: BYE when `notify`, flush, close order (direct) or kick
// (relay, notify only), the other tables forget it, a "gone" log line and a
// status change. An unknown ConnId is ignored.
void runtime_close_connection(RuntimeState& state, const ConnId& id, std::string_view reason, bool notify);
// Every connection of the pair, with notify.
void runtime_close_pair_connections(RuntimeState& state, std::string_view pair_id, std::string_view reason);
// Every connection, with notify, and every waiting direct socket.
void runtime_close_all_connections(RuntimeState& state, std::string_view reason);
// Takes a pane from every remote viewer (DETACH "stopped"), or with no pane
// closes every connection and forgets every approval and handover.
void runtime_stop_remote_viewing(RuntimeState& state, std::optional<std::string_view> pane_id);

// -- Hooks into tables other subjects own (src/host/connection_hooks.cpp) -----

// What the other runtime tables drop when a connection ends (pending host
// calls, snapshot waiters, pane-open requests, approvals, size arbitration,
// watched panes and viewer lists). `record` is already out of the table.
void host_connection_gone(RuntimeState& state, const ConnId& id, const HostConnection& record, MonotonicTime now);
// A device connected again (a relay stream or a direct HELLO): its approval
// grace deadline goes.
void host_device_returned(RuntimeState& state, std::string_view device_id);
// Hosting stopped: the host settings are applied with takeover off, which
// cancels the attach approvals still waiting.
void host_hosting_stopped(RuntimeState& state);

// Starts, restarts or (with no listener) stops the port-mapping worker.
void start_port_mapping(RuntimeState& state);

}  // namespace vorn::yonder_runtime
