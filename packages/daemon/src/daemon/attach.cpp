// Attachments: their start (resume or snapshot), acknowledgements, resyncs
// and their end. Offsets are absolute output offsets of the session.
#include "vorn/daemon/daemon/attach.hpp"

#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/input.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/session/spill_upkeep.hpp"

namespace vorn::daemon {

namespace {

// An id match in any live session wins over a name match, so a name equal to another session's id
// never resolves by name. Exited sessions are skipped.
SessionRecord* find_live(DaemonState& state, std::string_view ref) {
  for (auto& s : state.sessions)
    if (!s.exit_status && s.id == ref) return &s;
  for (auto& s : state.sessions)
    if (!s.exit_status && s.name == ref) return &s;
  return nullptr;
}

bool anyone_attached(const DaemonState& state, const std::string& id) {
  for (const auto& c : state.clients)
    for (const auto& a : c.attachments)
      if (a.session == id) return true;
  return false;
}

Attachment* attachment_to(ClientRecord& client, const std::string& id) {
  for (auto& a : client.attachments)
    if (a.session == id) return &a;
  return nullptr;
}

}  // namespace

// Without a VT the snapshot is empty.
std::string vt_request_snapshot(SessionRecord& session) {
  if (!session.io.vt) return {};
  return vt_snapshot(*session.io.vt, true);
}

// Clears the unattached time. If output had spilled, it wakes the spill and asks the VT to stop
// spilling.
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

// Records whether the agent was awaiting when the last client left, then clears that hint.
void session_mark_unattached(SessionRecord& session, MonotonicTime now) {
  SessionIo& io = session.io;
  io.unattached_since = now;
  io.watched = false;
  io.left_awaiting = io.pane.prompt.agent_state == AgentHintState::Awaiting;
  io.pane.prompt.agent_state = AgentHintState::None;
}

// Resumes at request.from only when the ring can still supply it. Otherwise the client starts at
// the ring's end with a snapshot and reset set. For example, with total 10000 and from 9000
// resumable, the offset is 9000 with no snapshot; with no from, the offset is 10000 with a
// snapshot.
void handle_attach(DaemonState& state, size_t client_index, const proto::Attach& request, MonotonicTime) {
  SessionRecord* s = find_live(state, request.pane_id);
  if (!s) {
    client_queue_message(state.clients[client_index], proto::Detach{request.pane_id, std::string("gone")});
    return;
  }
  // Checked before this client's old attachment is erased below, so a re-attach by the same client
  // does not mark the session again.
  if (!anyone_attached(state, s->id)) session_mark_attached(*s);

  const uint64_t end = s->io.ring.total();
  uint64_t start = end;
  bool reset = true;
  std::string snapshot;
  if (request.from && session_io_can_resume(s->io, *request.from)) {
    start = *request.from;
    reset = false;
  } else {
    snapshot = vt_request_snapshot(*s);
  }

  ClientRecord& client = state.clients[client_index];
  const std::string client_id = client.hello ? client.hello->client_id : std::string();
  // Keyed by session and then by the hello's client id. Clients without a hello all share the
  // empty id.
  InputSeqEntry& seq = state.input_seq_table[s->id][client_id];
  uint64_t q = 0;
  // With input_seq, everything delivered counts as acknowledged, and the delivered count is sent
  // back. Without it the entry restarts at zero.
  if (request.input_seq) {
    seq.acknowledged = seq.delivered;
    q = seq.delivered;
  } else {
    seq = InputSeqEntry{};
  }

  // Replaces any attachment this client had to the session. The pane number is always fresh.
  std::erase_if(client.attachments, [&](const Attachment& a) { return a.session == s->id; });
  const uint32_t pane = client.pane_counter++;
  Attachment a;
  a.session = s->id;
  a.pane = pane;
  a.sent = a.acknowledged = start;
  a.attached_at = state.now();
  client.attachments.push_back(std::move(a));

  proto::AttachOk ok;
  ok.pane_id = s->id;
  ok.cols = s->cols;
  ok.rows = s->rows;
  ok.snapshot = std::move(snapshot);
  // The epoch is always 0 and the size mode is always Host here.
  ok.epoch = 0;
  ok.size_mode = proto::SizeMode::Host;
  ok.offset = start;
  ok.reset = reset;
  ok.input_seq = q;
  client_queue_message(client, std::move(ok));
  daemon_log(state, vorn::format("attach session {} by {} from={} -> offset={}{}", s->id, client_label(client),
                                 request.from ? std::to_string(*request.from) : std::string("-"), start,
                                 reset ? " (snapshot)" : ""));
}

// The first session matching by id or name decides, even when this client has no attachment to it.
// The ack is capped at what was sent and never moves back. For example, with acknowledged 500 and
// sent 800, a received 900 gives 800 and a received 300 keeps 500.
void handle_ack(DaemonState& state, size_t client_index, const proto::Ack& request) {
  for (auto& s : state.sessions) {
    if (s.id != request.pane_id && s.name != request.pane_id) continue;
    if (Attachment* a = attachment_to(state.clients[client_index], s.id))
      a->acknowledged = std::max(a->acknowledged, std::min(request.received, a->sent));
    return;
  }
}

// Ignored unless this client is attached to the session.
void handle_resync_request(DaemonState& state, size_t client_index, const proto::ResyncRequest& request) {
  SessionRecord* s = find_session(state, request.pane_id);
  if (!s) return;
  ClientRecord& client = state.clients[client_index];
  if (!attachment_to(client, s->id)) return;
  session_send_resync(state, client, s->id);
}

void handle_detach(DaemonState& state, size_t client_index, const proto::Detach& request, MonotonicTime now) {
  SessionRecord* s = find_session(state, request.pane_id);
  if (!s) return;
  detach_client(state, client_index, s->id, now);
}

// session_after_detach runs only when an attachment was removed, so repeating a detach has no
// further effect.
void detach_client(DaemonState& state, size_t client_index, const std::string& session_id, MonotonicTime now) {
  const size_t removed = std::erase_if(state.clients[client_index].attachments,
                                       [&](const Attachment& a) { return a.session == session_id; });
  if (removed > 0) session_after_detach(state, session_id, now);
}

}  // namespace vorn::daemon
