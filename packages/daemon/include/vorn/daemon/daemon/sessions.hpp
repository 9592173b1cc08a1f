// The poll loop's session steps. Each turn reaches sessions only through
// these functions, so the session record, PTY intake, upkeep and the end of
// a session can grow behind them without the loop changing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/session_proto/records.hpp"

namespace vorn::daemon {

// Pending PTY input of an attached session at which its clients stop being read.
inline constexpr size_t session_input_backpressure = 1048576;

// A session by pane reference: id first (whole list), then name.
SessionRecord* find_session(DaemonState& state, std::string_view ref);
const SessionRecord* find_session(const DaemonState& state, std::string_view ref);

// The session with this id; a name never matches.
SessionRecord* session_by_id(DaemonState& state, std::string_view id);
const SessionRecord* session_by_id(const DaemonState& state, std::string_view id);

// The client's attachment to the session with this id.
Attachment* client_attachment(ClientRecord& client, std::string_view session_id);
const Attachment* client_attachment(const ClientRecord& client, std::string_view session_id);

// The clients attached to the session with this id.
uint64_t attached_client_count(const DaemonState& state, std::string_view session_id);

// The events its poll entry asks for; 0 disables the entry (descriptor -1).
short session_poll_events(const SessionRecord& session);
// Writes as much pending input as the PTY takes now; the rest waits for
// POLLOUT.
void session_write_input(SessionRecord& session);

// Whether the session needs the 250 ms tick (queued input, a busy queue, or
// being ended).
bool session_needs_short_tick(const SessionRecord& session);

// Step 10: PTY readable (output intake) or writable (pending input).
void session_service(DaemonState& state, size_t index, short revents, MonotonicTime now);

// Step 8, after the signals: reaps every ended session shell without touching other children.
void reap_session_shells(DaemonState& state);

// Step 13: per-session upkeep.
void sessions_upkeep(DaemonState& state, MonotonicTime now);

// A quiet session's output ring is deflated a few pieces a turn, across all
// sessions, once its clients have read everything: a client still reading
// would only inflate the pieces again.
inline constexpr std::chrono::milliseconds ring_quiet_before_packing{500};
inline constexpr size_t ring_pack_pieces_per_turn = 4;
// When the session's ring may next be packed (at or before `now`: in this
// turn); nothing while there is nothing to pack or a client is still reading.
std::optional<MonotonicTime> ring_pack_due(const DaemonState& state, const SessionRecord& session);

// The pane list for clients: one description per session whose shell has not
// been seen to exit, in session order.
std::vector<session_proto::PaneInfo> build_pane_list(const DaemonState& state);

// Step 19: tells clients about changed panes.
void broadcast_pane_changes(DaemonState& state);

// Step 21: VT replies into the pending input, and the VT worker's wake-up
// once it is due.
void sessions_after_writes(DaemonState& state, MonotonicTime now);

// Step 22 and the final sequence: removes every session whose shell has ended
// and tells its clients.
void finish_ended_sessions(DaemonState& state);

// SIGHUP to the shell's process group and the shell, unless already ending.
void session_request_end(SessionRecord& session, MonotonicTime now);

// The final sequence for a session still running: SIGKILL and exit status -1.
void session_force_end(SessionRecord& session, MonotonicTime now);

// Up to `max` bytes of the session's output from absolute offset `offset`
// (ring first, then spill, never across the ring's end); nothing when those
// bytes are lost, so the attachment must be resynchronised.
std::optional<std::string> session_output_at(const SessionRecord& session, uint64_t offset, size_t max);

// RESYNC with a fresh snapshot; moves the attachment's offsets to the end.
// `screen_only` leaves the history out, for a client that is behind: sent
// the history again each time it would fall behind again.
void session_send_resync(DaemonState& state, ClientRecord& client, const std::string& session_id,
                         bool screen_only = false);

// A connection's attachment to the session is gone.
void session_after_detach(DaemonState& state, const std::string& session_id, MonotonicTime now);

// A reload turned the runtime off: sessions no connection watches start
// their unattached timer.
void sessions_mark_unwatched(DaemonState& state, MonotonicTime now);

}  // namespace vorn::daemon
