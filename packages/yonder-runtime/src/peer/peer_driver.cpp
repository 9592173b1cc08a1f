// The device-side session driver: joining over the relay or a cached direct
// address, racing JOIN_OK's candidates, switching legs, the requester's
// commands and the acknowledgement policy that paces the host's output.
#include "vorn/yonder_runtime/peer/peer_driver.hpp"

#include <algorithm>
#include <limits>

#include "vorn/base/format.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/session_proto/words.hpp"
#include "vorn/yonder/session/outbound.hpp"

namespace vorn::yonder_runtime {

namespace {

using yonder::E2eRole;
using yonder::E2eSession;
using yonder::E2eSessionState;
using yonder::SessionError;
using yonder::SessionStatus;

// Drives the device side of a session as a state machine: relay connections, relay messages,
// direct probe results and requester commands change PeerDriver and append PeerDriverActions,
// which the caller drains with take_actions. The phase runs TryingCached or Relay, then Racing
// when JOIN_OK offers direct candidates, then Joined, and finally Ended. The attempt counter tags
// every relay leg and probe round, so results from a superseded attempt are dropped or handed
// back. peer_settle turns the session's events into PeerEvents for the worker, and peer_flush
// moves outbound frames onto the leg's socket after each step.
void push_event(PeerDriver& d, PeerEvent event) { d.actions.push_back(peer_action::ToWorker{std::move(event)}); }

// Joins the items as "[a, b]"; an empty list gives "[]".
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + "]";
}

// Pre-increments, so the first attempt is 1 and each new leg or probe round gets a number above
// every earlier one. Connection and probe results are checked against it.
std::uint64_t next_attempt(PeerDriver& d) { return ++d.attempt; }

void open_relay_leg(PeerDriver& d) {
  d.phase = PeerPhase::Relay;
  d.actions.push_back(peer_action::OpenRelayLeg{next_attempt(d)});
}

// outstanding_probes starts at the address count so peer_handle_direct_result can tell when the
// last probe has failed. attempt_in_flight marks which round's results still count.
void start_probes(PeerDriver& d, const std::vector<std::string>& addrs, std::uint32_t limit) {
  std::uint64_t attempt = next_attempt(d);
  d.attempt_in_flight = attempt;
  d.outstanding_probes = addrs.size();
  d.actions.push_back(peer_action::ProbeDirect{addrs, attempt, limit});
}

// Guards 2 and 3 of the commands: a client session that is joined.
SessionStatus joined_client(const E2eSession& s) {
  // Role is checked before state, so a non-client session reports wrong_role even when it is
  // closed.
  if (s.role() != E2eRole::Client) return SessionError::wrong_role(yonder::role_name(s.role()));
  if (s.state == E2eSessionState::Closed) return SessionError::closed();
  if (s.state != E2eSessionState::Joined) return SessionError::not_established();
  return {};
}

// Sends BYE; once it is queued the session counts as closed.
void send_bye(E2eSession& s, std::string reason) {
  // If the send fails, the state is left unchanged.
  if (yonder::e2e_send_message(s, session_proto::Bye{std::move(reason)}).ok()) s.state = E2eSessionState::Closed;
}

// Queues the session's frames on a leg's socket.
void flush_leg(ConnLeg& leg) {
  // Frames go out in order. A false push ends the drain, and frames still in outbound wait for the
  // next flush.
  while (!leg.session.outbound.empty()) {
    yonder::Bytes frame = std::move(leg.session.outbound.front());
    leg.session.outbound.pop_front();
    if (!leg.socket.push(yonder_transport::RelayOutgoing::binary(std::string(frame.begin(), frame.end())))) return;
  }
}

// The push result is ignored, and the leg is torn down either way.
void close_leg(ConnLeg& leg) { (void)leg.socket.push(yonder_transport::RelayOutgoing::close()); }

void on_join_ok(PeerDriver& d, const session_proto::JoinOk& ok) {
  std::vector<std::string> candidates = direct_candidate_list(ok.direct);
  // Without prefer_direct, the join completes on the relay at once.
  if (!d.prefer_direct) {
    peer_finish_join(d, ok, "relay");
    return;
  }
  // A race starts only in the Relay phase with at least one TCP candidate. The JOIN_OK waits in
  // pending_join_ok until a probe wins or every probe fails.
  if (d.phase == PeerPhase::Relay && !candidates.empty()) {
    d.phase = PeerPhase::Racing;
    d.pending_join_ok = ok;
    peer_log(d, 2, vorn::format("direct: racing {} (3 s)", list_text(candidates)));
    start_probes(d, candidates, kRaceProbeSecs);
    return;
  }
  if (d.phase == PeerPhase::Relay) peer_log(d, 1, "prefer_direct but JOIN_OK.direct was null (host has no listener)");
  peer_finish_join(d, ok, "relay");
}

// ATTACH_OK moves a pane from awaiting_approval to approved_panes, and DETACH removes it from
// both. Output without a pane id is dropped, and event kinds not listed are ignored.
void settle_event(PeerDriver& d, yonder::E2eEvent& event) {
  std::visit(Overload{
                 [&](yonder::ev::JoinOk& ok) { on_join_ok(d, ok); },
                 [&](yonder::ev::JoinFailed& f) {
                   std::string reason(session_proto::to_word(f.reason));
                   // tries_left is logged only for pin failures, but peer_end gets it for every
                   // failure and passes it on in Failed when the session never joined.
                   if (f.reason == session_proto::JoinFailReason::Pin)
                     peer_log(d, 1, "JOIN_FAIL pin, tries_left=" + tries_left_text(f.tries_left));
                   peer_end(d, std::move(reason), f.tries_left);
                 },
                 [&](yonder::ev::PaneList& m) { push_event(d, peer_ev::PaneList{std::move(m.panes)}); },
                 [&](yonder::ev::AttachOk& m) {
                   d.awaiting_approval.erase(m.pane_id);
                   d.approved_panes.insert(m.pane_id);
                   push_event(d, std::move(m));
                 },
                 [&](yonder::ev::Detach& m) {
                   d.awaiting_approval.erase(m.pane_id);
                   d.approved_panes.erase(m.pane_id);
                   push_event(d, peer_ev::Detached{std::move(m.pane_id), std::move(m.reason)});
                 },
                 [&](yonder::ev::Output& m) {
                   if (m.pane_id) push_event(d, peer_ev::Output{std::move(*m.pane_id), std::move(m.data)});
                 },
                 [&](yonder::ev::Resize& m) { push_event(d, std::move(m)); },
                 [&](yonder::ev::Resync& m) { push_event(d, std::move(m)); },
                 [&](yonder::ev::UploadDone& m) { push_event(d, std::move(m)); },
                 [&](yonder::ev::PaneOpened& m) { push_event(d, std::move(m)); },
                 [&](yonder::ev::PaneState& m) { push_event(d, std::move(m)); },
                 [&](yonder::ev::Bye& m) { peer_end(d, std::move(m.reason)); },
                 [&](auto&) {},
             },
             event);
}

// The command texts of a failed send.
void log_failure(PeerDriver& d, std::string text) { peer_log(d, 1, std::move(text)); }

SessionStatus send_input(ConnLeg& leg, const peer_cmd::Input& c) {
  E2eSession& s = leg.session;
  // Role is checked first, then the pane lookup, then the joined guard. So a client with no such
  // pane reports pane_not_attached even before joining.
  if (s.role() != E2eRole::Client) return SessionError::wrong_role(yonder::role_name(s.role()));
  auto n = s.pane_number(c.pane_id);
  if (!n) return SessionError::pane_not_attached(c.pane_id);
  VORN_TRY(joined_client(s));
  return yonder::e2e_send_message(s, session_proto::Input{*n, c.bytes});
}

SessionStatus send_size_claim(ConnLeg& leg, const peer_cmd::SizeClaim& c) {
  E2eSession& s = leg.session;
  VORN_TRY(joined_client(s));
  // SIZE_CLAIM needs shared sizing in the stored JOIN_OK and an attached pane. With extend, the
  // pane's sent_viewport entry is erased and flush_viewport runs before the claim, and a failed
  // flush aborts the claim.
  if (!s.join_ok || s.join_ok->sizing != session_proto::Sizing::Shared) return SessionError::sizing_not_shared();
  if (!s.pane_number(c.pane_id)) return SessionError::pane_not_attached(c.pane_id);
  if (c.extend) {
    s.sent_viewport.erase(c.pane_id);
    VORN_TRY(yonder::flush_viewport(s, c.pane_id));
  }
  return yonder::e2e_send_message(s, session_proto::SizeClaim{c.pane_id, c.extend});
}

// Pane open and upload need a joined driver with a leg before the session's
// own guards; their failure is a text either way.
std::optional<std::string> failure_of(const SessionStatus& st) {
  if (st.ok()) return std::nullopt;
  return st.error().text();
}

// Returns nullopt on success; otherwise the text that run_command reports back in PaneOpened.
std::optional<std::string> send_pane_open(PeerDriver& d, const peer_cmd::PaneOpen& c) {
  if (d.phase != PeerPhase::Joined || !d.leg) return "not joined yet";
  E2eSession& s = d.leg->session;
  if (auto f = failure_of(joined_client(s))) return f;
  if (!s.join_ok || !s.join_ok->open_panes) return SessionError::open_panes_unsupported().text();
  return failure_of(yonder::e2e_send_message(s, session_proto::PaneOpen{c.request_id}));
}

SessionStatus send_upload_data(E2eSession& s, const peer_cmd::Upload& c) {
  // The size limit depends on relay_connection. UPLOAD_BEGIN carries the total size, then
  // UPLOAD_DATA goes out in kUploadPiece slices. For example, 2.5 pieces of data gives three
  // slices, the last one half full, and empty data sends only the begin. The first failed send
  // stops the loop and returns its error.
  std::uint64_t limit = s.options.relay_connection ? yonder::kRelayUploadLimit : yonder::kDirectUploadLimit;
  if (c.data.size() > limit) return SessionError::upload_too_large(c.data.size(), limit);
  VORN_TRY(yonder::e2e_send_message(s, session_proto::UploadBegin{c.transfer_id, c.file_name, c.data.size()}));
  for (std::size_t at = 0; at < c.data.size(); at += kUploadPiece)
    VORN_TRY(yonder::e2e_send_message(s, session_proto::UploadData{c.transfer_id, c.data.substr(at, kUploadPiece)}));
  return {};
}

std::optional<std::string> send_upload(PeerDriver& d, const peer_cmd::Upload& c) {
  if (d.phase != PeerPhase::Joined || !d.leg) return "not joined yet";
  E2eSession& s = d.leg->session;
  if (auto f = failure_of(joined_client(s))) return f;
  return failure_of(send_upload_data(s, c));
}

std::string error_text(const SessionStatus& st) { return st.error().text(); }

void run_command(PeerDriver& d, PeerCommand& command, std::uint64_t now_ms) {
  std::visit(Overload{
                 [&](peer_cmd::Attach& c) {
                   // An attach before Joined is queued and replayed by peer_finish_join.
                   if (d.phase == PeerPhase::Joined)
                     peer_attach_pane(d, c.pane_id);
                   else
                     d.queued_attaches.push_back(std::move(c.pane_id));
                 },
                 [&](peer_cmd::Detach& c) {
                   // Local bookkeeping is cleared even without a leg, so a detach also cancels a
                   // queued attach.
                   std::erase(d.queued_attaches, c.pane_id);
                   d.awaiting_approval.erase(c.pane_id);
                   d.approved_panes.erase(c.pane_id);
                   if (!d.leg) return;
                   if (auto st = yonder::e2e_send_detach(d.leg->session, c.pane_id, "cancelled"); !st.ok())
                     log_failure(d, vorn::format("DETACH {} failed: {}", c.pane_id, error_text(st)));
                 },
                 [&](peer_cmd::Input& c) {
                   if (!d.leg) return;
                   if (auto st = send_input(*d.leg, c); !st.ok()) log_failure(d, "INPUT failed: " + error_text(st));
                 },
                 [&](peer_cmd::OutputConsumed& c) { peer_ack_output(d, c.pane_id, c.bytes, now_ms); },
                 [&](peer_cmd::ResyncRequest& c) {
                   if (!d.leg) return;
                   SessionStatus st = joined_client(d.leg->session);
                   if (st.ok()) st = yonder::e2e_send_message(d.leg->session, session_proto::ResyncRequest{c.pane_id});
                   if (!st.ok()) log_failure(d, "RESYNC_REQUEST failed: " + error_text(st));
                 },
                 [&](peer_cmd::Viewport& c) {
                   // The wanted viewport is stored before the phase check so peer_finish_join can
                   // send it once joined.
                   d.wanted_viewports[c.pane_id] = PeerViewport{c.cols, c.rows, c.visible};
                   if (d.phase != PeerPhase::Joined || !d.leg) return;
                   if (auto st = yonder::e2e_send_viewport(d.leg->session, c.pane_id, c.cols, c.rows, c.visible);
                       !st.ok())
                     log_failure(d, "VIEWPORT failed: " + error_text(st));
                 },
                 [&](peer_cmd::SizeClaim& c) {
                   if (!d.leg) return;
                   if (auto st = send_size_claim(*d.leg, c); !st.ok())
                     log_failure(d, "SIZE_CLAIM failed: " + error_text(st));
                 },
                 [&](peer_cmd::PaneOpen& c) {
                   // A failed open is still answered through a PaneOpened event with no pane and
                   // the failure text. Upload below does the same with UploadDone.
                   if (auto failed = send_pane_open(d, c)) {
                     log_failure(d, vorn::format("PANE_OPEN #{} failed: {}", c.request_id, *failed));
                     push_event(d, peer_ev::PaneOpened{c.request_id, std::nullopt, *failed});
                   } else {
                     peer_log(d, 2, vorn::format("PANE_OPEN #{}", c.request_id));
                   }
                 },
                 [&](peer_cmd::Upload& c) {
                   if (auto failed = send_upload(d, c)) {
                     log_failure(d, vorn::format("UPLOAD #{} failed: {}", c.transfer_id, *failed));
                     push_event(d, peer_ev::UploadDone{c.transfer_id, std::nullopt, *failed});
                   } else {
                     peer_log(d, 2, vorn::format("UPLOAD #{} ({} B)", c.transfer_id, c.data.size()));
                   }
                 },
                 [&](peer_cmd::Leave&) {
                   // BYE is queued and flushed before peer_end closes the leg, so it reaches the
                   // socket ahead of the close message.
                   if (d.leg) send_bye(d.leg->session, "leave");
                   peer_flush(d);
                   peer_end(d, "left");
                 },
             },
             command);
}

}  // namespace

