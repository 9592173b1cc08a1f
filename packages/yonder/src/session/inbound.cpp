// The dispatch of E2eSession: which role may receive which message in which
// state, the checks and refusals the engine answers by itself, and the
// events handed to the owner.
#include "vorn/yonder/session/inbound.hpp"

#include <algorithm>

#include "vorn/base/base64.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/quillon/unicode.hpp"
#include "vorn/yonder/session/outbound.hpp"

namespace vorn::yonder {
namespace {

using session_proto::MessageType;
using session_proto::Permission;

// Which side of a session a message type is addressed to.
enum class Receiver : std::uint8_t { Host, Client, Both };

// needs_joined: the type is refused with not_established until the session has joined.
struct Rule {
  Receiver receiver;
  bool needs_joined;
};

// The dispatch table; local-client types never get here.
Rule rule_of(MessageType t) {
  using M = MessageType;
  // Any type not listed falls to the default: host only, joined required.
  switch (t) {
    case M::Hello: return {Receiver::Both, false};
    case M::Join: return {Receiver::Host, false};
    case M::JoinOk: return {Receiver::Client, false};
    case M::JoinFail: return {Receiver::Client, false};
    case M::PaneList: return {Receiver::Client, false};
    case M::Attach: return {Receiver::Host, true};
    case M::AttachOk: return {Receiver::Client, true};
    case M::Detach: return {Receiver::Both, false};
    case M::PaneOpen: return {Receiver::Host, true};
    case M::PaneOpened: return {Receiver::Client, true};
    case M::PanePeek: return {Receiver::Host, true};
    case M::PanePeeked: return {Receiver::Client, true};
    case M::PaneReopen: return {Receiver::Host, true};
    case M::Output: return {Receiver::Client, true};
    case M::Input: return {Receiver::Host, true};
    case M::Resize: return {Receiver::Client, false};
    case M::Resync: return {Receiver::Client, true};
    case M::ResyncRequest: return {Receiver::Host, true};
    case M::Ack: return {Receiver::Host, true};
    case M::Viewport: return {Receiver::Host, true};
    case M::SizeClaim: return {Receiver::Host, true};
    case M::InputSeq: return {Receiver::Host, true};
    case M::InputAck: return {Receiver::Client, true};
    case M::PaneState: return {Receiver::Client, false};
    case M::Bye: return {Receiver::Both, false};
    case M::Punch: return {Receiver::Both, true};
    case M::UploadBegin: return {Receiver::Host, true};
    case M::UploadData: return {Receiver::Host, true};
    case M::UploadDone: return {Receiver::Client, false};
    case M::HostCall: return {Receiver::Host, true};
    case M::HostReply: return {Receiver::Client, true};
    case M::TunnelOpen: return {Receiver::Host, true};
    case M::TunnelOpened: return {Receiver::Client, true};
    case M::TunnelData: return {Receiver::Both, true};
    case M::TunnelClose: return {Receiver::Both, true};
    default: return {Receiver::Host, true};
  }
}

// Both matches either role; otherwise the rule's side must equal the session's role. Example:
// JoinOk (Client) arriving at a host gives false.
bool may_receive(Receiver r, E2eRole role) {
  return r == Receiver::Both || (r == Receiver::Host) == (role == E2eRole::Host);
}

// Events accumulate in s.events in the order the messages were handled.
void push(E2eSession& s, E2eEvent e) { s.events.push_back(std::move(e)); }

// ---- host ----

SessionStatus handle_join(E2eSession& s, session_proto::Join&& join) {
  const auto& o = s.options;
  // Repeats the dispatch gate with JOIN's type code 0x02.
  if (s.state == E2eSessionState::Handshake) return SessionError::unexpected_message(0x02, "handshake");
  // Disabled joins get a JoinFail with no tries count.
  if (!o.accepting_joins) return e2e_send_join_fail(s, session_proto::JoinFailReason::Disabled, std::nullopt);
  // Once locked, every later JOIN gets PinRetired with 0 tries left, even one with the right PIN.
  if (s.pin_locked) return e2e_send_join_fail(s, session_proto::JoinFailReason::PinRetired, 0);
  if (o.pin_required) {
    // A host that demands a PIN but has none is a local configuration error, not a JoinFail sent
    // to the peer.
    if (!o.pin) return SessionError::no_pin_configured();
    if (!s.hello_accepted || !s.secrets.key_block) return SessionError::not_established();
    // The proof is keyed from this session's key block, so it can be checked only after HELLO
    // produced that block.
    Key32 expected = pin_proof(*s.secrets.key_block, *o.pin);
    bool right = false;
    // A missing proof counts as a wrong PIN. A proof that is not base64url is an error and does
    // not count toward the tries.
    if (join.pin_proof) {
      auto given = base64url_decode(*join.pin_proof);
      if (!given.ok()) return SessionError::bad_base64("JOIN.pin_proof");
      right = constant_time_equal(expected, bytes_of(*given));
    }
    if (right) {
      s.wrong_pins = 0;
    } else {
      // Saturating increment, so the counter cannot wrap back below pin_tries.
      if (s.wrong_pins < UINT32_MAX) ++s.wrong_pins;
      // Example with pin_tries 3: the first wrong PIN reports 2 tries left and the second 1. The
      // third brings wrong_pins to 3 and locks the session.
      if (s.wrong_pins < o.pin_tries)
        return e2e_send_join_fail(s, session_proto::JoinFailReason::Pin, o.pin_tries - s.wrong_pins);
      s.pin_locked = true;
      push(s, ev::PinLocked{});
      return e2e_send_join_fail(s, session_proto::JoinFailReason::PinRetired, 0);
    }
  }
  // JoinOk advertises the host's options as they stand at this moment. The Joined event is pushed
  // only after that reply was sent successfully.
  s.state = E2eSessionState::Joined;
  session_proto::JoinOk ok;
  ok.permission = o.permission;
  ok.host_name = o.host_name;
  ok.panes = o.panes;
  ok.direct = o.direct;
  ok.approval = o.approval;
  ok.sizing = o.sizing;
  ok.open_panes = o.open_panes;
  ok.peek = o.peek;
  ok.reopen_panes = o.reopen_panes;
  ok.host_calls = o.host_calls;
  ok.tunnels = o.tunnels;
  ok.resume = o.resume;
  VORN_TRY(e2e_send_message(s, ok));
  push(s, ev::Joined{std::move(join.candidates)});
  return {};
}

// `dropped`: checked like any input, but never typed.
SessionStatus handle_input(E2eSession& s, std::uint32_t pane, std::string&& data, std::optional<std::uint64_t> seq,
                           bool dropped = false) {
  // Refusals here are events for the owner, not errors, so the session stays open.
  if (s.options.permission == Permission::View) {
    push(s, ev::InputRefused{pane, "view"});
    return {};
  }
  if (!s.pane_attached(pane)) {
    push(s, ev::InputRefused{pane, "not-attached"});
    return {};
  }
  // The event names the pane by its id string, looked up from its index in attached.
  if (!dropped) push(s, ev::Input{s.attached[pane], std::move(data), seq});
  return {};
}

SessionStatus handle_input_seq(E2eSession& s, session_proto::InputSeq&& m) {
  // Under resume the owner applies each sequence once, 0 counting as already
  // applied as on the local socket. Without resume nothing de-duplicates,
  // and a 0 is still dropped so no path types what the other would not.
  std::optional<std::uint64_t> seq;
  if (s.options.resume) seq = m.seq;
  return handle_input(s, m.pane, std::move(m.data), seq, !s.options.resume && m.seq == 0);
}

// Keeps the last path component, without surrounding white space, leading
// dots, control characters and the characters Windows refuses; at most 120
// characters. Control and refused characters go first, so none of them can
// shield a dot or a space from the trimming ("\x01..").
std::string sanitize_file_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  std::u32string kept;
  for (std::size_t i = 0; i < name.size();) {
    Utf8Char c = utf8_decode_one(name.substr(i));
    i += c.len;
    char32_t cp = c.code_point;
    if (cp < 32 || (cp >= 127 && cp <= 159)) continue;
    if (std::u32string_view(U"\"*:<>?|").find(cp) != std::u32string_view::npos) continue;
    kept.push_back(cp);
  }
  // White space is trimmed before dots. A space after leading dots therefore survives: ". x"
  // becomes " x".
  std::size_t b = 0, e = kept.size();
  while (b < e && quillon::is_white_space(kept[b])) ++b;
  while (e > b && quillon::is_white_space(kept[e - 1])) --e;
  while (b < e && kept[b] == U'.') ++b;
  std::string out;
  // The 120 limit counts code points, not UTF-8 bytes.
  for (std::size_t i = b, n = 0; i < e && n < 120; ++i, ++n) utf8_append(out, kept[i]);
  return out;
}

SessionStatus refuse_upload(E2eSession& s, std::uint32_t id, std::string error) {
  // Drops any partial transfer under this id before answering UploadDone with the error text.
  s.uploads.erase(id);
  return e2e_send_upload_done(s, id, std::nullopt, std::move(error));
}

SessionStatus handle_upload_begin(E2eSession& s, session_proto::UploadBegin&& m) {
  if (s.options.permission == Permission::View)
    return refuse_upload(s, m.transfer_id, "this device may only view this session");
  const bool relay = s.options.relay_connection;
  // The size limit depends on whether the connection runs through the relay.
  if (m.size > (relay ? kRelayUploadLimit : kDirectUploadLimit))
    return refuse_upload(
        s, m.transfer_id,
        relay ? "the file is too large to send through the relay" : "the file is too large to send this way");
  std::string name = sanitize_file_name(m.file_name);
  // A name that sanitizes to nothing is refused.
  if (name.empty()) return refuse_upload(s, m.transfer_id, "the file needs a name");
  UploadProgress up{std::move(name), m.size, {}};
  // An empty file completes at once, with no UploadData expected. The erase also drops an earlier
  // transfer that used the same id.
  if (m.size == 0) {
    s.uploads.erase(m.transfer_id);
    push(s, ev::UploadComplete{m.transfer_id, std::move(up.file_name), {}});
    return {};
  }
  // Only up to 32768 bytes are reserved up front, whatever size was announced.
  up.data.reserve(std::min<std::uint64_t>(m.size, 32768));
  // A begin that reuses an id replaces that transfer's progress.
  s.uploads[m.transfer_id] = std::move(up);
  return {};
}

SessionStatus handle_upload_data(E2eSession& s, session_proto::UploadData&& m) {
  auto it = s.uploads.find(m.transfer_id);
  // Data for an unknown or already refused transfer is ignored without a reply.
  if (it == s.uploads.end()) return {};
  UploadProgress& up = it->second;
  // Compares against the room left, which stays non-negative because data never exceeds size.
  // Example: size 10, 8 received, a 3-byte chunk is refused.
  if (m.data.size() > up.size - up.data.size())
    return refuse_upload(s, m.transfer_id, "the file did not match the size it announced");
  up.data += m.data;
  if (up.data.size() == up.size) {
    // The event is built before the erase, which destroys up.
    ev::UploadComplete done{m.transfer_id, std::move(up.file_name), std::move(up.data)};
    s.uploads.erase(it);
    push(s, std::move(done));
  }
  return {};
}

SessionStatus refuse_host_call(E2eSession& s, std::uint32_t request_id, std::string error) {
  return e2e_send_host_reply(s, request_id, false, std::nullopt, std::move(error));
}

SessionStatus handle_host_call(E2eSession& s, session_proto::HostCall&& m) {
  const auto& calls = s.options.host_calls;
  // The method must be one the host lists in host_calls, or the reply is "unsupported".
  if (std::find(calls.begin(), calls.end(), m.method) == calls.end())
    return refuse_host_call(s, m.request_id, "unsupported");
  // agent.outline is open to view-only devices but needs an attached pane and a session_id string
  // of 1 to 1024 code points. Every other listed method is refused for view permission.
  if (m.method == "agent.outline") {
    if (!m.pane_id || !s.pane_attached(*m.pane_id)) return refuse_host_call(s, m.request_id, "not_attached");
    const JsonValue* id = m.params.get("session_id");
    const std::string* text = id ? id->as_string() : nullptr;
    std::size_t n = text ? utf8_char_count(*text) : 0;
    if (n < 1 || n > 1024) return refuse_host_call(s, m.request_id, "bad_session_id");
  } else if (s.options.permission == Permission::View) {
    return refuse_host_call(s, m.request_id, "read-only");
  }
  push(s, std::move(m));
  return {};
}

SessionStatus handle_tunnel_open(E2eSession& s, const session_proto::TunnelOpen& m) {
  // Refusals are answered with TunnelOpened carrying ok false and the reason.
  auto refuse = [&](std::string error) {
    return e2e_send_message(s, session_proto::TunnelOpened{m.tunnel_id, false, std::move(error)});
  };
  if (!s.options.tunnels) return refuse("unsupported");
  if (s.options.permission == Permission::View) return refuse("read-only");
  if (s.tunnels.contains(m.tunnel_id)) return refuse("tunnel id in use");
  // The id is recorded before the owner sees the request, so TunnelData for it is accepted from
  // now on.
  s.tunnels.insert(m.tunnel_id);
  push(s, ev::TunnelOpen{m.tunnel_id, m.port});
  return {};
}

SessionStatus handle_ack(E2eSession& s, session_proto::Ack&& m) {
  if (auto n = s.pane_number(m.pane_id)) {
    PaneFlow& f = s.flows[*n];
    // An ack counts only for the current epoch; it is clamped to what was sent and never moves
    // back. Example: sent 100, acked 40, received 150 gives 100, and received 30 leaves 40.
    if (m.epoch == f.epoch) f.acked = std::max(f.acked, std::min(f.sent, m.received));
  }
  // The Ack reaches the owner even for an unknown pane or a stale epoch.
  push(s, std::move(m));
  return {};
}

constexpr std::string_view kViewOnlyHere = "this device may only view sessions here";

SessionStatus handle_pane_open(E2eSession& s, const session_proto::PaneOpen& m) {
  // Refusals go back as PaneOpened with no pane and a reason.
  if (!s.options.open_panes)
    return e2e_send_pane_opened(s, m.request_id, std::nullopt, "this host does not open sessions for other devices");
  if (s.options.permission == Permission::View)
    return e2e_send_pane_opened(s, m.request_id, std::nullopt, std::string(kViewOnlyHere));
  push(s, ev::PaneOpen{m.request_id});
  return {};
}

SessionStatus handle_pane_reopen(E2eSession& s, session_proto::PaneReopen&& m) {
  if (!s.options.reopen_panes)
    return e2e_send_pane_opened(s, m.request_id, std::nullopt, "this host does not reopen closed sessions");
  if (s.options.permission == Permission::View)
    return e2e_send_pane_opened(s, m.request_id, std::nullopt, std::string(kViewOnlyHere));
  push(s, std::move(m));
  return {};
}

SessionStatus handle_pane_peek(E2eSession& s, session_proto::PanePeek&& m) {
  if (!s.options.peek) return e2e_send_pane_peeked(s, m.request_id, m.pane_id, std::nullopt, "unsupported");
  // The requested size is clamped to 120 columns and 300 rows before the owner sees it.
  m.cols = std::min<std::uint16_t>(m.cols, 120);
  m.rows = std::min<std::uint16_t>(m.rows, 300);
  push(s, std::move(m));
  return {};
}

// ---- client ----

SessionStatus handle_join_ok(E2eSession& s, session_proto::JoinOk&& m) {
  // The client adopts the permission the host granted and keeps a copy of the whole JoinOk.
  s.state = E2eSessionState::Joined;
  s.options.permission = m.permission;
  s.join_ok = m;
  push(s, std::move(m));
  return {};
}

SessionStatus handle_attach_ok(E2eSession& s, session_proto::AttachOk&& m) {
  // The snapshot is decoded before any state changes, so a bad one leaves the pane lists
  // untouched.
  auto snapshot = base64_decode(m.snapshot);
  if (!snapshot.ok()) return SessionError::bad_base64("ATTACH_OK.snapshot");
  auto n = s.pane_number(m.pane_id);
  // A new pane id gets the next index. attached and flows grow together, so the index is valid in
  // both.
  if (!n) {
    s.attached.push_back(m.pane_id);
    s.flows.emplace_back();
    n = static_cast<std::uint32_t>(s.attached.size() - 1);
  }
  // Flow counters restart under the epoch the host gave this attach.
  s.flows[*n] = PaneFlow{0, 0, m.epoch};
  s.detached.erase(*n);
  if (m.permission) s.options.permission = *m.permission;
  // The recorded input sequence for a pane only rises.
  if (m.input_seq) {
    std::uint64_t& last = s.last_input_seq[m.pane_id];
    last = std::max(last, *m.input_seq);
  }
  // Copied here because the event below moves m.pane_id away.
  std::string pane_id = m.pane_id;
  push(s, ev::AttachOk{std::move(m.pane_id), *n, m.cols, m.rows, std::move(snapshot).value(), m.epoch,
                       std::move(m.size_by), m.size_mode, m.offset, m.reset, m.input_seq, s.options.permission});
  // Clears this pane's viewport record before flush_viewport runs for it.
  s.sent_viewport.erase(pane_id);
  return flush_viewport(s, pane_id);
}

SessionStatus handle_resync(E2eSession& s, session_proto::Resync&& m) {
  auto n = s.pane_number(m.pane_id);
  // A RESYNC for a pane this side never attached is an error, not an event.
  if (!n) return SessionError::pane_not_attached(m.pane_id);
  auto snapshot = base64_decode(m.snapshot);
  if (!snapshot.ok()) return SessionError::bad_base64("RESYNC.snapshot");
  s.flows[*n] = PaneFlow{0, 0, m.epoch};
  push(s, ev::Resync{std::move(m.pane_id), m.cols, m.rows, std::move(snapshot).value(), m.epoch, std::move(m.size_by),
                     m.size_mode, m.offset});
  return {};
}

SessionStatus handle_pane_peeked(E2eSession& s, session_proto::PanePeeked&& m) {
  // A snapshot that fails to decode does not fail the session; the event carries "bad_snapshot" in
  // place of the host's error.
  ev::PanePeeked e{m.request_id, std::move(m.pane_id), m.cols, m.rows, std::nullopt, std::move(m.error)};
  if (auto snapshot = base64_decode(m.snapshot); snapshot.ok()) {
    e.snapshot = std::move(snapshot).value();
  } else {
    e.error = "bad_snapshot";
  }
  push(s, std::move(e));
  return {};
}

SessionStatus handle_output(E2eSession& s, session_proto::Output&& m) {
  std::optional<std::string> pane_id;
  // An index past the attached list is still forwarded, with no pane id.
  if (m.pane < s.attached.size()) pane_id = s.attached[m.pane];
  push(s, ev::Output{m.pane, std::move(pane_id), std::move(m.data)});
  return {};
}

// ---- both ----

SessionStatus handle_detach(E2eSession& s, session_proto::Detach&& m) {
  // The pane keeps its index in attached, so a later AttachOk for the same id reuses it and clears
  // the detached mark.
  if (auto n = s.pane_number(m.pane_id)) s.detached.insert(*n);
  push(s, std::move(m));
  return {};
}

SessionStatus handle_tunnel_data(E2eSession& s, session_proto::TunnelData&& m) {
  // Data for a tunnel not in s.tunnels is dropped.
  if (s.tunnels.contains(m.tunnel_id)) push(s, ev::TunnelData{m.tunnel_id, std::move(m.data)});
  return {};
}

SessionStatus handle_tunnel_close(E2eSession& s, const session_proto::TunnelClose& m) {
  // The close event is pushed only if the tunnel was open.
  if (s.tunnels.erase(m.tunnel_id) > 0) push(s, ev::TunnelClosed{m.tunnel_id});
  return {};
}

SessionStatus handle_bye(E2eSession& s, session_proto::Bye&& m) {
  // BYE closes the session unconditionally and hands the reason to the owner.
  s.state = E2eSessionState::Closed;
  push(s, ev::Bye{std::move(m.reason)});
  return {};
}

}  // namespace

