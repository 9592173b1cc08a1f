// The host's handling of what a device's session reports: one event at a
// time, called by settle for a connection that is in the table.
#include <algorithm>
#include <filesystem>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_runtime/host/device_requests.hpp"
#include "vorn/yonder_runtime/host/host_hooks.hpp"
#include "vorn/yonder_runtime/host/inbox_upload.hpp"
#include "vorn/yonder_runtime/host/pane_fanout.hpp"
#include "vorn/yonder_runtime/host/pane_output.hpp"
#include "vorn/yonder_runtime/host/panes.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

namespace {

namespace yev = yonder::ev;

// Input bytes shown in a debug preview; the rest are only counted.
constexpr std::size_t kPreviewBytes = 60;

bool is_published(const RuntimeState& state, std::string_view pane_id) {
  return std::any_of(state.published_panes.begin(), state.published_panes.end(),
                     [&](const session_proto::PaneInfo& p) { return p.pane_id == pane_id; });
}

// Without a configured path, an inbox folder beside the state file is used: state_path /a/b/f
// gives /a/b/inbox.
std::string inbox_dir(const RuntimeState& state) {
  if (!state.options.inbox_path.empty()) return state.options.inbox_path;
  return (std::filesystem::path(state.options.state_path).parent_path() / "inbox").string();
}

// An explicit cwd wins, then the cwd of the published pane with that id; otherwise nullopt.
std::optional<std::string> exec_resolve_cwd(const std::optional<std::string>& cwd,
                                            const std::optional<std::string>& pane_id,
                                            const std::vector<session_proto::PaneInfo>& panes) {
  if (cwd) return cwd;
  if (!pane_id) return std::nullopt;
  for (const auto& p : panes)
    if (p.pane_id == *pane_id) return p.cwd;
  return std::nullopt;
}

// The request as one handler's view of its connection: the record, the
// connection's log prefix and its answers.
struct Ctx {
  RuntimeState& state;
  const ConnId& id;
  // Reference into the connection table, used for a single event's handling.
  HostConnection& c;
  MonotonicTime now;