// Moves the actions out and clears the queue, so each action is delivered once.
std::vector<PeerDriverAction> PeerDriver::take_actions() {
  std::vector<PeerDriverAction> out(std::make_move_iterator(actions.begin()), std::make_move_iterator(actions.end()));
  actions.clear();
  return out;
}

PeerDriver peer_driver_new(const yonder::DeviceIdentity& identity, const PairKeys& keys, const PeerJoinOptions& options,
                           yonder::RandomSource random) {
  PeerDriver d;
  d.keys = keys;
  d.identity = identity;
  d.pin = options.pin;
  d.prefer_direct = options.prefer_direct;
  // An empty RandomSource falls back to yonder::random_bytes.
  d.random = random ? std::move(random) : yonder::RandomSource(yonder::random_bytes);
  return d;
}

// Only the pin and relay_connection vary per session. relay_connection also chooses the upload
// limit in send_upload_data.
yonder::E2eOptions peer_session_options(const std::optional<std::string>& pin, bool relay_connection) {
  yonder::E2eOptions o;
  o.role = E2eRole::Client;
  o.proto_version = yonder::kSessionProtoVersion;
  o.frame_id = 0;
  o.pin_tries = 3;
  o.unacked_limit = yonder::kHostUnackedLimit;
  o.join_pin = pin;
  o.auto_join = true;
  o.relay_connection = relay_connection;
  o.accepting_joins = true;
  return o;
}

