// Host connections: routing frames to sessions, moving their output to the
// writers, and ending them.
#include "vorn/yonder_runtime/host/connection.hpp"

#include <algorithm>
#include <utility>

#include "vorn/base/format.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_runtime/host/pane_fanout.hpp"
#include "vorn/yonder_runtime/host/panes.hpp"
#include "vorn/yonder_runtime/pairing/pairing.hpp"
#include "vorn/yonder_runtime/host/hosting.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {

using yonder::E2eSession;
using yonder::SessionErrorCode;
using yonder_transport::RelayOutgoing;
using yonder_transport::RelaySocket;

namespace {

// Upper bound on settle's passes, because handling one event can make sessions emit more.
constexpr int kSettlePasses = 16;
// Largest payload per TunnelData message; 100000 bytes go out as three chunks of 32768 and one of
// 1696.
constexpr std::size_t kTunnelChunk = 32768;

// These errors end the connection; any other receive error only refuses that frame, as
// host_feed_frame shows.
bool drops_connection(SessionErrorCode code) {
  return code == SessionErrorCode::UnexpectedPlaintext || code == SessionErrorCode::ReplayedFrame ||
         code == SessionErrorCode::BadSignature;
}

}  // namespace

// Null when id has no entry, including once runtime_close_connection has taken it out of the
// table.
HostConnection* host_connection(RuntimeState& state, const ConnId& id) {
  auto it = state.host.connections.find(id);
  return it == state.host.connections.end() ? nullptr : &it->second;
}

// Moves sealed frames from the session's outbound queue to the writer in order. A frame is popped
// only after push accepts it, so when push refuses, it and the later frames stay queued for the
// next flush.
void conn_flush_outbox(HostConnection& conn) {
  auto& out = conn.session.outbound;
  while (!out.empty()) {
    // push counts the frame into in-flight before queuing it, and zeroes the
    // counter when the writer is gone.
    if (!conn.writer.push(RelayOutgoing::binary(std::string(out.front().begin(), out.front().end())))) return;
    out.pop_front();
  }
}

// False when the connection is missing or closing, or when the session refuses the message, in
// which case error is filled if given. On success the outbox is flushed at once.
bool host_send(RuntimeState& state, const ConnId& id, const session_proto::Message& message,
               yonder::SessionError* error) {
  auto* conn = host_connection(state, id);
  if (!conn || conn->closing) return false;
  auto sent = yonder::e2e_send_message(conn->session, message);
  if (!sent) {
    if (error) *error = sent.error();
    return false;
  }
  conn_flush_outbox(*conn);
  return true;
}

// Session options come from the runtime options and this pair's keys. A pair without a share gets
// the full host: exec plus the configured host calls, approval by takeover mode, shared sizing,
// tunnels and peek. A share gets approval Always and host sizing. A pinned share needs its PIN,
// with tries cut by past strikes: 0 strikes give 3 tries, 1 gives 2, and 2 or more give 1.
yonder::SessionResult<E2eSession> host_new_session(RuntimeState& state, bool relay_connection, std::uint32_t frame_id,
                                                   const PairKeys& keys) {
  // Joins are accepted only while takeover is not Off; a pinned share whose PIN is missing turns
  // them off again below.
  const bool takeover_on = state.options.takeover != Takeover::Off;
  yonder::E2eOptions o;
  o.role = yonder::E2eRole::Host;
  o.host_name = state.options.device_name;
  o.proto_version = 2;
  o.unacked_limit = yonder::kHostUnackedLimit;
  o.frame_id = frame_id;
  o.relay_connection = relay_connection;
  o.auto_join = true;
  o.resume = true;
  o.reopen_panes = false;
  // A share sees only the panes that host_visible_panes allows for it.
  o.panes = host_visible_panes(state, keys.share ? &*keys.share : nullptr);
  o.direct = state.host.direct.info;
  o.permission = keys.view.allow_typing ? session_proto::Permission::Type : session_proto::Permission::View;
  o.pin_tries = 3;
  o.accepting_joins = takeover_on;
  if (!keys.share) {
    o.host_calls.push_back("exec");
    o.host_calls.insert(o.host_calls.end(), state.host_calls.begin(), state.host_calls.end());
    o.approval = state.options.takeover == Takeover::Ask ? session_proto::Approval::Ask
                                                         : session_proto::Approval::Always;
    o.sizing = session_proto::Sizing::Shared;
    o.tunnels = true;
    o.open_panes = state.host.allow_open_panes;
    o.peek = takeover_on;
  } else {
    const ShareAccess& share = *keys.share;
    o.approval = session_proto::Approval::Always;
    o.sizing = session_proto::Sizing::Host;
    if (share.pinned && share.pin) {
      o.pin = share.pin;
      o.pin_required = true;
      o.pin_tries = share.pin_strikes >= 2 ? 1 : 3 - share.pin_strikes;
    } else if (share.pinned) {
      queue_log(state, LogLevel::Warning,
                vorn::format("share {} has no PIN in the secret store; refusing its guest", share.code.value_or("?")));
      o.accepting_joins = false;
    }
  }
  // When deps supplies no random source, random_bytes is used.
  return yonder::e2e_session_new(o, state.identity, keys.peer_sign_pk, keys.peer_kx_pk, keys.pair_secret,
                                 state.deps.random ? state.deps.random : yonder::RandomSource(yonder::random_bytes));
}