// Checks run in order: the handshake gate, then the receiving role, then the joined state. Only
// then does the message reach its handler.
SessionStatus e2e_dispatch(E2eSession& s, session_proto::Message&& msg) {
  const MessageType type = session_proto::message_type(msg);
  const auto code = static_cast<std::uint8_t>(type);
  // Only HELLO is taken in plaintext: nothing before the keys may move the
  // session, or an unauthenticated peer could make a client "joined".
  if (s.state == E2eSessionState::Handshake && type != MessageType::Hello)
    return SessionError::unexpected_message(code, state_name(s.state));
  Rule rule = rule_of(type);
  // Uses the same unexpected_message error as the handshake gate, naming the current state.
  if (!may_receive(rule.receiver, s.role())) return SessionError::unexpected_message(code, state_name(s.state));
  if (rule.needs_joined && !s.joined()) return SessionError::not_established();

  // Each alternative either hands the message to the owner or goes through a handler. The final
  // generic case refuses any type without a handler here.
  return std::visit(
      Overload{
          [&](session_proto::Hello& m) { return handle_hello(s, m); },
          [&](session_proto::Join& m) { return handle_join(s, std::move(m)); },
          [&](session_proto::JoinOk& m) { return handle_join_ok(s, std::move(m)); },
          [&](session_proto::JoinFail& m) -> SessionStatus {
            push(s, ev::JoinFailed{m.reason, m.tries_left});
            return {};
          },
          [&](session_proto::PaneList& m) -> SessionStatus {
            push(s, ev::PaneList{std::move(m.panes)});
            return {};
          },
          [&](session_proto::Attach& m) -> SessionStatus {
            // Without resume, the resume point and input sequence are dropped, so the owner sees a
            // plain attach.
            if (!s.options.resume) {
              m.from.reset();
              m.input_seq.reset();
            }
            push(s, std::move(m));
            return {};
          },
          [&](session_proto::AttachOk& m) { return handle_attach_ok(s, std::move(m)); },
          [&](session_proto::Detach& m) { return handle_detach(s, std::move(m)); },
          [&](session_proto::PaneOpen& m) { return handle_pane_open(s, m); },
          [&](session_proto::PaneOpened& m) -> SessionStatus {
            push(s, std::move(m));
            return {};
          },
          [&](session_proto::PanePeek& m) { return handle_pane_peek(s, std::move(m)); },
          [&](session_proto::PanePeeked& m) { return handle_pane_peeked(s, std::move(m)); },
          [&](session_proto::PaneReopen& m) { return handle_pane_reopen(s, std::move(m)); },
          [&](session_proto::Output& m) { return handle_output(s, std::move(m)); },
          [&](session_proto::Input& m) { return handle_input(s, m.pane, std::move(m.data), std::nullopt); },
          [&](session_proto::Resize& m) -> SessionStatus {
            push(s, std::move(m));
            return {};
          },
          [&](session_proto::Resync& m) { return handle_resync(s, std::move(m)); },
          [&](session_proto::ResyncRequest& m) -> SessionStatus {
            push(s, std::move(m));
            return {};
          },
          [&](session_proto::Ack& m) { return handle_ack(s, std::move(m)); },
          [&](session_proto::Viewport& m) -> SessionStatus {
            // Unless sizing is shared, viewport and size claims are dropped without an error.
            if (s.options.sizing == session_proto::Sizing::Shared) push(s, std::move(m));
            return {};
          },
          [&](session_proto::SizeClaim& m) -> SessionStatus {
            if (s.options.sizing == session_proto::Sizing::Shared) push(s, std::move(m));
            return {};
          },
          [&](session_proto::InputSeq& m) { return handle_input_seq(s, std::move(m)); },
          [&](session_proto::InputAck& m) -> SessionStatus {
            push(s, std::move(m));
            return {};
          },
          [&](session_proto::PaneState& m) -> SessionStatus {
            push(s, std::move(m));
            return {};
          },
          [&](session_proto::Bye& m) { return handle_bye(s, std::move(m)); },
          [&](session_proto::Punch& m) -> SessionStatus {
            push(s, std::move(m));
            return {};
          },
          [&](session_proto::UploadBegin& m) { return handle_upload_begin(s, std::move(m)); },
          [&](session_proto::UploadData& m) { return handle_upload_data(s, std::move(m)); },
          [&](session_proto::UploadDone& m) -> SessionStatus {
            push(s, std::move(m));
            return {};
          },
          [&](session_proto::HostCall& m) { return handle_host_call(s, std::move(m)); },
          [&](session_proto::HostReply& m) -> SessionStatus {
            push(s, std::move(m));
            return {};
          },
          [&](session_proto::TunnelOpen& m) { return handle_tunnel_open(s, m); },
          [&](session_proto::TunnelOpened& m) -> SessionStatus {
            // A failed open frees the tunnel id on this side.
            if (!m.ok) s.tunnels.erase(m.tunnel_id);
            push(s, ev::TunnelOpened{m.tunnel_id, m.ok, std::move(m.error)});
            return {};
          },
          [&](session_proto::TunnelData& m) { return handle_tunnel_data(s, std::move(m)); },
          [&](session_proto::TunnelClose& m) { return handle_tunnel_close(s, m); },
          [&](auto&) -> SessionStatus { return SessionError::unexpected_message(code, state_name(s.state)); },
      },
      msg);
}

}  // namespace vorn::yonder
