// Watching a session: ATTACH (resuming from an offset the client holds, or a
// fresh snapshot), ACK, RESYNC_REQUEST and RESYNC, DETACH, and what a session
// does when its last watcher leaves.
#pragma once

#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/proto/records.hpp"

namespace vorn::daemon {

void handle_attach(DaemonState& state, size_t client_index, const proto::Attach& request, MonotonicTime now);
void handle_ack(DaemonState& state, size_t client_index, const proto::Ack& request);
void handle_resync_request(DaemonState& state, size_t client_index, const proto::ResyncRequest& request);
void handle_detach(DaemonState& state, size_t client_index, const proto::Detach& request, MonotonicTime now);

// Removes the client's attachments to the session; then session_after_detach.
void detach_client(DaemonState& state, size_t client_index, const std::string& session_id, MonotonicTime now);

// The session's snapshot from its VT worker, in the base64 the frames carry;
// empty when the worker is gone.
std::string vt_request_snapshot(SessionRecord& session);

// A watcher came: the spill timer stops and a spilled session wakes up.
void session_mark_attached(SessionRecord& session);
// The last watcher left.
void session_mark_unattached(SessionRecord& session, MonotonicTime now);

}  // namespace vorn::daemon