  std::string at() const { return conn_text(id); }
  Takeover takeover() const { return state.options.takeover; }
  void log(LogLevel level, std::string text) { queue_log(state, level, std::move(text)); }
  void flush() { conn_flush_outbox(c); }
  void error_reply(std::uint32_t request_id, std::string text) {
    host_send_host_reply(state, id, request_id, make_error(std::move(text)));
  }
};

// Refreshes the session's pane list for this connection's share; a session that has already joined
// is also sent it as a PaneList.
void on_handshake_done(Ctx& x) {
  auto panes = host_visible_panes(x.state, x.c.share ? &*x.c.share : nullptr);
  x.c.session.options.panes = panes;
  if (x.c.session.joined()) {
    (void)yonder::e2e_send_message(x.c.session, session_proto::PaneList{std::move(panes)});
    x.flush();
  }
}

// joined_stamp comes from a counter, so it orders joins across connections.
void on_joined(Ctx& x) {
  x.c.joined = true;
  x.c.joined_stamp = ++x.state.host.join_counter;
  x.c.joined_unix = x.state.now_unix;
  x.log(LogLevel::Info,
        vorn::format("{}: joined with permission {}", x.at(),
                     x.c.session.options.permission == session_proto::Permission::Type ? "Type" : "View"));
  runtime_mark_status_changed(x.state);
}

// Records where the attach came from. An attach without input_seq clears the device's stored input
// sequence for the pane, so its next sequenced input starts from 0.
void on_attach(Ctx& x, yev::Attach& a) {
  auto& hp = x.state.host_panes;
  hp.attach_requests[x.id][a.pane_id] = a.from;
  if (!a.input_seq) hp.input_seqs.erase({x.c.peer_device_id, a.pane_id});

  // Refusals: a full-host connection needs the pane published ("gone"); a share needs its own pane
  // ("not_shared") and needs it published ("gone"); takeover Off refuses every attach with
  // "not_shared".
  std::optional<std::string> refusal;
  const bool listed = is_published(x.state, a.pane_id);
  if (!x.c.share) {
    if (!listed) refusal = "gone";
  } else if (!x.c.share->pane_id || *x.c.share->pane_id != a.pane_id) {
    refusal = "not_shared";
  } else if (!listed) {
    refusal = "gone";
  }
  if (!refusal && x.takeover() == Takeover::Off) refusal = "not_shared";
  if (refusal) {
    x.log(LogLevel::Warning, vorn::format("{}: ATTACH refused for pane {} ({})", x.at(), a.pane_id, *refusal));
    (void)yonder::e2e_send_detach(x.c.session, a.pane_id, *refusal);
    x.flush();
    return;
  }
  // In Ask mode a full-host attach waits for approval; a share attaches without asking.
  if (!x.c.share && x.takeover() == Takeover::Ask) {
    host_attach_needs_approval(x.state, x.id, a.pane_id, x.now);
    return;
  }
  host_attach_pane(x.state, x.id, a.pane_id);
}

// Input counts only for an attached pane. With a sequence number it applies once per device and
// pane: seq 5 after 3 records 5 and is written; a repeated 5 or a late 4 is acked as 5 and
// dropped.
void on_input(Ctx& x, yev::Input& in) {
  if (in.pane_id.empty()) return;
  if (!x.c.has_attached(in.pane_id)) {
    x.log(LogLevel::Debug, vorn::format("{}: dropped input for pane {} (not attached)", x.at(), in.pane_id));
    return;
  }
  if (in.seq) {
    auto& seqs = x.state.host_panes.input_seqs;
    const std::pair key{x.c.peer_device_id, in.pane_id};
    auto it = seqs.find(key);
    const std::uint64_t applied = it == seqs.end() ? 0 : it->second;
    const bool fresh = *in.seq > applied;
    if (fresh) seqs[key] = *in.seq;
    (void)yonder::e2e_send_input_ack(x.c.session, in.pane_id, std::max(applied, *in.seq));
    x.flush();
    if (!fresh) {
      x.log(LogLevel::Debug, vorn::format("{}: INPUT_SEQ {} pane {} already applied", x.at(), *in.seq, in.pane_id));
      return;
    }
  }
  // Debug level only: typed text never reaches a persisted log.
  x.log(LogLevel::Debug, vorn::format("{}: INPUT pane {}: \"{}\"", x.at(), in.pane_id, input_preview(in.data)));
  queue_event(x.state, yonder_runtime::ev::WriteInput{std::move(in.pane_id), std::move(in.data)});
}

// Puts the pane's stream into resync: queued output is dropped, flow counters reset and the hold
// starts now. A request during a resync is ignored. With no stream, only the snapshot is
// requested.
void on_resync_request(Ctx& x, const session_proto::ResyncRequest& r) {
  if (!x.c.has_attached(r.pane_id)) {
    x.log(LogLevel::Warning,
          vorn::format("{}: RESYNC_REQUEST for pane {}, which this peer never attached", x.at(), r.pane_id));
    return;
  }
  if (auto it = x.c.streams.find(r.pane_id); it != x.c.streams.end()) {
    PaneStream& s = it->second;
    if (s.resyncing) return;
    s.drop_queued();
    s.throttled = false;
    s.unacked_at_hold = 0;
    s.acked = 0;
    s.resyncing = true;
    s.hold_since = x.now;
  }
  x.log(LogLevel::Info, vorn::format("{}: RESYNC_REQUEST pane {} — sending a snapshot", x.at(), r.pane_id));
  runtime_request_snapshot(x.state, x.id, r.pane_id, SnapshotPurpose::Resync);
}

// An ACK counts only in the pane's current flow epoch, which is 0 when no flow exists. Progress is
// recorded only when the session's acked count advanced, and output is then pumped.
void on_ack(Ctx& x, const session_proto::Ack& a) {
  const yonder::PaneFlow* flow = x.c.session.flow(a.pane_id);
  const std::uint32_t epoch = flow ? flow->epoch : 0;
  if (a.epoch != epoch) {
    x.log(LogLevel::Debug,
          vorn::format("{}: stale ACK for pane {} — received={} B in epoch {}, window is now epoch {}; ignored", x.at(),
                       a.pane_id, a.received, a.epoch, epoch));
    return;
  }
  if (auto it = x.c.streams.find(a.pane_id); it != x.c.streams.end() && flow && flow->acked > it->second.acked) {
    it->second.acked = flow->acked;
    it->second.last_progress = x.now;
  }
  host_pump_pane_output(x.state, x.id, a.pane_id, x.now);
}

// Opening panes needs a full-host connection, the host's allow setting and takeover not Off; any
// other request gets a refusal text.
void on_pane_open(Ctx& x, const session_proto::PaneOpen& p) {
  if (!x.c.share && x.state.host.allow_open_panes && x.takeover() != Takeover::Off) {
    host_open_pane_request(x.state, x.id, p.request_id, x.now);
    return;
  }
  (void)yonder::e2e_send_pane_opened(x.c.session, p.request_id, std::nullopt,
                                     std::string("This host is not opening sessions for other devices."));
  x.flush();
}

// Peeks are refused to shares and under takeover Off, for unpublished panes, and in Ask mode
// unless host_peek_approved allows it. An allowed peek requests a snapshot sized cols by rows.
void on_pane_peek(Ctx& x, const session_proto::PanePeek& p) {
  std::optional<std::string> refusal;
  if (x.c.share || x.takeover() == Takeover::Off) {
    refusal = "not_allowed";
  } else if (!is_published(x.state, p.pane_id)) {
    refusal = "gone";
  } else if (x.takeover() == Takeover::Ask && !host_peek_approved(x.state, x.c, p.pane_id, x.now)) {
    refusal = "not_allowed";
  }
  if (refusal) {
    x.log(LogLevel::Debug, vorn::format("{}: PANE_PEEK pane {} refused ({})", x.at(), p.pane_id, *refusal));
    (void)yonder::e2e_send_pane_peeked(x.c.session, p.request_id, p.pane_id, std::nullopt, *refusal);
    x.flush();
    return;
  }
  x.log(LogLevel::Debug, vorn::format("{}: PANE_PEEK pane {} ({}x{})", x.at(), p.pane_id, p.cols, p.rows));
  runtime_request_snapshot(x.state, x.id, p.pane_id, SnapshotPurpose::Peek, p.cols, p.rows, p.request_id);
}

// done replies only while the connection is not closing. In Ask mode a device with nothing
// attached cannot upload.
void on_upload(Ctx& x, yev::UploadComplete& u) {
  auto done = [&](std::optional<std::string> path, std::optional<std::string> error) {
    if (x.c.closing) return;
    (void)yonder::e2e_send_upload_done(x.c.session, u.transfer_id, std::move(path), std::move(error));
    x.flush();
  };
  if (x.takeover() == Takeover::Ask && x.c.attached.empty()) return done(std::nullopt, "not_attached");
  auto saved = save_upload(inbox_dir(x.state), u.file_name, u.data);
  if (!saved) {
    x.log(LogLevel::Warning, vorn::format("{}: could not save an incoming file: {}", x.at(), saved.error_text()));
    return done(std::nullopt, saved.error_text());
  }
  x.log(LogLevel::Info, vorn::format("{}: received {} bytes -> {}", x.at(), u.data.size(), *saved));
  done(*saved, std::nullopt);
}

// exec's cwd falls back to that of the published pane the call names; bad params get an error
// reply.
void on_exec(Ctx& x, session_proto::HostCall& call) {
  auto parsed = parse_exec_request(call.params, exec_resolve_cwd(std::nullopt, call.pane_id, x.state.published_panes));
  if (!parsed) return x.error_reply(call.request_id, parsed.error_text());
  effect::ExecRequest req = std::move(*parsed);
  x.log(LogLevel::Info, vorn::format("{}: exec (request {}) in {}", x.at(), call.request_id,
                                     req.cwd ? vorn::format("Some({})", debug_quoted(*req.cwd)) : std::string("None")));
  x.state.effects.push_back(effect::Exec{x.id, call.request_id, std::move(req), x.c.peer_device_id});
}

// Share connections make no host calls. In Ask mode a call needs its named pane, or any pane,
// attached. Listed methods go to the daemon under a fresh number kept in host_calls to route the
// reply. An unlisted exec is handled here, and anything else is unsupported.
void on_host_call(Ctx& x, session_proto::HostCall& call) {
  if (x.c.share) return x.error_reply(call.request_id, "read-only");
  if (x.takeover() == Takeover::Ask) {
    const bool attached = call.pane_id ? x.c.has_attached(*call.pane_id) : !x.c.attached.empty();
    if (!attached) return x.error_reply(call.request_id, "not_attached");
  }
  const auto& allowed = x.state.host_calls;
  if (std::find(allowed.begin(), allowed.end(), call.method) != allowed.end()) {
    auto& hp = x.state.host_panes;
    // Caps outstanding daemon calls at kMaxPendingHostCalls.
    if (hp.host_calls.size() >= kMaxPendingHostCalls)
      return x.error_reply(call.request_id, "too many pending host calls");
    if (call.method.starts_with("queue.") && !call.pane_id)
      return x.error_reply(call.request_id, "pane_id is required");
    if (call.pane_id && !x.c.has_attached(*call.pane_id)) return x.error_reply(call.request_id, "not_attached");
    const std::uint64_t n = hp.next_host_call++;
    hp.host_calls.insert_or_assign(n, PendingHostCall{x.c.peer_device_id, x.id, call.request_id});
    x.state.effects.push_back(
        effect::DaemonCall{yonder_runtime::ev::DaemonHostCall{call.method, call.pane_id, std::move(call.params), n}});
    return;
  }
  if (call.method == "exec") return on_exec(x, call);
  x.error_reply(call.request_id, "unsupported");
}

// Tunnels are refused to shares, and in Ask mode to devices with nothing attached; an allowed one
// becomes an OpenTunnel effect for the local port.
void on_tunnel_open(Ctx& x, const session_proto::TunnelOpen& t) {
  std::optional<std::string> refusal;
  if (x.c.share) {
    refusal = "read-only";
  } else if (x.takeover() == Takeover::Ask && x.c.attached.empty()) {
    refusal = "not_attached";
  }
  if (refusal) {
    if (x.c.closing) return;
    (void)yonder::e2e_send_tunnel_opened(x.c.session, t.tunnel_id, *refusal);
    x.flush();
    return;
  }
  x.log(LogLevel::Info, vorn::format("{}: tunnel {} → 127.0.0.1:{}", x.at(), t.tunnel_id, t.port));
  x.state.effects.push_back(effect::OpenTunnel{x.id, t.tunnel_id, t.port, x.c.peer_device_id});
}

}  // namespace