yonder::SessionResult<E2eSession> peer_session_new(const PeerDriver& d, bool relay_connection) {
  return yonder::e2e_session_new(peer_session_options(d.pin, relay_connection), d.identity, d.keys.peer_sign_pk,
                                 d.keys.peer_kx_pk, d.keys.pair_secret, d.random);
}

void peer_try_cached_direct(PeerDriver& d, const std::vector<std::string>& cached) {
  // Cached addresses are probed first only when prefer_direct is set; otherwise the relay leg
  // opens at once.
  if (d.prefer_direct && !cached.empty()) {
    d.phase = PeerPhase::TryingCached;
    peer_log(d, 2, vorn::format("direct: trying cached {} (2 s)", list_text(cached)));
    start_probes(d, cached, kCachedProbeSecs);
    return;
  }
  open_relay_leg(d);
}

void peer_on_relay_connected(PeerDriver& d, const LegKey& key, RelaySocket socket) {
  // A connection from a superseded attempt, or one that arrives after the phase has moved on, is
  // closed instead of adopted.
  if (key.attempt != d.attempt || d.phase != PeerPhase::Relay) {
    (void)socket.push(yonder_transport::RelayOutgoing::close());
    return;
  }
  auto session = peer_session_new(d, true);
  if (!session.ok()) {
    peer_end(d, "session: " + session.error().text());
    (void)socket.push(yonder_transport::RelayOutgoing::close());
    return;
  }
  // Probe 0 and the attempt number let peer_handle_direct_result and peer_handle_relay_message
  // match later messages to this leg.
  d.leg.emplace(ConnLeg{std::move(session).value(), std::move(socket), "relay", key.attempt, 0, {}});
  peer_log(d, 2, std::string("relay: connected ?peer= — HELLO → JOIN") + (d.pin ? " (with pin_proof)" : ""));
  // Flushes what the new session has queued and handles any events it raised.
  peer_settle(d);
}