// Copies the pair's identity onto the new record. pin_missing marks a pinned share without a
// stored PIN, the same case in which host_new_session refuses joins.
HostConnection host_connection_new(E2eSession session, RelaySocket writer, const PairKeys& keys,
                                   ConnTransport transport, MonotonicTime now) {
  HostConnection c{std::move(session), std::move(writer)};
  c.pair_id = keys.view.pair_id;
  c.peer_device_id = keys.view.peer_device_id;
  c.peer_name = keys.view.peer_name;
  c.peer_platform = keys.view.peer_platform;
  c.share = keys.share;
  c.pair_kind = keys.view.kind;
  c.pin_missing = keys.share && keys.share->pinned && !keys.share->pin;
  c.transport = transport;
  c.last_activity = now;
  return c;
}

// Rate-limited warning: a summary of refusals held back earlier is logged first, then text is
// logged only if the limiter allows one more at now.
void host_log_refusal(RuntimeState& state, std::string text, MonotonicTime now) {
  if (auto n = state.host.refusals.take_summary(now))
    queue_log(state, LogLevel::Warning, vorn::format("direct: {} more refusal(s) like the last in 10 s", *n));
  if (state.host.refusals.allow(now)) queue_log(state, LogLevel::Warning, std::move(text));
}

// A frame for an established direct connection is just fed to it. Otherwise the connection must be
// pending, and its first frame must be a HELLO signed by one of pairs; that creates the
// connection, and anything else is refused and the writer closed.
void host_handle_direct_frame(RuntimeState& state, std::uint64_t number, yonder::ByteView frame,
                              const std::vector<PairKeys>& pairs, MonotonicTime now) {
  const ConnId id = ConnId::direct(number);
  if (state.host.connections.contains(id)) {
    host_feed_frame(state, id, frame, now);
    return;
  }
  // extract removes the pending entry whether or not the HELLO verifies, so a refused connection
  // gets no second try.
  auto pending = state.host.pending_direct.extract(number);
  if (pending.empty()) {
    host_log_refusal(state, vorn::format("{}: frame for an unknown connection", conn_text(id)), now);
    return;
  }
  PendingDirect& waiting = pending.mapped();
  // The HELLO is read once and only its signature is checked per pair; a
  // session is built for the pair that signed it.
  auto claim = yonder::read_hello_claim(frame);
  for (const auto& keys : pairs) {
    if (!claim || !yonder::hello_signed_by(*claim, keys.peer_sign_pk)) continue;
    // A pair whose session cannot be built, or whose session refuses the frame, is skipped, and
    // the next pair that signed the claim is tried.
    auto session = host_new_session(state, false, 0, keys);
    if (!session) continue;
    if (!yonder::e2e_receive_frame(*session, frame)) continue;
    queue_log(state, LogLevel::Info,
              vorn::format("{}: {} authenticated as {} ({})", conn_text(id), waiting.peer,
                           yonder_transport::short_id(keys.view.peer_device_id), keys.view.peer_name));
    state.host.last_frame = now;
    state.host.connected_devices.insert(keys.view.peer_device_id);
    host_device_returned(state, keys.view.peer_device_id);
    auto conn = host_connection_new(std::move(*session), std::move(waiting.writer), keys, ConnTransport::Direct, now);
    conn.peer_address = waiting.peer;
    conn.admit = std::move(waiting.admit);
    // opened_seq numbers connections in the order they opened.
    conn.opened_seq = ++state.host.open_counter;
    state.host.connections.insert_or_assign(id, std::move(conn));
    runtime_mark_status_changed(state);
    // settle drains the events the HELLO just produced, such as a finished handshake.
    settle(state, now);
    return;
  }
  host_log_refusal(state,
                   vorn::format("{}: {}: HELLO did not verify against any of the {} known pair(s); refusing",
                                conn_text(id), waiting.peer, pairs.size()),
                   now);
  (void)waiting.writer.push(RelayOutgoing::close());
}

