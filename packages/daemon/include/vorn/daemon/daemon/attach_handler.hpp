// Watching a session: ATTACH (resuming from an offset the client holds, or a
// fresh snapshot), ACK, RESYNC_REQUEST and RESYNC, DETACH, and what a session
// does when its last watcher leaves.
#pragma once

#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/session_proto/records.hpp"

namespace vorn::daemon {

void handle_attach(DaemonState& state, size_t client_index, const session_proto::Attach& request, MonotonicTime now);
void handle_ack(DaemonState& state, size_t client_index, const session_proto::Ack& request);
void handle_resync_request(DaemonState& state, size_t client_index, const session_proto::ResyncRequest& request);
void handle_detach(DaemonState& state, size_t client_index, const session_proto::Detach& request, MonotonicTime now);

// A client that cannot keep up is brought to the present with RESYNC rather
// than fed output it would need more than about a second to show. The rule:
// - pace: ACKs that move the acknowledged offset are gathered into samples of
//   at least 100 ms (bytes acknowledged / time the sample spans), averaged
//   with a time constant of 1 s; an ACK more than 2 s after the previous one
//   only starts a new sample, so idle time never counts as slowness; the pace
//   is the higher of that average and the latest sample (a client that has
//   just sped up is not judged by its past, and ACKs that come in quick
//   bursts do not pass for speed);
// - on its way: a measured client is sent at most what it shows in 2 s
//   (between the larger of 64 KiB and twice its largest ACK step, and the
//   1 MiB flow-control limit);
// - slow: what it has not shown yet (ring end - acknowledged: on its way or
//   not sent) is more than the pace times 1 s; a client never measured (no
//   sample yet) is never slow;
// - resync when it has been slow for 0.5 s running and has acknowledged
//   output past its previous RESYNC (so it has drawn that snapshot).
// A client that drains its backlog within a second never meets the rule.
inline constexpr std::chrono::milliseconds ack_sample_gap{2000};
inline constexpr std::chrono::milliseconds ack_sample_min{100};
inline constexpr std::chrono::milliseconds ack_rate_horizon{1000};
inline constexpr std::chrono::milliseconds slow_drain_limit{1000};
inline constexpr std::chrono::milliseconds slow_for_resync{500};

inline constexpr uint64_t attachment_window_floor = 65536;

// How much output may be unacknowledged for this attachment now.
uint64_t attachment_window(const Attachment& a);
// Records an ACK that moved `acknowledged` from `before` to its new value.
void attachment_note_ack(Attachment& a, uint64_t before, MonotonicTime now);
// `acknowledged` was set without an ACK (a RESYNC): the next ACK starts a
// new sample.
void attachment_restart_sample(Attachment& a);
// Updates the slow state for a ring end of `end`; true when a RESYNC is due.
bool attachment_resync_due(Attachment& a, uint64_t end, MonotonicTime now);

// Removes the client's attachments to the session; then session_after_detach.
void detach_client(DaemonState& state, size_t client_index, const std::string& session_id, MonotonicTime now);

// Queues `answer` (ATTACH_OK or RESYNC) with a snapshot of the session as
// its output stands now, without waiting for the worker; `screen_only`
// leaves the history out.
void client_answer_with_snapshot(ClientRecord& client, SessionRecord& session, session_proto::Message answer,
                                 bool screen_only = false);

// A watcher came: the spill timer stops and a spilled session wakes up.
void session_mark_attached(SessionRecord& session);
// The last watcher left.
void session_mark_unattached(SessionRecord& session, MonotonicTime now);

}  // namespace vorn::daemon