void peer_on_relay_refused(PeerDriver& d, const LegKey& key, std::string_view code, std::string_view message) {
  if (key.attempt != d.attempt || d.phase != PeerPhase::Relay) return;
  peer_log(d, 1, vorn::format("relay: ?peer= refused: {} {}", code, message));
  peer_end(d, std::string(code));
}

void peer_handle_relay_message(PeerDriver& d, const LegKey& key, RelayEvent event) {
  // Matching on both attempt and probe ignores messages from a relay leg released after a switch
  // to direct.
  if (!d.leg || d.leg->attempt != key.attempt || d.leg->probe != key.probe) return;
  std::visit(Overload{
                 [&](RelayEvent::Frame& f) {
                   auto st = yonder::e2e_receive_frame(
                       d.leg->session,
                       yonder::ByteView(reinterpret_cast<const std::uint8_t*>(f.frame.data()), f.frame.size()));
                   // A refused frame is only logged. The session stays open, and settle still
                   // drains any events it raised.
                   if (!st.ok()) peer_log(d, 1, "refused a frame from the host: " + st.error().text());
                   peer_settle(d);
                 },
                 [&](RelayEvent::Control& c) {
                   const JsonValue* t = c.value.is_object() ? c.value.get("t") : nullptr;
                   if (!t || !t->is_string()) return;
                   const std::string& word = *t->as_string();
                   if (word == "host.online") {
                     peer_log(d, 2, "host.online");
                   } else if (word == "host.offline") {
                     peer_log(d, 1, "host.offline — the host's inbox connection is down");
                     // host.offline ends the session in Relay, Racing or Joined, but not while
                     // cached addresses are being tried.
                     if (d.phase == PeerPhase::Relay || d.phase == PeerPhase::Racing || d.phase == PeerPhase::Joined)
                       peer_end(d, "host_offline");
                   } else {
                     peer_log(d, 3, "data CONTROL ← " + c.value.dump());
                   }
                 },
                 [&](RelayEvent::Closed& c) {
                   if (d.phase == PeerPhase::Ended) return;
                   // A close in the Relay phase reads host_offline; any other phase reads
                   // connection_lost. For example, reason "eof" during Joined gives
                   // "connection_lost: eof".
                   peer_end(d, vorn::format(d.phase == PeerPhase::Relay ? "host_offline: {}" : "connection_lost: {}",
                                            c.reason));
                 },
                 [&](RelayEvent::Text& t) { peer_log(d, 3, std::move(t.text)); },
                 [&](RelayEvent::Undecodable& u) { peer_log(d, 3, std::move(u.error)); },
             },
             event.v);
}