// First frames of pending direct connections are queued so their HELLO checks run under the trial
// budget. At kFirstFramesQueued waiting, the oldest is closed and dropped to make room.
void host_queue_direct_frame(RuntimeState& state, std::uint64_t number, std::string frame, MonotonicTime now) {
  const ConnId id = ConnId::direct(number);
  if (state.host.connections.contains(id)) {
    host_feed_frame(state, id, yonder::bytes_of(frame), now);
    return;
  }
  auto pending = state.host.pending_direct.extract(number);
  if (pending.empty()) {
    host_log_refusal(state, vorn::format("{}: frame for an unknown connection", conn_text(id)), now);
    return;
  }
  auto& queue = state.host.first_frames;
  if (queue.size() >= kFirstFramesQueued) {
    host_log_refusal(state,
                     vorn::format("direct/{}: {}: too many first frames waiting; refusing", queue.front().number,
                                  queue.front().waiting.peer),
                     now);
    (void)queue.front().waiting.writer.push(RelayOutgoing::close());
    queue.pop_front();
  }
  // The pending entry moves into the queue; host_try_first_frames puts it back into pending_direct
  // just before handling it.
  queue.push_back(FirstFrame{number, std::move(pending.mapped()), std::move(frame)});
  host_try_first_frames(state, now);
}

// Handles queued first frames oldest first while the trial budget allows; frames left when it runs
// out wait for a later call. The pair list is read at most once per call.
void host_try_first_frames(RuntimeState& state, MonotonicTime now) {
  auto& queue = state.host.first_frames;
  std::optional<std::vector<PairKeys>> pairs;
  while (!queue.empty()) {
    // Reading the pair list costs too: it is read only once the budget
    // holds a frame's worth (as many trials as there were pairs last time),
    // once per batch.
    if (!state.host.trials.can_take(state.host.trial_pairs, now)) return;
    if (!pairs) {
      pairs = relay_session_pair_keys(state_list_pair_keys(state.store), state.options.managed, state.store);
      // At least 1, so even with no pairs each frame costs a trial and the budget still limits the
      // loop.
      state.host.trial_pairs = std::max<std::size_t>(pairs->size(), 1);
    }
    // Checked again with the fresh count, which can exceed the one can_take was asked about.
    if (!state.host.trials.take(state.host.trial_pairs, now)) return;
    FirstFrame next = std::move(queue.front());
    queue.pop_front();
    // Back into the pending table for the one call that takes it out again.
    state.host.pending_direct.insert_or_assign(next.number, std::move(next.waiting));
    host_handle_direct_frame(state, next.number, yonder::bytes_of(next.frame), *pairs, now);
  }
}

