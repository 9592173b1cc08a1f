// Attachments: their start (resume or snapshot), acknowledgements, resyncs
// and their end. Offsets are absolute output offsets of the session.
#include "vorn/daemon/daemon/attach_handler.hpp"

#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/input.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/session/spill_upkeep.hpp"

namespace vorn::daemon {

namespace {

SessionRecord* find_live(DaemonState& state, std::string_view ref) {
  for (auto& s : state.sessions)
    if (!s.exit_status && s.id == ref) return &s;
  for (auto& s : state.sessions)
    if (!s.exit_status && s.name == ref) return &s;
  return nullptr;
}

}  // namespace

void client_answer_with_snapshot(ClientRecord& client, SessionRecord& session, session_proto::Message answer,
                                 bool screen_only) {
  std::optional<Receiver<SnapshotPiece>> asked;
  if (session.io.vt) asked = vt_snapshot_pieces(*session.io.vt, screen_only);
  // A worker that is gone gives an empty snapshot at once.
  if (!asked)
    client_queue_message(client, answer);
  else
    client_queue_pending(client, session.id, std::move(*asked), std::move(answer));
}

void session_mark_attached(SessionRecord& session) {
  SessionIo& io = session.io;
  io.unattached_since.reset();
  io.watched = true;
  io.left_awaiting = false;
  if (io.spilled) {
    io.spilled = false;
    spill_wake(io.ring, io.spill);
    if (io.vt) vt_send(*io.vt, vt_spill_stop_request());
  }
}

void session_mark_unattached(SessionRecord& session, MonotonicTime now) {
  SessionIo& io = session.io;
  io.unattached_since = now;
  io.watched = false;
  io.left_awaiting = io.pane.prompt.agent_state == AgentHintState::Awaiting;
  io.pane.prompt.agent_state = AgentHintState::None;
}

void handle_attach(DaemonState& state, size_t client_index, const session_proto::Attach& request, MonotonicTime) {
  SessionRecord* s = find_live(state, request.pane_id);
  if (!s) {
    client_queue_message(state.clients[client_index], session_proto::Detach{request.pane_id, std::string("gone")});
    return;
  }
  if (attached_client_count(state, s->id) == 0) session_mark_attached(*s);

  const uint64_t end = s->io.ring.total();
  uint64_t start = end;
  bool reset = true;
  if (request.from && session_io_can_resume(s->io, *request.from)) {
    start = *request.from;
    reset = false;
  }

  ClientRecord& client = state.clients[client_index];
  const std::string client_id = client.hello ? client.hello->client_id : std::string();
  InputSeqEntry& seq = state.input_seq_table[s->id][client_id];
  uint64_t q = 0;
  if (request.input_seq) {
    seq.acknowledged = seq.delivered;
    q = seq.delivered;
  } else {
    seq = InputSeqEntry{};
  }

  std::erase_if(client.attachments, [&](const Attachment& a) { return a.session == s->id; });
  const uint32_t pane = client.pane_counter++;
  Attachment a;
  a.session = s->id;
  a.pane = pane;
  a.sent = a.acknowledged = start;
  a.asked_until = end;
  a.attached_at = state.now();
  if (reset) a.screen_size = std::pair(s->cols, s->rows);
  client.attachments.push_back(std::move(a));

  session_proto::AttachOk ok;
  ok.pane_id = s->id;
  ok.cols = s->cols;
  ok.rows = s->rows;
  ok.epoch = 0;
  ok.size_mode = session_proto::SizeMode::Host;
  ok.offset = start;
  ok.reset = reset;
  ok.input_seq = q;
  // The snapshot is taken by the VT worker while the loop goes on; the
  // output it reflects ends at `end`, where the stream continues.
  if (reset)
    client_answer_with_snapshot(client, *s, std::move(ok));
  else
    client_queue_message(client, ok);
  daemon_log(state, vorn::format("attach session {} by {} from={} -> offset={}{}", s->id, client_label(client),
                                 request.from ? std::to_string(*request.from) : std::string("-"), start,
                                 reset ? " (snapshot)" : ""));
}

void attachment_note_ack(Attachment& a, uint64_t before, MonotonicTime now) {
  if (a.acknowledged <= before) return;
  a.ack_step = std::max(a.ack_step, a.acknowledged - before);
  const bool idle = !a.last_ack_at || now < *a.last_ack_at || now - *a.last_ack_at > ack_sample_gap;
  a.last_ack_at = now;
  if (idle || !a.sample_at) {
    a.sample_at = now;
    a.sample_from = a.acknowledged;
    return;
  }
  if (now - *a.sample_at < ack_sample_min) return;
  const double dt = std::chrono::duration<double>(now - *a.sample_at).count();
  const double sample = static_cast<double>(a.acknowledged - a.sample_from) / dt;
  const double weight = std::min(1.0, dt / std::chrono::duration<double>(ack_rate_horizon).count());
  a.ack_rate = a.ack_rate == 0 ? sample : a.ack_rate + weight * (sample - a.ack_rate);
  a.ack_sample = sample;
  a.sample_at = now;
  a.sample_from = a.acknowledged;
}

void attachment_restart_sample(Attachment& a) { a.sample_at.reset(); }

uint64_t attachment_window(const Attachment& a) {
  const double pace = std::max(a.ack_rate, a.ack_sample);
  if (pace == 0) return attachment_unacked_limit;
  const double two_seconds = pace * std::chrono::duration<double>(2 * slow_drain_limit).count();
  const uint64_t floor = std::max(attachment_window_floor, 2 * a.ack_step);
  return std::min(std::max(static_cast<uint64_t>(two_seconds), floor), attachment_unacked_limit);
}

bool attachment_resync_due(Attachment& a, uint64_t end, MonotonicTime now) {
  // On its way counts too: the client shows it before anything later. The
  // history a resumed client asked for does not: it is owed, however long
  // reading it takes.
  const uint64_t shown = std::max(a.acknowledged, a.asked_until);
  const double backlog = end > shown ? static_cast<double>(end - shown) : 0;
  const double drain_limit = std::chrono::duration<double>(slow_drain_limit).count();
  // The kinder of the two: a client that has just sped up is not judged by
  // its past.
  const double pace = std::max(a.ack_rate, a.ack_sample);
  if (pace == 0 || backlog <= pace * drain_limit) {
    a.slow_since.reset();
    return false;
  }
  if (!a.slow_since) a.slow_since = now;
  if (now - *a.slow_since < slow_for_resync) return false;
  return !a.resynced_at || a.acknowledged > *a.resynced_at;
}

void handle_ack(DaemonState& state, size_t client_index, const session_proto::Ack& request) {
  for (auto& s : state.sessions) {
    if (s.id != request.pane_id && s.name != request.pane_id) continue;
    if (Attachment* a = client_attachment(state.clients[client_index], s.id)) {
      const uint64_t before = a->acknowledged;
      a->acknowledged = std::max(a->acknowledged, std::min(request.received, a->sent));
      attachment_note_ack(*a, before, state.now());
    }
    return;
  }
}

void handle_resync_request(DaemonState& state, size_t client_index, const session_proto::ResyncRequest& request) {
  SessionRecord* s = find_session(state, request.pane_id);
  if (!s) return;
  ClientRecord& client = state.clients[client_index];
  if (!client_attachment(client, s->id)) return;
  // A client that has the history at the session's size gets the screen
  // alone: it asks because it fell behind, and the history again would put
  // it behind again. One whose screen is laid out at another size gets all.
  const Attachment* a = client_attachment(client, s->id);
  const bool screen_only = a && a->screen_size == std::pair(s->cols, s->rows);
  session_send_resync(state, client, s->id, screen_only);
}

void handle_detach(DaemonState& state, size_t client_index, const session_proto::Detach& request, MonotonicTime now) {
  SessionRecord* s = find_session(state, request.pane_id);
  if (!s) return;
  detach_client(state, client_index, s->id, now);
}

void detach_client(DaemonState& state, size_t client_index, const std::string& session_id, MonotonicTime now) {
  const size_t removed = std::erase_if(state.clients[client_index].attachments,
                                       [&](const Attachment& a) { return a.session == session_id; });
  if (removed > 0) session_after_detach(state, session_id, now);
}

}  // namespace vorn::daemon
