// The outbound operations of E2eSession: guards, bookkeeping, one sealed
// message each.
#include "vorn/yonder/session/outbound.hpp"

#include <algorithm>
#include <limits>

#include "vorn/base/base64.hpp"

namespace vorn::yonder {
namespace {

// Builds the session messages that the host and client send. Most senders first run the role
// guard, the joined guard or both, then update the session's bookkeeping, then pass one message to
// e2e_send_message to be sealed and queued. A pane's number is its position in attached, and flows
// is indexed by the same number; number_pane keeps the two the same length. Detaching only marks
// the number in detached, so a later attach reuses the number and flow record with a raised epoch.
// The client's viewport wishes wait in wanted_viewport and go out only through flush_viewport,
// which records each one sent in sent_viewport.
SessionStatus guard_role(const E2eSession& s, E2eRole wanted) {
  if (s.role() != wanted) return SessionError::wrong_role(role_name(s.role()));
  return {};
}

// Closed is tested first, so a closed session reports closed rather than not_established;
// Handshake and Established both report not_established.
SessionStatus guard_joined(const E2eSession& s) {
  if (s.state == E2eSessionState::Closed) return SessionError::closed();
  if (s.state != E2eSessionState::Joined) return SessionError::not_established();
  return {};
}

// Role is checked before state, so a wrong-role call reports wrong_role even on a closed session.
SessionStatus guard(const E2eSession& s, E2eRole wanted) {
  VORN_TRY(guard_role(s, wanted));
  return guard_joined(s);
}

// Copies the 32 key bytes unchanged into a std::string, the form base64url_encode takes here.
std::string text_of(const Key32& k) { return std::string(k.begin(), k.end()); }

// Finds the pane or appends it with a fresh flow record.
std::uint32_t number_pane(E2eSession& s, std::string_view pane_id) {
  if (auto n = s.pane_number(pane_id)) return *n;
  // Appending to both vectors together keeps attached and flows the same length, so the returned
  // index attached.size() - 1 is valid in flows; with two panes already numbered, a new pane gets
  // 2.
  s.attached.emplace_back(pane_id);
  s.flows.emplace_back();
  return static_cast<std::uint32_t>(s.attached.size() - 1);
}

// A pane with no sizing entry reports SizeMode::Host and no size_by, which is what
// e2e_set_pane_entry leaves after it is called without a mode.
void sizing_of(const E2eSession& s, std::string_view pane_id, session_proto::SizeMode& mode,
               std::optional<std::string>& size_by) {
  auto it = s.sizing.find(pane_id);
  mode = it == s.sizing.end() ? session_proto::SizeMode::Host : it->second.mode;
  size_by = it == s.sizing.end() ? std::nullopt : it->second.size_by;
}

}  // namespace

// Re-sends the pane's wanted viewport when it differs from the last one sent
// and the host shares sizing for an attached pane.
SessionStatus flush_viewport(E2eSession& s, std::string_view pane_id) {
  auto wish = s.wanted_viewport.find(pane_id);
  // Nothing is sent when no wish is recorded, or when the wish equals the last viewport sent, so
  // repeating the same viewport produces one message.
  if (wish == s.wanted_viewport.end()) return {};
  auto sent = s.sent_viewport.find(pane_id);
  if (sent != s.sent_viewport.end() && sent->second == wish->second) return {};
  // Until the session is joined, JOIN_OK granted shared sizing and the pane is attached, the wish
  // stays pending and a later call can send it.
  if (!s.joined() || !s.join_ok || s.join_ok->sizing != session_proto::Sizing::Shared || !s.pane_attached(pane_id))
    return {};
  VORN_TRY(e2e_send_message(
      s, session_proto::Viewport{std::string(pane_id), wish->second.cols, wish->second.rows, wish->second.visible}));
  // sent_viewport changes only after a successful send, so a failed send leaves the wish pending
  // for the next flush.
  s.sent_viewport[std::string(pane_id)] = wish->second;
  return {};
}

SessionStatus e2e_send_join(E2eSession& s, const std::optional<std::string>& pin) {
  VORN_TRY(guard_role(s, E2eRole::Client));
  // The key block is needed because the pin proof is computed from it, and it exists only after
  // the HELLO exchange.
  if (!s.hello_accepted || !s.secrets.key_block) return SessionError::not_established();
  session_proto::Join join;
  join.candidates = s.options.candidates;
  // The pin itself is not sent, only the proof computed from the key block and the pin,
  // base64url-encoded.
  if (pin) join.pin_proof = base64url_encode(text_of(pin_proof(*s.secrets.key_block, *pin)));
  return e2e_send_message(s, join);
}

SessionStatus e2e_send_join_fail(E2eSession& s, session_proto::JoinFailReason reason,
                                 std::optional<std::uint32_t> tries_left) {
  VORN_TRY(guard_role(s, E2eRole::Host));
  // Records the refusal for take_join_refusal; NotPaired leaves last_refusal as it was.
  switch (reason) {
    case session_proto::JoinFailReason::Pin: s.last_refusal = JoinRefusal::Pin; break;
    case session_proto::JoinFailReason::PinRetired: s.last_refusal = JoinRefusal::PinRetired; break;
    case session_proto::JoinFailReason::Disabled: s.last_refusal = JoinRefusal::Disabled; break;
    case session_proto::JoinFailReason::NotPaired: break;
  }
  return e2e_send_message(s, session_proto::JoinFail{reason, tries_left});
}

SessionResult<std::uint32_t> e2e_send_attach_ok(E2eSession& s, std::string_view pane_id, std::uint16_t cols,
                                                std::uint16_t rows, std::string_view snapshot,
                                                const std::optional<AttachResume>& resume) {
  VORN_TRY(guard(s, E2eRole::Host));
  // fresh must be read before number_pane, which always finds the pane afterwards.
  const bool fresh = !s.pane_number(pane_id);
  std::uint32_t n = number_pane(s, pane_id);
  // Removing the number from detached makes pane_attached true again for a reattached pane.
  s.detached.erase(n);
  PaneFlow& f = s.flows[n];
  // A first attach starts at epoch 1; a reattach zeroes the flow counters and raises the epoch by
  // one, so epoch 3 becomes 4.
  f = PaneFlow{0, 0, fresh ? 1u : f.epoch + 1};

  session_proto::AttachOk ok;
  ok.pane_id = std::string(pane_id);
  ok.permission = s.options.permission;
  ok.cols = cols;
  ok.rows = rows;
  ok.snapshot = base64_encode(snapshot);
  ok.epoch = f.epoch;
  sizing_of(s, pane_id, ok.size_mode, ok.size_by);
  // Without a resume, offset, reset and input_seq keep their AttachOk defaults.
  if (resume) {
    ok.offset = resume->offset;
    ok.reset = resume->reset;
    ok.input_seq = resume->input_seq;
  }
  VORN_TRY(e2e_send_message(s, ok));
  // The returned number is the one Output messages for this pane carry in place of its id.
  return n;
}

SessionStatus e2e_send_detach(E2eSession& s, std::string_view pane_id, std::optional<std::string> reason) {
  // The pane keeps its number and flow record; an unknown pane_id is still sent, with nothing
  // marked.
  if (auto n = s.pane_number(pane_id)) s.detached.insert(*n);
  return e2e_send_message(s, session_proto::Detach{std::string(pane_id), std::move(reason)});
}

SessionStatus e2e_send_resync(E2eSession& s, std::string_view pane_id, std::string_view snapshot, std::uint16_t cols,
                              std::uint16_t rows, std::optional<std::uint64_t> offset) {
  VORN_TRY(guard(s, E2eRole::Host));
  auto n = s.pane_number(pane_id);
  // A pane marked detached still has a number, so it passes this check.
  if (!n) return SessionError::pane_not_attached(pane_id);
  PaneFlow& f = s.flows[*n];
  // Zeroing the counters restarts the unacked-byte count that gates e2e_send_output, and the
  // raised epoch marks the new snapshot.
  f = PaneFlow{0, 0, f.epoch + 1};
  session_proto::Resync r;
  r.pane_id = std::string(pane_id);
  r.cols = cols;
  r.rows = rows;
  r.snapshot = base64_encode(snapshot);
  r.epoch = f.epoch;
  sizing_of(s, pane_id, r.size_mode, r.size_by);
  r.offset = offset;
  return e2e_send_message(s, r);
}

SessionStatus e2e_send_pane_peeked(E2eSession& s, std::uint32_t request_id, std::string_view pane_id,
                                   std::optional<PeekResult> result, std::optional<std::string> error) {
  VORN_TRY(guard(s, E2eRole::Host));
  session_proto::PanePeeked p;
  p.request_id = request_id;
  p.pane_id = std::string(pane_id);
  // Without a result, cols, rows and snapshot stay unset and only the error is carried.
  if (result) {
    p.cols = result->cols;
    p.rows = result->rows;
    p.snapshot = base64_encode(result->snapshot);
  }
  p.error = std::move(error);
  return e2e_send_message(s, p);
}

SessionStatus e2e_send_pane_opened(E2eSession& s, std::uint32_t request_id, std::optional<std::string> pane_id,
                                   std::optional<std::string> error) {
  VORN_TRY(guard(s, E2eRole::Host));
  return e2e_send_message(s, session_proto::PaneOpened{request_id, std::move(pane_id), std::move(error)});
}

SessionStatus e2e_send_input_ack(E2eSession& s, std::string_view pane_id, std::uint64_t seq) {
  VORN_TRY(guard(s, E2eRole::Host));
  return e2e_send_message(s, session_proto::InputAck{std::string(pane_id), seq});
}

SessionStatus e2e_send_host_reply(E2eSession& s, std::uint32_t request_id, bool ok, std::optional<JsonValue> result,
                                  std::optional<std::string> error) {
  VORN_TRY(guard(s, E2eRole::Host));
  return e2e_send_message(s, session_proto::HostReply{request_id, ok, std::move(result), std::move(error)});
}

SessionStatus e2e_send_upload_done(E2eSession& s, std::uint32_t transfer_id, std::optional<std::string> path,
                                   std::optional<std::string> error) {
  VORN_TRY(guard_role(s, E2eRole::Host));
  return e2e_send_message(s, session_proto::UploadDone{transfer_id, std::move(path), std::move(error)});
}

SessionStatus e2e_send_tunnel_opened(E2eSession& s, std::uint32_t tunnel_id, std::optional<std::string> error) {
  VORN_TRY(guard(s, E2eRole::Host));
  const bool ok = !error;
  // A refused tunnel is dropped from tunnels, so later data for that id fails with
  // tunnel_not_open.
  if (!ok) s.tunnels.erase(tunnel_id);
  return e2e_send_message(s, session_proto::TunnelOpened{tunnel_id, ok, std::move(error)});
}

SessionStatus e2e_send_pane_state(E2eSession& s, session_proto::PaneState state) {
  VORN_TRY(guard_role(s, E2eRole::Host));
  // An empty cwd is sent as absent.
  if (state.cwd && state.cwd->empty()) state.cwd.reset();
  return e2e_send_message(s, state);
}

SessionStatus e2e_send_viewport(E2eSession& s, std::string_view pane_id, std::uint16_t cols, std::uint16_t rows,
                                bool visible) {
  VORN_TRY(guard_role(s, E2eRole::Client));
  // The wish is stored before flushing, so it is kept for a later flush even when it cannot be
  // sent now.
  s.wanted_viewport[std::string(pane_id)] = ViewportWish{cols, rows, visible};
  return flush_viewport(s, pane_id);
}

SessionStatus e2e_set_pane_entry(E2eSession& s, std::string_view pane_id, std::optional<session_proto::SizeMode> mode,
                                 std::optional<std::string> size_by) {
  // Removing the entry makes sizing_of fall back to SizeMode::Host with no size_by.
  if (!mode) {
    if (auto it = s.sizing.find(pane_id); it != s.sizing.end()) s.sizing.erase(it);
    return {};
  }
  s.sizing[std::string(pane_id)] = PaneSizing{*mode, std::move(size_by)};
  return {};
}

SessionStatus e2e_send_output(E2eSession& s, std::string_view pane_id, std::string_view bytes) {
  VORN_TRY(guard(s, E2eRole::Host));
  auto n = s.pane_number(pane_id);
  // Output needs a numbered pane that is not marked detached.
  if (!n || !s.pane_attached(*n)) return SessionError::pane_not_attached(pane_id);
  // The window is tested on bytes unacked before this write, so one write may pass it: with a
  // limit of 1000 and 900 unacked, a 500-byte write is sent, leaving 1400 and closing the window.
  if (!s.output_window_open(pane_id)) return SessionError::backpressure(pane_id, s.unacked_bytes(pane_id));
  VORN_TRY(e2e_send_message(s, session_proto::Output{*n, std::string(bytes)}));
  PaneFlow& f = s.flows[*n];
  // Bytes are counted only after the send succeeded, and the sum saturates at the largest uint64
  // value instead of wrapping.
  f.sent = bytes.size() > std::numeric_limits<std::uint64_t>::max() - f.sent ? std::numeric_limits<std::uint64_t>::max()
                                                                             : f.sent + bytes.size();
  return {};
}

SessionStatus e2e_send_input(E2eSession& s, std::string_view pane_id, std::string_view bytes) {
  VORN_TRY(guard(s, E2eRole::Client));
  auto n = s.pane_number(pane_id);
  // Input needs only a pane number, so a pane marked detached still accepts it.
  if (!n) return SessionError::pane_not_attached(pane_id);
  return e2e_send_message(s, session_proto::Input{*n, std::string(bytes)});
}

SessionResult<std::uint64_t> e2e_send_input_seq(E2eSession& s, std::string_view pane_id, std::string_view bytes) {
  VORN_TRY(guard(s, E2eRole::Client));
  auto n = s.pane_number(pane_id);
  if (!n) return SessionError::pane_not_attached(pane_id);
  // The per-pane counter starts at 0 on first use, so the first sequence number is 1.
  std::uint64_t& last = s.last_input_seq[std::string(pane_id)];
  if (last == std::numeric_limits<std::uint64_t>::max()) return SessionError::counter_exhausted();
  // The counter is raised only after a successful send, so a failed send reuses the same number
  // next time.
  VORN_TRY(e2e_send_message(s, session_proto::InputSeq{*n, last + 1, std::string(bytes)}));
  return ++last;
}

SessionStatus e2e_send_tunnel_open(E2eSession& s, std::uint32_t tunnel_id, std::uint16_t port) {
  VORN_TRY(guard(s, E2eRole::Client));
  // Registering the id before the host answers lets e2e_send_tunnel_data pass its check for this
  // tunnel at once.
  s.tunnels.insert(tunnel_id);
  return e2e_send_message(s, session_proto::TunnelOpen{tunnel_id, port});
}

SessionStatus e2e_send_tunnel_data(E2eSession& s, std::uint32_t tunnel_id, std::string_view bytes) {
  // Either role may send tunnel data once joined.
  VORN_TRY(guard_joined(s));
  if (!s.tunnels.contains(tunnel_id)) return SessionError::tunnel_not_open(tunnel_id);
  return e2e_send_message(s, session_proto::TunnelData{tunnel_id, std::string(bytes)});
}

SessionStatus e2e_send_tunnel_close(E2eSession& s, std::uint32_t tunnel_id) {
  VORN_TRY(guard_joined(s));
  // The id is removed before sending, and a close for an unknown id is still sent.
  s.tunnels.erase(tunnel_id);
  return e2e_send_message(s, session_proto::TunnelClose{tunnel_id});
}

}  // namespace vorn::yonder