// Feeds one frame to an established connection. It runs the admit callback once the peer proves
// itself, turns lost PIN tries into strike effects, drops the connection on the errors
// drops_connection names, closes on a disabled join, and finally settles.
void host_feed_frame(RuntimeState& state, const ConnId& id, yonder::ByteView frame, MonotonicTime now) {
  auto* conn = host_connection(state, id);
  if (!conn) {
    // A missing connection has nothing to feed, but pending events are still settled.
    settle(state, now);
    return;
  }
  if (conn->closing) return;
  conn->last_activity = now;
  state.host.last_frame = now;
  // Tries are compared before and after the frame: 3 before and 1 after records 2 strikes for the
  // share code.
  const std::uint32_t tries_before = conn->session.pin_tries_left();
  auto received = yonder::e2e_receive_frame(conn->session, frame);
  // Only a sealed frame proves the peer: a replayed HELLO verifies too.
  if (conn->admit && conn->session.peer_authenticated) std::exchange(conn->admit, nullptr)();
  const std::uint32_t tries_after = conn->session.pin_tries_left();
  const auto refusal = conn->session.take_join_refusal();

  if (tries_after < tries_before && conn->share && conn->share->code) {
    queue_log(state, LogLevel::Warning,
              vorn::format("{}: wrong PIN for share {}", conn_text(id), code_hint(*conn->share->code)));
    state.effects.push_back(effect::SharePinStrikes{*conn->share->code, tries_before - tries_after});
  }
  if (!received) {
    const auto& e = received.error();
    if (drops_connection(e.code)) {
      queue_log(state, LogLevel::Warning,
                vorn::format("{}: dropping the connection: {}", conn_text(id), e.code_text()));
      runtime_close_connection(state, id, e.code_text(), false);
      return;
    }
    // Any other error refuses only this frame and keeps the connection.
    queue_log(state, LogLevel::Warning, vorn::format("{}: refused a frame: {}", conn_text(id), e.text()));
  } else if (refusal == yonder::JoinRefusal::Disabled) {
    queue_log(state, LogLevel::Info, vorn::format("{}: JOIN refused (disabled); closing", conn_text(id)));
    runtime_close_connection(state, id, "disabled", true);
    return;
  }
  settle(state, now);
}

// Each pass flushes every open connection and collects its session events, then handles them.
// Passes stop when one finds no events, or after kSettlePasses. Collecting first lets handlers
// close or add connections without disturbing the walk over the table.
void settle(RuntimeState& state, MonotonicTime now) {
  for (int pass = 1; pass <= kSettlePasses; ++pass) {
    if (state.host.connections.empty()) return;
    std::vector<std::pair<ConnId, yonder::E2eEvent>> events;
    for (auto& [id, conn] : state.host.connections) {
      if (conn.closing) continue;
      conn_flush_outbox(conn);
      for (auto& e : conn.session.take_events()) events.emplace_back(id, std::move(e));
    }
    if (events.empty()) return;
    for (auto& [id, e] : events) {
      auto* conn = host_connection(state, id);
      // Events of a connection closed earlier in the pass are dropped unless they need no
      // connection record.
      if ((!conn || conn->closing) && !host_event_outlives_connection(e)) continue;
      host_handle_session_event(state, id, std::move(e), now);
    }
    // Reached only when the last pass still found events; events emitted after it stay in their
    // sessions until the next settle.
    if (pass == kSettlePasses) queue_log(state, LogLevel::Warning, "settle(): events never stopped arriving");
  }
}

// Sends only for a joined session with tunnels enabled and a known tunnel id. A refused chunk
// stops the remaining ones, and whatever was sealed is flushed.
void host_send_tunnel_data(RuntimeState& state, const ConnId& id, std::uint32_t tunnel_id, std::string_view bytes) {
  auto* conn = host_connection(state, id);
  if (!conn || conn->closing) return;
  const E2eSession& s = conn->session;
  if (!s.joined() || !s.options.tunnels || !s.tunnels.contains(tunnel_id)) return;
  for (std::size_t at = 0; at < bytes.size(); at += kTunnelChunk) {
    session_proto::TunnelData chunk{tunnel_id, std::string(bytes.substr(at, kTunnelChunk))};
    if (!yonder::e2e_send_message(conn->session, chunk)) break;
  }
  conn_flush_outbox(*conn);
}

// Each open connection attached to the pane gets the resize, tagged with that session's size mode
// and size_by when it tracks sizing for the pane.
void send_pane_size_to_sessions(RuntimeState& state, std::string_view pane_id, std::uint16_t cols, std::uint16_t rows) {
  for (auto& [id, conn] : state.host.connections) {
    if (conn.closing || !conn.has_attached(pane_id)) continue;
    session_proto::Resize r{std::string(pane_id), cols, rows};
    if (auto it = conn.session.sizing.find(pane_id); it != conn.session.sizing.end()) {
      r.size_mode = it->second.mode;
      r.size_by = it->second.size_by;
    }
    (void)yonder::e2e_send_message(conn.session, r);
    conn_flush_outbox(conn);
  }
}

namespace {

std::string quoted_panes(const std::vector<std::string>& panes) { return yonder_transport::quoted_list(panes); }

}  // namespace

