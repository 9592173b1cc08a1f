// Client connections in the poll loop: reading and decoding frames, queuing
// framed messages, the output pump under flow control, socket writes, input
// acknowledgements, the hello time-out, and closing.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/daemon/daemon/state.hpp"
#include "vorn/session_proto/message.hpp"

namespace vorn::daemon {

inline constexpr size_t client_recv_chunk = 65536;
inline constexpr size_t client_max_buffered_input = 1048576;
inline constexpr uint64_t attachment_unacked_limit = 1048576;
inline constexpr size_t output_chunk_limit = 32768;
inline constexpr size_t output_buffer_fill = 65536;
// A snapshot's pieces are queued while fewer bytes than this wait to be
// written: the socket takes them as fast as the reader reads, and a slow
// reader leaves them with the worker, not in the connection's buffer.
inline constexpr size_t answer_output_fill = 262144;
inline constexpr std::chrono::seconds hello_timeout{10};
inline constexpr std::chrono::milliseconds input_ack_interval{100};

// Encodes and frames `message` into the output buffer; on failure (or a
// payload over 16 MiB) the client is marked dead.
void client_queue_message(ClientRecord& client, const session_proto::Message& message);

// "connection {id}" before the greeting, else "client (platform, client_id)",
// with the peer's control characters made visible.
std::string client_label(const ClientRecord& client);

// The events the client's poll entry asks for.
short client_poll_events(const DaemonState& state, const ClientRecord& client);

// Step 12: receives what the socket holds, decodes complete frames and hands
// them to the message handler. Frames that arrive with the peer's end of
// stream are handled; the connection then closes once its answers are written.
void client_read(DaemonState& state, size_t index, MonotonicTime now);

// Step 14.
void hello_timeouts(DaemonState& state, MonotonicTime now);

// Whether some delivered INPUT_SEQ sequence is still unacknowledged.
bool input_seq_pending(const InputSeqTable& table);

// Step 15: INPUT_ACK for every delivered sequence not yet acknowledged.
void input_acks(DaemonState& state, MonotonicTime now);

// Step 20: the output pump, then socket writes, for every client.
void pump_and_write_clients(DaemonState& state, MonotonicTime now);

// Queues `answer` (ATTACH_OK or RESYNC) with its snapshot as that arrives;
// until it is complete the attachment gets no output and later messages wait
// behind it.
void client_queue_pending(ClientRecord& client, std::string session, Receiver<SnapshotPiece> snapshot,
                          session_proto::Message answer);
// Queues what has arrived of the answers, in order, while less than
// `answer_output_fill` bytes wait to be written; true when it stopped for
// room. Until `wait_until`, it waits for the rest of a frame already begun.
bool client_take_answers(ClientRecord& client,
                         std::optional<std::chrono::steady_clock::time_point> wait_until = std::nullopt);
// Socket writes of one client.
void client_write(ClientRecord& client);

// Step 23.
void remove_dead_clients(DaemonState& state, MonotonicTime now);

// The final sequence: writes what every connection still has queued, all in
// parallel until `limit` has passed in all, then shuts each down.
inline constexpr std::chrono::milliseconds final_flush_limit{2000};
void final_flush_clients(DaemonState& state, std::chrono::milliseconds limit = final_flush_limit);

// Shuts a connection down both ways and discards what the peer sent that was
// not read, so that closing it gives the peer a clean end of stream.
void client_shutdown(int fd);

}  // namespace vorn::daemon