// Returns a connection the driver did not adopt so the caller can dispose of it. nullopt means the
// result was used or there was nothing to return.
std::optional<DirectProbeConnected> peer_handle_direct_result(PeerDriver& d, const LegKey& key,
                                                              DirectProbeResult result) {
  const bool current = d.attempt_in_flight && *d.attempt_in_flight == key.attempt;
  if (auto* failure = std::get_if<std::string>(&result.outcome)) {
    if (!current) return std::nullopt;
    peer_log(d, 1, "direct: candidate refused: " + *failure);
    // With three probes, the first two failures count down to 1 and return. The third sees 1, ends
    // the round, and falls back to the relay. Failures from a stale round are ignored.
    const bool last = d.outstanding_probes <= 1;
    if (d.outstanding_probes > 0) --d.outstanding_probes;
    if (!last) return std::nullopt;
    d.attempt_in_flight.reset();
    if (d.phase == PeerPhase::TryingCached) {
      peer_log(d, 2, "no cached address answered; using the relay");
      open_relay_leg(d);
    } else if (d.phase == PeerPhase::Racing) {
      peer_log(d, 1, "no direct candidate answered; staying on the relay");
      // exchange empties pending_join_ok, so the parked JOIN_OK finishes at most once.
      if (auto ok = std::exchange(d.pending_join_ok, std::nullopt)) peer_finish_join(d, *ok, "relay");
    }
    return std::nullopt;
  }
  auto& connected = std::get<DirectProbeConnected>(result.outcome);
  // A success from a stale round is handed back untouched.
  if (!current) return std::move(connected);
  // Only a host that proved the pair key in a sealed JOIN_OK is switched to.
  const E2eSession& s = connected.session;
  if (!s.peer_authenticated || !s.joined() || !s.join_ok) {
    // An unauthenticated connection is counted as a failure through the same path, and it is
    // returned to the caller for disposal.
    DirectProbeResult refused{std::string("the host did not complete the handshake")};
    std::optional<DirectProbeConnected> back = std::move(connected);
    peer_handle_direct_result(d, key, std::move(refused));
    return back;
  }

  // Clearing the round makes the remaining results of this attempt stale, so they are returned
  // rather than adopted.
  d.attempt_in_flight.reset();
  d.outstanding_probes = 0;
  if (d.leg) {
    // BYE is flushed before the close so the relay host sees reason=switched before the socket
    // closes.
    send_bye(d.leg->session, "switched");
    flush_leg(*d.leg);
    close_leg(*d.leg);
    peer_log(d, 2, "BYE → relay leg released with reason=switched");
    d.leg.reset();
  }
  // Adopting the probe's attempt keeps later relay-message matching pointed at the direct leg.
  d.attempt = key.attempt;
  peer_log(d, 2, "switched to direct " + connected.addr);
  d.actions.push_back(peer_action::RememberDirectAddr{connected.addr});
  // JOIN_OK is copied before the session moves into the leg.
  session_proto::JoinOk ok = *connected.session.join_ok;
  d.leg.emplace(
      ConnLeg{std::move(connected.session), std::move(connected.socket), "direct", key.attempt, key.probe, {}});
  d.pending_join_ok.reset();
  peer_finish_join(d, ok, "direct");
  return std::nullopt;
}

