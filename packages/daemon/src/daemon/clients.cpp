// Client connections on the poll loop: receive and decode, queue framed
// messages, pump session output under flow control, write, acknowledge
// sequenced input, time out silent connections, close dead ones.
#include "vorn/daemon/daemon/clients.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/attach_handler.hpp"
#include "vorn/daemon/daemon/handler.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/sys/text.hpp"
#include "vorn/session_proto/codec.hpp"

namespace vorn::daemon {

namespace {

bool any_attached_session_backed_up(const DaemonState& state, const ClientRecord& client) {
  for (const auto& a : client.attachments) {
    const SessionRecord* s = session_by_id(state, a.session);
    if (s && s->pending_input.size() >= session_input_backpressure) return true;
  }
  return false;
}

bool any_attachment_can_send(const DaemonState& state, const ClientRecord& client) {
  for (const auto& a : client.attachments) {
    const SessionRecord* s = session_by_id(state, a.session);
    if (s && !a.awaiting_snapshot && a.sent < s->output_total && a.unacknowledged() < attachment_window(a)) return true;
  }
  return false;
}

// Receives until the socket is empty, end of stream, an error, or 1 MiB
// buffered. A short read has emptied it: the poll reports what comes later.
void receive(ClientRecord& client) {
  // One buffer for the loop's thread: the bytes are copied into the decoder.
  thread_local std::unique_ptr<char[]> chunk(new char[client_recv_chunk]);
  for (;;) {
    ssize_t n = ::recv(client.socket.get(), chunk.get(), client_recv_chunk, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) client.dead = true;
      return;
    }
    if (n == 0) {
      client.peer_eof = true;
      return;
    }
    client.decoder.push(std::string_view(chunk.get(), static_cast<size_t>(n)));
    if (static_cast<size_t>(n) < client_recv_chunk || client.decoder.buffered() >= client_max_buffered_input) return;
  }
}

// The output pump: passes over the attachments, one chunk per attachment
// per pass, so one busy session cannot starve another.
void pump_output(DaemonState& state, ClientRecord& client, MonotonicTime now) {
  std::vector<std::string> resync;
  for (auto& a : client.attachments) {
    const SessionRecord* s = find_session(state, a.session);
    if (s && s->id == a.session && !a.awaiting_snapshot && attachment_resync_due(a, s->output_total, now))
      resync.push_back(a.session);
  }
  bool queued = true;
  while (queued && client.output.size() < output_buffer_fill && !client.attachments.empty()) {
    queued = false;
    for (auto& a : client.attachments) {
      if (client.output.size() >= output_buffer_fill) break;
      const SessionRecord* s = session_by_id(state, a.session);
      if (!s) continue;
      if (a.awaiting_snapshot || std::find(resync.begin(), resync.end(), a.session) != resync.end()) continue;
      const uint64_t window = attachment_window(a);
      if (a.sent >= s->output_total || a.unacknowledged() >= window) continue;
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(output_chunk_limit, window - a.unacknowledged()));
      auto bytes = session_output_at(*s, a.sent, chunk);
      if (!bytes) {
        if (std::find(resync.begin(), resync.end(), a.session) == resync.end()) resync.push_back(a.session);
        continue;
      }
      if (bytes->empty()) continue;
      a.sent += bytes->size();
      client_queue_message(client, session_proto::Output{a.pane, std::move(*bytes)});
      queued = true;
    }
  }
  // The client is behind: the screen alone, or it would fall behind again.
  for (const auto& id : resync) session_send_resync(state, client, id, true);
}

}  // namespace

