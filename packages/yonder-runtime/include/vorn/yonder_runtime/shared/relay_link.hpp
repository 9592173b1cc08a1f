// The relay as the runtime core runs it: the inbox thread (when it is
// wanted, its generations, its reports) and the account-record worker.
// Everything here runs on yonder-core.
#pragma once

#include <optional>

#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

// Clones of the runtime's sender in the form the connection threads take.
RelaySender runtime_relay_sender(const Sender<RuntimeMessage>& sender);
yonder_transport::DirectSender runtime_direct_sender(const Sender<RuntimeMessage>& sender);

// The inbox is wanted while hosting is wanted, or, with keep_relay, while an
// account, a waiting pairing or a pair row needs it.
bool relay_inbox_wanted(const RuntimeState& state, bool pairing_waiting);
// Starts or stops the inbox thread to match relay_inbox_wanted.
void runtime_sync_relay_inbox(RuntimeState& state, bool pairing_waiting = false);
void start_relay(RuntimeState& state);
void stop_relay_inbox(RuntimeState& state);

// The inbox socket, or none; the host is told.
void runtime_set_relay_socket(RuntimeState& state, std::optional<yonder_transport::RelaySocket> socket);

// The inbox thread's reports; stale generations are dropped, their sockets shut.
void handle_relay_connected(RuntimeState& state, msg::RelayConnected& m);
void handle_relay_inbox(RuntimeState& state, msg::RelayInbox& m);
void handle_relay_ended(RuntimeState& state, msg::RelayEnded& m);

// The account-record fetch: at most one in flight, unforced at most every
// 30 seconds of tick time; a forced one asked for meanwhile runs after it.
void spawn_api_worker(RuntimeState& state, bool force);
// Applies one worker's result (every kind sets the settings-dirty flag).
void handle_api_reply(RuntimeState& state, ApiReply reply);

}  // namespace vorn::yonder_runtime