void peer_handle_command(PeerDriver& d, PeerCommand command, std::uint64_t now_ms) {
  // Commands after Ended are dropped. Every other command is followed by a flush.
  if (d.phase == PeerPhase::Ended) return;
  run_command(d, command, now_ms);
  peer_flush(d);
}

void peer_attach_pane(PeerDriver& d, const std::string& pane_id) {
  if (!d.leg) return;
  SessionStatus st = joined_client(d.leg->session);
  if (st.ok())
    st = yonder::e2e_send_message(d.leg->session, session_proto::Attach{pane_id, std::nullopt, std::nullopt});
  peer_flush(d);
  if (!st.ok()) {
    peer_log(d, 1, vorn::format("ATTACH {} failed: {}", pane_id, error_text(st)));
    return;
  }
  peer_log(d, 2, vorn::format("ATTACH → pane {} over {}", pane_id, d.leg->transport));
  // When the host asks for approval, an attached pane that is not yet approved is marked as
  // awaiting, and the worker is told.
  if (d.approval_asked && !d.approved_panes.contains(pane_id)) {
    d.awaiting_approval.insert(pane_id);
    push_event(d, peer_ev::AwaitingApproval{pane_id});
  }
}

void peer_ack_output(PeerDriver& d, std::string_view pane_id, std::uint64_t bytes, std::uint64_t now_ms) {
  if (!d.leg) return;
  E2eSession& s = d.leg->session;
  auto n = s.pane_number(pane_id);
  if (!n) {
    peer_flush(d);
    return;
  }
  yonder::PaneFlow& flow = s.flows[*n];
  // Saturating add: sent = max - 10 plus 20 bytes gives max instead of wrapping.
  flow.sent = bytes > std::numeric_limits<std::uint64_t>::max() - flow.sent ? std::numeric_limits<std::uint64_t>::max()
                                                                            : flow.sent + bytes;
  // The first ack check for a pane starts its clock at now_ms, so since is 0 then.
  auto [clock, fresh] = d.leg->last_ack_ms.try_emplace(std::string(pane_id), now_ms);
  std::uint64_t& last = clock->second;
  const std::uint64_t since = now_ms > last ? now_ms - last : 0;
  // An ack is due only when consumed bytes exceed acked, and then either the gap is over
  // kAckBytesDue or the last ack is older than kAckMsDue.
  const bool due = flow.sent > flow.acked && (flow.sent - flow.acked > kAckBytesDue || since > kAckMsDue);
  if (due) {
    // acked and the clock advance even if the send below fails.
    flow.acked = flow.sent;
    last = now_ms;
    SessionStatus st = joined_client(s);
    if (st.ok()) st = yonder::e2e_send_message(s, session_proto::Ack{std::string(pane_id), flow.acked, flow.epoch});
    if (!st.ok()) peer_log(d, 1, "ACK failed: " + error_text(st));
  }
  peer_flush(d);
}