// The connection leaves the table first, so lookups during the rest of the close find nothing, and
// a second close finds no entry. A Bye goes out only with notify. A direct connection always gets
// its writer closed, and a relay connection gets a kick only with notify.
void runtime_close_connection(RuntimeState& state, const ConnId& id, std::string_view reason, bool notify) {
  auto node = state.host.connections.extract(id);
  if (node.empty()) return;
  HostConnection& conn = node.mapped();
  if (conn.closing) return;
  conn.closing = true;
  if (notify) (void)yonder::e2e_send_message(conn.session, session_proto::Bye{std::string(reason)});
  conn_flush_outbox(conn);
  if (conn.is_direct()) {
    (void)conn.writer.push(RelayOutgoing::close());
  } else if (notify) {
    yonder_transport::relay_send_control(
        state.relay_socket, {yonder_transport::ControlMessage::Kick{std::get<ConnId::Relay>(id.v).stream, false}});
  }
  queue_log(state, LogLevel::Info,
            vorn::format("{}: {} [{}] gone ({}); was attached to {}", conn_text(id), conn.peer_name,
                         yonder_transport::short_id(conn.peer_device_id), reason, quoted_panes(conn.attached)));
  // Tunnels close after the step, in ascending id order.
  for (std::uint32_t tunnel : conn.session.tunnels) state.effects.push_back(effect::CloseTunnel{id, tunnel});
  // host_connection_gone sees the detached record, which is destroyed when node goes out of scope.
  host_connection_gone(state, id, conn, state.now_mono);
  runtime_mark_status_changed(state);
}

void runtime_close_pair_connections(RuntimeState& state, std::string_view pair_id, std::string_view reason) {
  // Ids are collected first because runtime_close_connection erases entries from the map being
  // walked.
  std::vector<ConnId> ids;
  for (const auto& [id, conn] : state.host.connections)
    if (conn.pair_id == pair_id) ids.push_back(id);
  for (const auto& id : ids) runtime_close_connection(state, id, reason, true);
}

// Besides open connections, closes the writers of pending direct connections and of queued first
// frames, then empties both.
void runtime_close_all_connections(RuntimeState& state, std::string_view reason) {
  std::vector<ConnId> ids;
  for (const auto& [id, conn] : state.host.connections) ids.push_back(id);
  for (const auto& id : ids) runtime_close_connection(state, id, reason, true);
  for (auto& [number, waiting] : state.host.pending_direct) (void)waiting.writer.push(RelayOutgoing::close());
  state.host.pending_direct.clear();
  for (auto& queued : state.host.first_frames) (void)queued.waiting.writer.push(RelayOutgoing::close());
  state.host.first_frames.clear();
}

// With no pane, everything stops: all connections, approvals, grace entries and handovers. With a
// pane, each viewer attached to it loses its approval for that pane and its handovers for that
// pair and pane, gets a detach notice, and is detached.
void runtime_stop_remote_viewing(RuntimeState& state, std::optional<std::string_view> pane_id) {
  auto& approvals = state.tasks.approvals;
  auto& handovers = state.tasks.handovers;
  if (!pane_id) {
    runtime_close_all_connections(state, "stopped");
    approvals.approved.clear();
    approvals.grace.clear();
    handovers.clear();
    runtime_mark_status_changed(state);
    return;
  }
  const std::string pane(*pane_id);
  struct Viewer {
    std::string device_id;
    ConnId conn;
    std::string pair_id;
  };
  std::vector<Viewer> viewers;
  for (const auto& [id, c] : state.host.connections)
    if (c.has_attached(pane)) viewers.push_back({c.peer_device_id, id, c.pair_id});
  for (const auto& v : viewers) {
    if (auto it = approvals.approved.find(v.device_id); it != approvals.approved.end()) {
      it->second.erase(pane);
      // A device with no approved panes left is removed from the map.
      if (it->second.empty()) approvals.approved.erase(it);
    }
    std::erase_if(handovers, [&](const Handover& h) { return h.pair_id == v.pair_id && h.pane_id == pane; });
    auto it = state.host.connections.find(v.conn);
    if (it != state.host.connections.end()) {
      // Skipped when handling an earlier viewer already detached this connection from the pane.
      if (!it->second.has_attached(pane)) continue;
      (void)yonder::e2e_send_detach(it->second.session, pane, "stopped");
      conn_flush_outbox(it->second);
    }
    host_detach_pane(state, v.conn, pane);
    runtime_mark_status_changed(state);
  }
  runtime_mark_status_changed(state);
}

}  // namespace vorn::yonder_runtime