// Escapes input for a log line: newline, carriage return and ESC become \n, \r and \e, printable
// ASCII stays, and other bytes become \x{hh}. The bytes l, s, 0x0d, 0x07 give ls\r\x{07}.
std::string input_preview(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  const std::size_t shown = std::min(bytes.size(), kPreviewBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == 0x1b) {
      out += "\\e";
    } else if (b >= 0x20 && b <= 0x7e) {
      out.push_back(static_cast<char>(b));
    } else {
      out += "\\x{";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      out += "}";
    }
  }
  // Longer input gets a count of hidden bytes: 100 bytes show the first 60 and then …(+40 B).
  if (bytes.size() > shown) out += vorn::format("…(+{} B)", bytes.size() - shown);
  return out;
}

// The reply is dropped when the connection is gone or closing. A failed result goes out as an
// error carrying its text.
void host_send_host_reply(RuntimeState& state, const ConnId& conn, std::uint32_t request_id,
                          const Result<JsonValue>& result) {
  auto* c = host_connection(state, conn);
  if (!c || c->closing) return;
  auto sent = result ? yonder::e2e_send_host_reply(c->session, request_id, true, *result, std::nullopt)
                     : yonder::e2e_send_host_reply(c->session, request_id, false, std::nullopt, result.error_text());
  if (sent) conn_flush_outbox(*c);
}