void peer_settle(PeerDriver& d) {
  // Handling events can queue more frames and events, so each pass flushes and then drains again.
  // After 16 busy passes it logs and stops.
  constexpr int kPasses = 16;
  for (int pass = 0; pass < kPasses; ++pass) {
    peer_flush(d);
    if (!d.leg) return;
    std::vector<yonder::E2eEvent> events = d.leg->session.take_events();
    if (events.empty()) return;
    for (auto& e : events) settle_event(d, e);
  }
  peer_log(d, 1, "settle(): events never stopped arriving");
}

void peer_finish_join(PeerDriver& d, const session_proto::JoinOk& ok, std::string_view transport) {
  d.phase = PeerPhase::Joined;
  // approval_asked decides in peer_attach_pane whether new attaches wait for approval.
  d.approval_asked = ok.approval == session_proto::Approval::Ask;
  push_event(d, peer_ev::Joined{ok.panes, ok.host_name, std::string(transport),
                                std::string(session_proto::to_word(ok.approval)),
                                std::string(session_proto::to_word(ok.sizing)), ok.permission, ok.open_panes});
  if (d.leg) {
    // Viewports recorded before the join are replayed; send failures are ignored.
    for (const auto& [pane, v] : d.wanted_viewports)
      (void)yonder::e2e_send_viewport(d.leg->session, pane, v.cols, v.rows, v.visible);
  }
  // exchange empties the queue before the replay, so each queued attach runs once.
  for (const std::string& pane : std::exchange(d.queued_attaches, {})) peer_attach_pane(d, pane);
  peer_settle(d);
}

