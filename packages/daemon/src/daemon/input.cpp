// Input, size claims and agent hints from attached clients. Nothing here is
// ever answered with an error: unknown panes and repeated sequences are
// dropped.
#include "vorn/daemon/daemon/input.hpp"

#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/session_queue.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/session/pty.hpp"
#include "vorn/daemon/session/vt.hpp"

namespace vorn::daemon {

namespace {

// Builds a Resize carrying the session's current size, always in Host size mode; session_set_size
// broadcasts it and session_apply_size_claims sends it to a lone requester.
session_proto::Resize resize_message(const SessionRecord& s) {
  session_proto::Resize msg;
  msg.pane_id = s.id;
  msg.cols = s.cols;
  msg.rows = s.rows;
  msg.size_mode = session_proto::SizeMode::Host;
  return msg;
}

// (last activity, attach time): activity beats none, later beats earlier.
bool claim_beats(const Attachment& a, const Attachment& b) {
  // An attachment that has been active beats one that never was, whatever the attach times;
  // between two active ones the later activity wins, e.g. activity at 5 s beats activity at 3 s,
  // and only equal activity, or none on both, falls back to the later attach time.
  if (a.last_active_at.has_value() != b.last_active_at.has_value()) return a.last_active_at.has_value();
  if (a.last_active_at && *a.last_active_at != *b.last_active_at) return *a.last_active_at > *b.last_active_at;
  return a.attached_at > b.attached_at;
}

// The pane's agent state that a hint announces.
session_proto::AgentState agent_state_of(session_proto::AgentHintState s) {
  switch (s) {
    case session_proto::AgentHintState::Idle: return session_proto::AgentState::Idle;
    case session_proto::AgentHintState::Busy: return session_proto::AgentState::Processing;
    case session_proto::AgentHintState::Awaiting: return session_proto::AgentState::AwaitingInput;
  }
  return session_proto::AgentState::Idle;
}

// Maps the wire hint to the daemon's own hint enum; an out-of-range value falls to None here,
// while agent_state_of falls to Idle.
AgentHintState hint_state(session_proto::AgentHintState s) {
  switch (s) {
    case session_proto::AgentHintState::Idle: return AgentHintState::Idle;
    case session_proto::AgentHintState::Busy: return AgentHintState::Busy;
    case session_proto::AgentHintState::Awaiting: return AgentHintState::Awaiting;
  }
  return AgentHintState::None;
}

}  // namespace

// The pane number selects one of this client's attachments; input for a pane the client is not
// attached to is dropped before the sequence table or the activity time is touched.
void handle_client_input(DaemonState& state, size_t client_index, uint32_t pane, bool sequenced, uint64_t seq,
                         std::string bytes, MonotonicTime now) {
  ClientRecord& client = state.clients[client_index];
  Attachment* a = nullptr;
  for (auto& candidate : client.attachments)
    if (candidate.pane == pane) {
      a = &candidate;
      break;
    }
  if (!a) return;
  if (sequenced) {
    // Clients without a hello all share one entry per session under the same id.
    const std::string client_id = client.hello ? client.hello->client_id : std::string();
    InputSeqEntry& entry = state.input_seq_table[a->session][client_id];
    // Only a sequence above the last delivered one passes, so gaps are accepted: with delivered 7,
    // sequences 5 and 7 are dropped and 10 is applied and recorded.
    if (seq <= entry.delivered) return;  // applied before
    entry.delivered = seq;
  }
  SessionRecord* s = session_by_id(state, a->session);
  if (s && !bytes.empty()) {
    // Appended behind any bytes a short write left unwritten, so the order of keystrokes is kept.
    s->pending_input += bytes;
    s->io.user_typed = true;
    s->io.pane.prompt.typed_since_prompt = true;  // holds the queue until the next prompt
    // Written in the turn it arrived; only a short write waits for POLLOUT.
    session_write_input(*s);
  }
  // Set even for empty input or a vanished session, which makes this client the most recent in
  // claim_beats.
  a->last_active_at = now;
  // Fresh activity can make this client's claim win, so claims are re-run when its claimed size
  // differs from the session's; no requester is passed, so only a real change sends anything.
  if (a->claim && (!s || s->cols != a->claim->cols || s->rows != a->claim->rows)) {
    const std::string id = a->session;
    session_apply_size_claims(state, id, std::nullopt);
  }
}

// Zero sizes, unknown panes and clients not attached to the pane are ignored; the claim is clamped
// to the VT's limits before it is stored.
void handle_resize(DaemonState& state, size_t client_index, const session_proto::Resize& request, MonotonicTime now) {
  SessionRecord* s = find_session(state, request.pane_id);
  if (!s || request.cols == 0 || request.rows == 0) return;
  Attachment* a = client_attachment(state.clients[client_index], s->id);
  if (!a) return;
  a->claim = SizeClaimRecord{vt_clamp_columns(request.cols), vt_clamp_lines(request.rows)};
  a->last_active_at = now;
  const std::string id = s->id;
  // Passing the requester makes sure it hears the current size even when its claim loses or
  // changes nothing.
  session_apply_size_claims(state, id, client_index);
}

// Scans every client's attachment to the session and keeps the best claim by claim_beats;
// attachments without a claim do not take part, and with no claim at all the size stays as it is.
void session_apply_size_claims(DaemonState& state, const std::string& session_id, std::optional<size_t> requester) {
  const Attachment* winner = nullptr;
  for (const auto& c : state.clients) {
    const Attachment* a = client_attachment(c, session_id);
    if (!a || !a->claim) continue;
    if (!winner || claim_beats(*a, *winner)) winner = a;
  }
  if (!winner) return;
  SessionRecord* s = session_by_id(state, session_id);
  if (!s) return;
  if (session_set_size(state, *s, winner->claim->cols, winner->claim->rows)) return;
  // The index is checked against the client list and the attachment looked up again, so a
  // requester that is gone or detached gets nothing.
  if (requester && *requester < state.clients.size() && client_attachment(state.clients[*requester], session_id))
    client_queue_message(state.clients[*requester], resize_message(*s));
}

// Returns false for a zero size or the current size, e.g. 80x24 to 80x24; 80x24 to 100x30 resizes
// the PTY (its result is ignored) and the VT, marks the pane list dirty and sends the Resize to
// every client attached to the session.
bool session_set_size(DaemonState& state, SessionRecord& s, uint16_t cols, uint16_t rows) {
  if (cols == 0 || rows == 0 || (cols == s.cols && rows == s.rows)) return false;
  if (s.pty) (void)pty_set_window_size(s.pty.get(), cols, rows);
  if (s.io.vt) vt_send(*s.io.vt, VtRequest::set_size(cols, rows));
  s.cols = cols;
  s.rows = rows;
  state.pane_list_dirty = true;
  const session_proto::Resize msg = resize_message(s);
  for (auto& c : state.clients)
    if (client_attachment(c, s.id)) client_queue_message(c, msg);
  return true;
}

// Hints need no attachment; an unknown pane is dropped. The agent's name comes from the hint's
// kind, else the name already known, else "agent".
void handle_agent_hint(DaemonState& state, const session_proto::AgentHint& hint, MonotonicTime now) {
  SessionRecord* s = find_session(state, hint.pane_id);
  if (!s) return;
  PaneState& pane = s->io.pane;
  pane.prompt.agent_hinted = true;
  pane.prompt.agent_state = hint_state(hint.state);
  const std::string name = hint.kind ? *hint.kind : pane.agent ? pane.agent->name : std::string("agent");
  const session_proto::AgentState agent_state = agent_state_of(hint.state);
  // The agent record is replaced, and pane_changed set for the next broadcast, only when name or
  // state differ or the old record carries a session id, which the new record drops.
  if (!pane.agent || pane.agent->name != name || pane.agent->state != agent_state || pane.agent->session_id) {
    pane.agent = PaneAgent{name, agent_state, std::nullopt};
    pane.pane_changed = true;
  }
  // Text waiting for an idle agent goes out now, not at the next tick.
  session_queue_check(*s, now);
}

}  // namespace vorn::daemon
