// Hosting as a whole: starting and stopping it with the settings, relay
// streams arriving and the relay going away, direct sockets opening, sending
// frames and closing, and which pairings a direct peer may open a session with.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_transport/direct/listener.hpp"

namespace vorn::yonder_runtime {

// The relay announced a stream; `keys` is none for a device not paired here.
void host_on_client_attached(RuntimeState& state, std::uint32_t stream_id, std::string_view device_id,
                             std::optional<PairKeys> keys, MonotonicTime now);
// The inbox socket, or none: then every relay-stream connection ends.
void host_set_relay_socket(RuntimeState& state, std::optional<yonder_transport::RelaySocket> socket);
void host_on_direct_closed(RuntimeState& state, std::uint64_t number, std::string_view reason);

// Ends hosting: every connection, the listener and its offer.
void stop_hosting(RuntimeState& state, std::string_view reason);

void drop_mapped_candidates(std::vector<session_proto::Candidate>& candidates);
void push_candidate(std::vector<session_proto::Candidate>& candidates,
                    std::optional<session_proto::Candidate> candidate);
// The pairings a new session on a direct socket may be opened with.
std::vector<PairKeys> relay_session_pair_keys(std::vector<PairKeys> keys, bool managed, const StateStore& store);

// The direct listener's reports.
void handle_direct_opened(RuntimeState& state, yonder_transport::DirectOpened& m);
void handle_direct_event(RuntimeState& state, yonder_transport::DirectEvent& m);

// One event of the relay inbox.
void handle_inbox_message(RuntimeState& state, yonder_transport::RelayEvent& event);
// The session-frame and stream messages of the relay inbox: true when the
// event was one of them.
bool host_handle_inbox_event(RuntimeState& state, yonder_transport::RelayEvent& event);

}  // namespace vorn::yonder_runtime