void peer_end(PeerDriver& d, std::string reason, std::optional<std::uint32_t> tries_left) {
  if (d.phase == PeerPhase::Ended) return;
  // Racing counts as joined because JOIN_OK already arrived on the relay. Joined sessions end with
  // Ended; earlier ones end with Failed and tries_left.
  const bool had_joined = d.phase == PeerPhase::Racing || d.phase == PeerPhase::Joined;
  d.phase = PeerPhase::Ended;
  d.attempt_in_flight.reset();
  if (d.leg) {
    close_leg(*d.leg);
    d.leg.reset();
  }
  if (had_joined)
    push_event(d, peer_ev::Ended{std::move(reason)});
  else
    push_event(d, peer_ev::Failed{std::move(reason), tries_left});
  // Finished always follows the Ended or Failed event.
  d.actions.push_back(peer_action::Finished{});
}

void peer_flush(PeerDriver& d) {
  if (d.leg) flush_leg(*d.leg);
}

void peer_log(PeerDriver& d, std::uint8_t level, std::string text) {
  push_event(d, peer_ev::Log{std::move(text), level});
}

std::vector<std::string> direct_candidate_list(const std::optional<session_proto::DirectInfo>& direct) {
  if (!direct) return {};
  std::vector<session_proto::Candidate> all;
  for (const std::string& a : direct->addrs) {
    // Addresses containing a colon are bracketed: "fe80::1" with port 7 becomes "[fe80::1]:7".
    std::string addr = a.find(':') != std::string::npos ? "[" + a + "]" : a;
    all.push_back(session_proto::Candidate{session_proto::CandidateKind::Host, session_proto::CandidateProto::Tcp,
                                           vorn::format("{}:{}", addr, direct->port), std::nullopt});
  }
  all.insert(all.end(), direct->candidates.begin(), direct->candidates.end());

  // Duplicates by proto and addr keep the first entry, so listener addresses win over repeated
  // candidates.
  std::vector<session_proto::Candidate> unique;
  for (auto& c : all) {
    bool seen = std::any_of(unique.begin(), unique.end(),
                            [&](const session_proto::Candidate& u) { return u.proto == c.proto && u.addr == c.addr; });
    if (!seen) unique.push_back(std::move(c));
  }
  // A missing priority becomes kind × 100. The stable sort puts lower values first and keeps input
  // order among ties, and only TCP candidates are returned.
  auto priority = [](const session_proto::Candidate& c) -> std::uint64_t {
    return c.priority ? *c.priority : static_cast<std::uint64_t>(c.kind) * 100;
  };
  std::stable_sort(
      unique.begin(), unique.end(),
      [&](const session_proto::Candidate& a, const session_proto::Candidate& b) { return priority(a) < priority(b); });
  std::vector<std::string> out;
  for (auto& c : unique)
    if (c.proto == session_proto::CandidateProto::Tcp) out.push_back(std::move(c.addr));
  return out;
}

std::string tries_left_text(std::optional<std::uint32_t> tries_left) {
  // Formats as "Some(2)" or "None" for the pin failure log.
  return tries_left ? vorn::format("Some({})", *tries_left) : std::string("None");
}

}  // namespace vorn::yonder_runtime