namespace {

// The kernel's limit (net.core.wmem_max) caps what is asked for.
constexpr int send_buffer_for_snapshots = 4 << 20;

// A snapshot frame runs to megabytes. With the default socket buffer
// (about 200 KiB) it leaves in some thirty writes, each waiting for the
// reader to make room and then for the poll loop to run again: on a busy
// machine those waits are most of an attach. The limit is only an upper
// bound; the kernel holds what is in flight, so it is raised once, for a
// client that is sent a snapshot.
void fit_send_buffer(ClientRecord& client, size_t frame_size) {
  if (client.send_buffer_raised || frame_size <= output_buffer_fill * 4) return;
  client.send_buffer_raised = true;
  const int size = send_buffer_for_snapshots;
  (void)::setsockopt(client.socket.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// One message framed onto `out`; the connection dies when it cannot be.
void append_frame(ClientRecord& client, std::string& out, const session_proto::Message& message) {
  if (!session_proto::proto_append_frame(out, message)) client.dead = true;
}

}  // namespace

void client_queue_message(ClientRecord& client, const session_proto::Message& message) {
  append_frame(client, client.pending.empty() ? client.output : client.pending.back().after, message);
}

void client_queue_pending(ClientRecord& client, std::string session, Receiver<SnapshotPiece> snapshot,
                          session_proto::Message answer) {
  for (auto& a : client.attachments)
    if (a.session == session) a.awaiting_snapshot = true;
  client.pending.push_back(PendingAnswer{std::move(session), std::move(snapshot), std::move(answer), {}, {}, {}});
}

namespace {

// The frame's head, from the size the worker's first piece gives. False
// when the connection cannot go on: a frame over the limit fails as any
// message does.
bool begin_answer(ClientRecord& client, PendingAnswer& p, uint64_t text_size) {
  auto parts = std::visit(
      [&](const auto& m) -> std::optional<session_proto::FrameAround> {
        if constexpr (requires { session_proto::proto_frame_around_snapshot(m, 0); }) {
          if (auto f = session_proto::proto_frame_around_snapshot(m, text_size)) return std::move(*f);
        }
        return std::nullopt;
      },
      p.answer);
  if (!parts) return false;
  fit_send_buffer(client, text_size);
  client.output += parts->head;
  p.tail = std::move(parts->tail);
  p.text_left = text_size;
  return true;
}

// The front answer is complete: its tail and what waited behind it.
void finish_answer(ClientRecord& client) {
  PendingAnswer done = std::move(client.pending.front());
  client.pending.pop_front();
  client.output += done.tail;
  client.output += done.after;
  const bool still_waiting = std::any_of(client.pending.begin(), client.pending.end(),
                                         [&](const PendingAnswer& p) { return p.session == done.session; });
  for (auto& a : client.attachments)
    if (a.session == done.session) a.awaiting_snapshot = still_waiting;
}

}  // namespace

bool client_take_answers(ClientRecord& client, std::optional<std::chrono::steady_clock::time_point> wait_until) {
  while (!client.pending.empty() && !client.dead) {
    PendingAnswer& front = client.pending.front();
    const bool begun = front.text_left.has_value();
    if (begun && *front.text_left > 0 && !wait_until && client.unwritten() >= answer_output_fill) return true;
    auto got = begun && wait_until ? front.snapshot.recv_timeout(*wait_until - std::chrono::steady_clock::now())
                                   : front.snapshot.try_recv();
    if (got.status == RecvStatus::Empty || got.status == RecvStatus::Timeout) return false;
    if (!begun) {
      // A worker that stopped first sends nothing: the answer goes without
      // a snapshot.
      if (!got.value || !got.value->text_size) {
        append_frame(client, client.output, front.answer);
        finish_answer(client);
        continue;
      }
      if (!begin_answer(client, front, *got.value->text_size)) {
        client.dead = true;
        return false;
      }
    }
    // The head promised so many bytes: a frame the worker cannot finish
    // leaves the connection unusable.
    if (!got.value || got.value->text.size() > *front.text_left) {
      client.dead = true;
      return false;
    }
    client.output += got.value->text;
    *front.text_left -= got.value->text.size();
    if (*front.text_left == 0) finish_answer(client);
  }
  return false;
}

std::string client_label(const ClientRecord& client) {
  if (!client.hello) return vorn::format("connection {}", client.id);
  // The three texts come from the peer: their control characters are made
  // visible so a label can never forge a log line.
  return vorn::format("{} ({}, {})", escape_control_chars(client.hello->client),
                      escape_control_chars(client.hello->platform), escape_control_chars(client.hello->client_id));
}

short client_poll_events(const DaemonState& state, const ClientRecord& client) {
  short events = 0;
  if (!client.closing && !any_attached_session_backed_up(state, client)) events |= POLLIN;
  if (client.unwritten() > 0 || any_attachment_can_send(state, client)) events |= POLLOUT;
  return events;
}

void client_read(DaemonState& state, size_t index, MonotonicTime now) {
  receive(state.clients[index]);
  // Decode everything complete, also what came with the end of stream, and
  // hand it over in order until the connection closes or dies.
  std::vector<session_proto::Message> messages;
  for (;;) {
    ClientRecord& client = state.clients[index];
    auto next = client.decoder.next();
    if (!next) {
      // Too large a frame poisons the stream; any other error costs one frame.
      if (next.error().kind == session_proto::PlainFrameError::Kind::FrameTooLarge) {
        client.dead = true;
        break;
      }
      continue;
    }
    if (!next->has_value()) break;
    messages.push_back(std::move(**next));
  }
  for (auto& m : messages) {
    ClientRecord& client = state.clients[index];
    if (client.dead || client.closing) break;
    handle_client_message(state, index, std::move(m), now);
  }
  ClientRecord& client = state.clients[index];
  // A peer that has shut down its side gets its answers, then the connection ends.
  if (client.peer_eof && !client.dead) client.closing = true;
}

void hello_timeouts(DaemonState& state, MonotonicTime now) {
  for (auto& c : state.clients)
    if (!c.hello && now - c.connected_at > hello_timeout) c.dead = true;
}

bool input_seq_pending(const InputSeqTable& table) {
  for (const auto& [pane, per_client] : table)
    for (const auto& [client_id, entry] : per_client)
      if (entry.delivered > entry.acknowledged) return true;
  return false;
}

void input_acks(DaemonState& state, MonotonicTime now) {
  if (now - state.last_input_ack < input_ack_interval) return;
  state.last_input_ack = now;
  for (auto& c : state.clients) {
    const std::string client_id = c.hello ? c.hello->client_id : std::string();
    for (const auto& a : c.attachments) {
      auto pane = state.input_seq_table.find(a.session);
      if (pane == state.input_seq_table.end()) continue;
      auto entry = pane->second.find(client_id);
      if (entry == pane->second.end() || entry->second.delivered <= entry->second.acknowledged) continue;
      entry->second.acknowledged = entry->second.delivered;
      client_queue_message(c, session_proto::InputAck{a.session, entry->second.delivered});
    }
  }
}

void client_write(ClientRecord& client) {
  while (client.unwritten() > 0) {
    ssize_t n = ::send(client.socket.get(), client.output.data() + client.output_written, client.unwritten(),
                       MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      client.dead = true;
      return;
    }
    client.output_written += static_cast<size_t>(n);
  }
  // Room a snapshot's pieces needed is not kept for a connection that may
  // never be sent another.
  if (client.output.capacity() > 2 * answer_output_fill && client.pending.empty()) client.output = std::string();
  client.output.clear();
  client.output_written = 0;
  // A peer that has shut down its side is still owed the answers whose
  // snapshots are being rendered; a frame already begun must not be cut.
  if (client.closing && client.pending.empty()) client.dead = true;
}

void pump_and_write_clients(DaemonState& state, MonotonicTime now) {
  for (auto& c : state.clients) {
    // While the socket takes all that is queued, a snapshot's next pieces
    // follow in the same turn.
    bool more = true;
    while (more && !c.dead) {
      more = client_take_answers(c);
      if (c.hello && !c.closing && c.unwritten() < output_buffer_fill) {
        c.output.erase(0, c.output_written);
        c.output_written = 0;
        pump_output(state, c, now);
      }
      client_write(c);
      more = more && c.unwritten() == 0;
    }
  }
}

void remove_dead_clients(DaemonState& state, MonotonicTime now) {
  std::vector<uint64_t> dead;
  for (const auto& c : state.clients)
    if (c.dead) dead.push_back(c.id);
  for (uint64_t id : dead) {
    auto it = std::find_if(state.clients.begin(), state.clients.end(),
                           [&](const ClientRecord& c) { return c.id == id; });
    if (it == state.clients.end()) continue;
    ClientRecord client = std::move(*it);
    state.clients.erase(it);
    client_shutdown(client.socket.get());
    if (client.hello) daemon_log(state, vorn::format("disconnect {}", client_label(client)));
    for (const auto& a : client.attachments) session_after_detach(state, a.session, now);
  }
}

void final_flush_clients(DaemonState& state, std::chrono::milliseconds limit) {
  // All connections at once under one deadline: a few peers that do not
  // read must not add up to a restart that outlasts its callers' patience.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Answers whose snapshots are still being rendered are not waited for,
  // but a frame already begun is finished: cut off, it would end the
  // connection in the middle of a frame.
  for (auto& c : state.clients) client_take_answers(c, deadline);
  std::vector<pollfd> fds;
  std::vector<ClientRecord*> waiting;
  for (;;) {
    fds.clear();
    waiting.clear();
    for (auto& c : state.clients) {
      if (c.dead || c.unwritten() == 0) continue;
      fds.push_back({c.socket.get(), POLLOUT, 0});
      waiting.push_back(&c);
    }
    if (fds.empty()) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (fds[i].revents & (POLLERR | POLLHUP | POLLNVAL))
        waiting[i]->dead = true;
      else if (fds[i].revents & POLLOUT)
        client_write(*waiting[i]);
    }
  }
  for (auto& c : state.clients) client_shutdown(c.socket.get());
}

void client_shutdown(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  // Bytes left unread in our receive queue would turn the close into a
  // reset on the peer's side; after the shutdown no more can arrive.
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

}  // namespace vorn::daemon
