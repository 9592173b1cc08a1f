// Relay streams arriving and going, direct sockets, and hosting's stop.
#include "vorn/yonder_runtime/host/hosting.hpp"

#include <algorithm>
#include <utility>

#include "vorn/base/format.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/pairing/inbox_control.hpp"
#include "vorn/yonder_runtime/shared/relay_link.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/records.hpp"

namespace vorn::yonder_runtime {

namespace yt = yonder_transport;

namespace {

// Inbox control and every relay stream's writes go through this one socket in the runtime state;
// it is empty while no relay link is up.
std::optional<yt::RelaySocket>& inbox_socket(RuntimeState& state) { return state.relay_socket; }

void kick_stream(RuntimeState& state, std::uint32_t stream_id) {
  // Asks the relay, over the inbox socket, to drop the one stream.
  yt::relay_send_control(inbox_socket(state), {yt::ControlMessage::Kick{stream_id, false}});
}

std::string close_reason(const yt::RelayEvent::Closed& c) {
  // With code 1006 and reason "gone" this gives "(1006) gone"; with no code, the reason alone.
  return c.code ? vorn::format("({}) {}", *c.code, c.reason) : c.reason;
}

// At once, ahead of what the step queued.
void runtime_emit_log(RuntimeState& state, LogLevel level, std::string text) {
  runtime_emit(state, ev::Log{std::move(text), level});
}

// "stream_id" is a non-negative integer of which the relay header carries the
// low 32 bits; absent or of another type it is stream 0.
std::uint32_t relay_stream_id(const JsonValue& message) {
  const JsonValue* sid = message.get("stream_id");
  auto stream = sid ? sid->as_u64() : std::nullopt;
  // Example: a stream_id of 4294967301 (2^32 + 5) keeps its low 32 bits and gives 5.
  return static_cast<std::uint32_t>(stream.value_or(0) & 0xffffffffu);
}

// Last-seen times are saved once a minute per pair at most: a flood of
// announcements must not become a flood of state-file writes.
void touch_pair(RuntimeState& state, const std::string& pair_id) {
  // The first touch of a pair is fresh and always writes. Later ones write only after a minute:
  // touched at 0 s, a touch at 30 s returns early, one at 61 s writes and restarts the minute.
  auto [it, fresh] = state.host.touched.try_emplace(pair_id, state.now_mono);
  if (!fresh && state.now_mono - it->second < std::chrono::minutes(1)) return;
  it->second = state.now_mono;
  state_touch_pair(state.store, pair_id);
}

bool trusted_account(const StateStore& store) {
  // No stored account counts as untrusted.
  auto account = state_get_account(store);
  return account && account_is_trusted(*account);
}

}  // namespace

// The steps run in a fixed order: the relay socket must exist, the device must have keys, and any
// same-id connection is replaced. Surplus legs of the device are trimmed, a session is built, and
// the connection is registered last, so a failure before that leaves no record.
void host_on_client_attached(RuntimeState& state, std::uint32_t stream_id, std::string_view device_id,
                             std::optional<PairKeys> keys, MonotonicTime now) {
  const ConnId id = ConnId::relay(stream_id);
  if (!inbox_socket(state)) {
    queue_log(state, LogLevel::Warning, vorn::format("{}: client.attached with no relay socket", conn_text(id)));
    return;
  }
  // The writer is a copy of the inbox socket handed to the new connection; the socket itself stays
  // in the state for the inbox and other streams.
  yt::RelaySocket writer = *inbox_socket(state);
  if (!keys) {
    queue_log(state, LogLevel::Warning,
              vorn::format("{}: {} is not in this host's pair list; kicking", conn_text(id), yt::short_id(device_id)));
    kick_stream(state, stream_id);
    return;
  }
  // A second client.attached for a live stream id closes the old connection first, so the new
  // session does not inherit its record.
  if (state.host.connections.contains(id)) runtime_close_connection(state, id, "replaced", false);
  // A relay announcing stream after stream of one device keeps only the
  // newest few: the oldest go, as a device's dead legs would.
  std::vector<std::pair<std::uint64_t, ConnId>> legs;
  for (const auto& [other, conn] : state.host.connections)
    if (!other.is_direct() && conn.peer_device_id == keys->view.peer_device_id && !conn.closing)
      legs.emplace_back(conn.opened_seq, other);
  // Sorted oldest first by opened_seq, the open counter, not by time.
  std::sort(legs.begin(), legs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // The oldest legs close until one slot is left for the new stream. Example: with a limit of 3
  // and 4 live legs, i takes 0 and 1, two close, two remain, and the new one makes 3.
  for (std::size_t i = 0; i + kRelayStreamsPerDevice <= legs.size(); ++i)
    runtime_close_connection(state, legs[i].second, "too many streams", true);
  auto session = host_new_session(state, true, stream_id, *keys);
  if (!session) {
    queue_log(state, LogLevel::Error,
              vorn::format("{}: could not build a session: {}", conn_text(id), session.error().text()));
    // A stream that cannot get a session is kicked, just like an unpaired device.
    kick_stream(state, stream_id);
    return;
  }
  queue_log(state, LogLevel::Info,
            vorn::format("{}: session for {} ({}) — permission {}", conn_text(id), keys->view.peer_name,
                         keys->view.peer_platform, keys->view.allow_typing ? "Type" : "View"));
  state.now_mono = now;
  state.host.connected_devices.insert(keys->view.peer_device_id);
  host_device_returned(state, keys->view.peer_device_id);
  auto conn = host_connection_new(std::move(*session), std::move(writer), *keys, ConnTransport::Relay, now);
  conn.opened_at = now;
  // The counter rises on every open, so opened_seq orders a device's legs by open order for the
  // trimming above.
  conn.opened_seq = ++state.host.open_counter;
  state.host.connections.insert_or_assign(id, std::move(conn));
  runtime_mark_status_changed(state);
}

// Each tick logs the batched direct refusals, closes late relay handshakes and then retries queued
// first frames.
void host_tick_connections(RuntimeState& state, MonotonicTime now) {
  if (auto n = state.host.refusals.take_summary(now))
    queue_log(state, LogLevel::Warning, vorn::format("direct: {} more refusal(s) like the last in 10 s", *n));
  // Direct sockets have the listener's deadline; relay streams get the same here.
  std::vector<ConnId> late;
  // Ids are collected first because closing a connection changes the map being walked.
  for (const auto& [id, conn] : state.host.connections)
    if (!id.is_direct() && !conn.closing && !conn.session.peer_authenticated &&
        now - conn.opened_at >= kHandshakeDeadline)
      late.push_back(id);
  // Example: opened at 0 and unauthenticated when now - opened_at reaches kHandshakeDeadline, the
  // stream closes on that tick.
  for (const auto& id : late) runtime_close_connection(state, id, "handshake interrupted", true);
  host_try_first_frames(state, now);
}

void host_set_relay_socket(RuntimeState& state, std::optional<yt::RelaySocket> socket) {
  inbox_socket(state) = std::move(socket);
  // Losing the socket leaves relay connections with nowhere to write, so all of them close; direct
  // ones stay.
  if (!inbox_socket(state)) {
    std::vector<ConnId> relayed;
    for (const auto& [id, conn] : state.host.connections)
      if (!id.is_direct()) relayed.push_back(id);
    for (const auto& id : relayed) runtime_close_connection(state, id, "relay connection lost", false);
  }
  runtime_mark_status_changed(state);
}

void host_on_direct_closed(RuntimeState& state, std::uint64_t number, std::string_view reason) {
  // The pending socket and any queued first frames for that number are dropped before the
  // connection record goes, so none of them can be acted on later.
  state.host.pending_direct.erase(number);
  std::erase_if(state.host.first_frames, [&](const FirstFrame& f) { return f.number == number; });
  runtime_close_connection(state, ConnId::direct(number), reason, false);
}

void drop_mapped_candidates(std::vector<session_proto::Candidate>& candidates) {
  // Only Mapped candidates go; every other kind stays.
  std::erase_if(candidates,
                [](const session_proto::Candidate& c) { return c.kind == session_proto::CandidateKind::Mapped; });
}

void push_candidate(std::vector<session_proto::Candidate>& candidates,
                    std::optional<session_proto::Candidate> candidate) {
  if (candidate) candidates.push_back(std::move(*candidate));
}

// A key survives only if its pair row is a controller and, for a managed session, the account is
// trusted: managed with an untrusted account empties the list.
std::vector<PairKeys> relay_session_pair_keys(std::vector<PairKeys> keys, bool managed, const StateStore& store) {
  const bool trusted = trusted_account(store);
  std::erase_if(keys,
                [&](const PairKeys& k) { return !state_pair_is_controller(store, k.view) || (managed && !trusted); });
  return keys;
}

void handle_direct_opened(RuntimeState& state, yt::DirectOpened& m) {
  // While not hosting, a direct socket is closed as soon as it opens; otherwise it waits in
  // pending_direct under its number.
  if (!state.hosting) {
    (void)m.socket.push(yt::RelayOutgoing::close());
    return;
  }
  state.host.pending_direct.insert_or_assign(m.conn,
                                             PendingDirect{std::move(m.socket), std::move(m.peer), std::move(m.admit)});
}

void handle_direct_event(RuntimeState& state, yt::DirectEvent& m) {
  // Frames are queued per direct connection and a close is handled like the direct socket ending;
  // control, text and undecodable events are only logged.
  std::visit(
      Overload{
          [&](yt::RelayEvent::Frame& f) { host_queue_direct_frame(state, m.conn, std::move(f.frame), state.now_mono); },
          [&](yt::RelayEvent::Control& c) {
            runtime_emit_log(state, LogLevel::Debug, vorn::format("direct/{}: CONTROL ← {}", m.conn, c.value.dump()));
          },
          [&](yt::RelayEvent::Text& t) {
            runtime_emit_log(state, LogLevel::Debug, vorn::format("direct/{}: {}", m.conn, t.text));
          },
          [&](yt::RelayEvent::Undecodable& u) {
            runtime_emit_log(state, LogLevel::Debug, vorn::format("direct/{}: {}", m.conn, u.error));
          },
          [&](yt::RelayEvent::Closed& c) { host_on_direct_closed(state, m.conn, close_reason(c)); },
      },
      m.event.v);
}

// Text and undecodable events are only logged. Control goes to the pairing dispatcher, and
// anything left, frames among them, goes to the host.
void handle_inbox_message(RuntimeState& state, yt::RelayEvent& event) {
  if (auto* t = std::get_if<yt::RelayEvent::Text>(&event.v)) {
    runtime_emit_log(state, LogLevel::Debug, "relay: " + t->text);
    return;
  }
  if (auto* u = std::get_if<yt::RelayEvent::Undecodable>(&event.v)) {
    runtime_emit_log(state, LogLevel::Debug, "relay: " + u->error);
    return;
  }
  // Control messages are dispatched by type; streams come back here.
  if (auto* c = std::get_if<yt::RelayEvent::Control>(&event.v)) return handle_inbox_control(state, c->value);
  (void)host_handle_inbox_event(state, event);
}

// Returns true for a frame or a client.attached or client.detached control, all treated as handled
// even when only logged; anything else returns false.
bool host_handle_inbox_event(RuntimeState& state, yt::RelayEvent& event) {
  if (auto* f = std::get_if<yt::RelayEvent::Frame>(&event.v)) {
    const ConnId id = ConnId::relay(f->stream_id);
    if (state.host.connections.contains(id))
      host_feed_frame(state, id, yonder::bytes_of(f->frame), state.now_mono);
    else
      queue_log(state, LogLevel::Warning,
                vorn::format("{}: SEALED frame for an unknown stream; ignored", conn_text(id)));
    return true;
  }
  auto* c = std::get_if<yt::RelayEvent::Control>(&event.v);
  if (!c) return false;
  const JsonValue* t = c->value.get("t");
  // A missing or non-string "t" makes the type empty, which matches neither branch, so the call
  // returns false.
  const std::string type = t && t->as_string() ? *t->as_string() : "";
  if (type == "client.attached") {
    const JsonValue* dev = c->value.get("device");
    auto device = read_device_json(dev ? *dev : JsonValue());
    if (!device.ok()) {
      queue_log(state, LogLevel::Error, "client.attached: undecodable device: " + device.error_text());
      // An undecodable device is logged and no stream is kicked.
      return true;
    }
    auto keys = state_pair_keys_for_device(state.store, device->device_id);
    // Only a pair row that may connect, and only while the account trusts this host.
    if (keys && !relay_session_pair_keys({*keys}, true, state.store).empty())
      touch_pair(state, keys->view.pair_id);
    else
      keys.reset();
    // With keys cleared, host_on_client_attached kicks the stream as unpaired.
    host_on_client_attached(state, relay_stream_id(c->value), device->device_id, std::move(keys), state.now_mono);
    return true;
  }
  if (type == "client.detached") {
    const JsonValue* r = c->value.get("reason");
    runtime_close_connection(state, ConnId::relay(relay_stream_id(c->value)),
                             r && r->as_string() ? *r->as_string() : "detached", false);
    return true;
  }
  return false;
}

}  // namespace vorn::yonder_runtime