// Events that need no live connection record; settle passes them on even after their connection
// closed.
bool host_event_outlives_connection(const yonder::E2eEvent& event) {
  return std::holds_alternative<yev::PinLocked>(event) || std::holds_alternative<yev::InputRefused>(event) ||
         std::holds_alternative<yev::Detach>(event) || std::holds_alternative<yev::Bye>(event);
}

void host_handle_session_event(RuntimeState& state, const ConnId& id, yonder::E2eEvent event, MonotonicTime now) {
  // What needs no connection record is acted on also once the connection is gone.
  if (host_event_outlives_connection(event)) {
    std::visit(Overload{
                   [&](yev::PinLocked&) {
                     queue_log(state, LogLevel::Warning,
                               vorn::format("{}: no PIN tries left on this connection", conn_text(id)));
                   },
                   [&](yev::InputRefused& r) {
                     queue_log(state, LogLevel::Debug, vorn::format("{}: dropped input ({})", conn_text(id), r.reason));
                   },
                   [&](yev::Detach& d) {
                     host_detach_pane(state, id, d.pane_id);
                     runtime_mark_status_changed(state);
                   },
                   [&](yev::Bye& b) { runtime_close_connection(state, id, b.reason, false); },
                   [](auto&) {},
               },
               event);
    return;
  }
  // Every other event needs the connection and is dropped once it is gone.
  auto* c = host_connection(state, id);
  if (!c) return;
  Ctx x{state, id, *c, now};
  std::visit(Overload{
                 [&](yev::HandshakeDone&) { on_handshake_done(x); },
                 [&](yev::Joined&) { on_joined(x); },
                 [&](yev::Attach& a) { on_attach(x, a); },
                 [&](yev::Input& in) { on_input(x, in); },
                 [&](yev::ResyncRequest& r) { on_resync_request(x, r); },
                 [&](yev::Ack& a) { on_ack(x, a); },
                 [&](yev::Viewport& v) {
                   // Viewports and size claims count only from full-host connections attached to
                   // the pane.
                   if (!x.c.share && x.c.has_attached(v.pane_id)) host_record_viewport(state, id, v);
                 },
                 [&](yev::SizeClaim& s) {
                   if (!x.c.share && x.c.has_attached(s.pane_id)) host_record_size_claim(state, id, s);
                 },
                 [&](yev::PaneOpen& p) { on_pane_open(x, p); },
                 [&](yev::PanePeek& p) { on_pane_peek(x, p); },
                 [&](yev::UploadComplete& u) { on_upload(x, u); },
                 [&](yev::HostCall& h) { on_host_call(x, h); },
                 [&](yev::TunnelOpen& t) { on_tunnel_open(x, t); },
                 [&](yev::TunnelData& t) {
                   // Tunnel data and closes become effects, carried out outside this step.
                   state.effects.push_back(effect::TunnelWrite{id, t.tunnel_id, std::move(t.data)});
                 },
                 [&](yev::TunnelClosed& t) {
                   state.effects.push_back(effect::CloseTunnel{id, t.tunnel_id});
                 },
                 // Client-side events, punches and reopen requests: not the host's.
                 [](auto&) {},
             },
             event);
}

}  // namespace vorn::yonder_runtime
