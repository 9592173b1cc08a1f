// The host side of approvals, pane sizes, pane-open requests, handovers and
// the answers to exec and tunnel workers: where the device requests meet this
// subject's tables.
#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_runtime/host/host_hooks.hpp"
#include "vorn/yonder_runtime/host/pane_fanout.hpp"
#include "vorn/yonder_runtime/host/pane_output.hpp"
#include "vorn/yonder_runtime/host/panes.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/tasks/tasks.hpp"

namespace vorn::yonder_runtime {
namespace {

// Deadline for a pending pane-open request; tasks_tick answers any request still in pane_opens
// past it with an error to the device.
constexpr std::chrono::seconds kPaneOpenTimeout{15};
// How long a recorded handover stays usable: 600 s from when runtime_record_handover stores it.
constexpr std::chrono::seconds kHandoverLife{600};

// Null for an unknown connection and for one that is closing, so callers send nothing to a
// connection being torn down.
HostConnection* open_conn(RuntimeState& state, const ConnId& id) {
  HostConnection* c = host_connection(state, id);
  return c && !c->closing ? c : nullptr;
}

// Binds the approval book's callbacks to the runtime tables. It holds only a reference to the
// state, so each caller builds one on the stack for a single book call.
class RuntimeApprovalHost final : public ApprovalHost<ConnId> {
 public:
  explicit RuntimeApprovalHost(RuntimeState& state) : state_(state) {}
  std::string conn_text(const ConnId& c) override { return yonder_runtime::conn_text(c); }
  bool conn_exists(const ConnId& c) override { return state_.host.connections.contains(c); }
  // Closing connections do not count, so a device whose last connection is closing is treated as
  // having none.
  bool device_has_open_conn(std::string_view device) override {
    for (const auto& [id, c] : state_.host.connections)
      if (c.peer_device_id == device && !c.closing) return true;
    return false;
  }
  void attach_pane(const ConnId& c, std::string_view pane) override { host_attach_pane(state_, c, pane); }
  void send_detach(const ConnId& id, std::string_view pane, std::string_view reason) override {
    if (HostConnection* c = open_conn(state_, id)) {
      // The outbox is flushed only when the detach was queued.
      if (yonder::e2e_send_detach(c->session, pane, std::string(reason)).ok()) conn_flush_outbox(*c);
    }
  }
  void log(LogLevel level, std::string text) override { queue_log(state_, level, std::move(text)); }
  // Besides the event, the status is marked changed, so a resolved approval also shows in the
  // runtime status.
  void approval_outcome(std::uint64_t id, std::string_view outcome) override {
    queue_event(state_, ev::ApprovalResolved{std::string(outcome), id});
    runtime_mark_status_changed(state_);
  }

 private:
  RuntimeState& state_;
};

// The size table counts time in milliseconds since the runtime started. For example, 2.5 s after
// start gives 2500, and a time before start gives 0 rather than wrapping around.
std::uint64_t ms_since_start(const RuntimeState& state, MonotonicTime now) {
  if (now < state.started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - state.started).count());
}

// True only when the daemon already lists the pane at exactly this size. For example, a resolved
// 120x40 while the list still says 80x24 gives false.
bool listed_at(const RuntimeState& state, std::string_view pane_id, std::uint16_t cols, std::uint16_t rows) {
  const session_proto::PaneInfo* p = published_pane(state, pane_id);
  return p && p->cols == cols && p->rows == rows;
}

// A pane whose own size is not known yet takes it from the pane list.
void ensure_known(RuntimeState& state, std::string_view pane_id) {
  // An existing size entry is kept; a pane neither known nor published is left without one.
  if (size_pane_known(state.tasks.sizes, pane_id)) return;
  if (const session_proto::PaneInfo* p = published_pane(state, pane_id))
    size_set_pane_size(state.tasks.sizes, pane_id, p->cols, p->rows);
}

// An expiry equal to now counts as expired, matching the strict "expiry > now" in
// host_peek_approved.
void drop_expired_handovers(RuntimeState& state, MonotonicTime now) {
  std::erase_if(state.tasks.handovers, [&](const Handover& h) { return h.expiry <= now; });
}

// Carries either a pane id or an error. If the connection is gone or closing, nothing is sent.
void send_pane_opened(RuntimeState& state, const ConnId& id, std::uint32_t request_id,
                      std::optional<std::string> pane_id, std::optional<std::string> error) {
  if (HostConnection* c = open_conn(state, id)) {
    if (yonder::e2e_send_pane_opened(c->session, request_id, std::move(pane_id), std::move(error)).ok())
      conn_flush_outbox(*c);
  }
}

}  // namespace

// ---- approvals ----

void host_attach_needs_approval(RuntimeState& state, const ConnId& conn, const std::string& pane_id,
                                MonotonicTime now) {
  // Order: an existing grant attaches at once; otherwise a handover for this pair and pane is used
  // up; only then is the user asked.
  HostConnection* c = open_conn(state, conn);
  if (!c) return;
  auto& book = state.tasks.approvals;
  if (approval_is_granted(book, c->peer_device_id, pane_id)) {
    host_attach_pane(state, conn, pane_id);
    return;
  }
  // Stale handovers are pruned first, so an expired one cannot admit the attach.
  drop_expired_handovers(state, now);
  auto handed = std::find_if(state.tasks.handovers.begin(), state.tasks.handovers.end(),
                             [&](const Handover& h) { return h.pair_id == c->pair_id && h.pane_id == pane_id; });
  if (handed != state.tasks.handovers.end()) {
    // A handover is single use. It is erased and turned into a device grant, so later attaches of
    // this pane pass at the first check.
    state.tasks.handovers.erase(handed);
    approval_grant_pane(book, c->peer_device_id, pane_id);
    host_attach_pane(state, conn, pane_id);
    return;
  }
  RuntimeApprovalHost host(state);
  auto asked = approval_ask(book, host, conn, c->peer_device_id, c->peer_name, pane_id, now);
  // Only the first ask for a device and pane raises ApprovalNeeded; later connections join the
  // open approval without a second event.
  if (!asked.created) return;
  const session_proto::PaneInfo* pane = published_pane(state, pane_id);
  // The title is empty when the pane is not published. The timeout goes out as the raw count of
  // kApprovalTimeout.
  queue_event(state, ev::ApprovalNeeded{asked.id, c->peer_device_id, c->peer_name, c->peer_platform, c->pair_id,
                                        pane_id, pane ? pane->title : std::string(),
                                        static_cast<std::uint64_t>(kApprovalTimeout.count())});
}

// Read-only counterpart of the attach path: it checks grants and live handovers but consumes
// nothing.
bool host_peek_approved(const RuntimeState& state, const HostConnection& conn, std::string_view pane_id,
                        MonotonicTime now) {
  if (approval_is_granted(state.tasks.approvals, conn.peer_device_id, pane_id)) return true;
  return std::any_of(state.tasks.handovers.begin(), state.tasks.handovers.end(), [&](const Handover& h) {
    return h.expiry > now && h.pair_id == conn.pair_id && h.pane_id == pane_id;
  });
}

void runtime_cancel_conn_approvals(RuntimeState& state, const ConnId& conn, std::string_view pane_id) {
  RuntimeApprovalHost host(state);
  approval_cancel_conn(state.tasks.approvals, host, conn, std::optional<std::string_view>(pane_id), true);
}

// Pane ids are collected first, so the pending map is not walked while approval_cancel_pane
// changes it. The set also cancels each pane only once when several approvals name it.
void runtime_cancel_approvals_of_gone_panes(RuntimeState& state, const std::set<std::string, std::less<>>& live) {
  std::set<std::string> gone;
  for (const auto& [id, a] : state.tasks.approvals.pending)
    if (!live.contains(a.pane_id)) gone.insert(a.pane_id);
  RuntimeApprovalHost host(state);
  for (const auto& pane : gone) approval_cancel_pane(state.tasks.approvals, host, pane);
}

// The connection's own waits are always cancelled. The device is reported gone only when it has no
// other open, non-closing connection.
void host_approvals_connection_gone(RuntimeState& state, const ConnId& conn, const HostConnection& record,
                                    MonotonicTime now) {
  RuntimeApprovalHost host(state);
  approval_cancel_conn(state.tasks.approvals, host, conn, std::nullopt, false);
  if (!host.device_has_open_conn(record.peer_device_id))
    approval_device_gone(state.tasks.approvals, record.peer_device_id, now);
}

void runtime_resolve_approval(RuntimeState& state, std::uint64_t id, std::string_view outcome,
                              std::string_view detach_reason) {
  RuntimeApprovalHost host(state);
  // An empty detach_reason means no reason is passed.
  approval_resolve(state.tasks.approvals, host, id, outcome,
                   detach_reason.empty() ? std::nullopt : std::optional<std::string_view>(detach_reason));
}

// Returns what approval_decide returns. The tests show false for an id already resolved.
bool runtime_decide_approval(RuntimeState& state, std::uint64_t id, bool allow) {
  RuntimeApprovalHost host(state);
  return approval_decide(state.tasks.approvals, host, id, allow);
}

// ---- host settings ----

void runtime_apply_host_settings(RuntimeState& state) {
  // The host name is refreshed on every call, even when the takeover mode is unchanged.
  state.tasks.sizes.host_name = state.options.device_name;
  // Off while not hosting, so the end of hosting cancels what still waits.
  const Takeover mode = state.hosting ? state.options.takeover : Takeover::Off;
  // With an unchanged mode, neither the connections nor the pending approvals are touched.
  if (mode == state.tasks.takeover) return;
  state.tasks.takeover = mode;
  for (auto& [id, c] : state.host.connections) {
    if (c.share) continue;  // a share keeps what it was admitted with
    // Ask maps to Approval::Ask, while Always and Off both map to Approval::Always. Off differs
    // only by turning peek off.
    c.session.options.approval = mode == Takeover::Ask ? session_proto::Approval::Ask : session_proto::Approval::Always;
    c.session.options.peek = mode != Takeover::Off;
  }
  RuntimeApprovalHost host(state);
  // Pending approvals are settled by the new mode (the tests show Off cancelling them as
  // "disabled" and Always allowing them), then the pane list is resynced with the new options.
  approval_apply_takeover(state.tasks.approvals, host, mode);
  runtime_sync_panes(state, true);
}

// ---- pane-open requests and handovers ----

void host_open_pane_request(RuntimeState& state, const ConnId& conn, std::uint32_t request_id, MonotonicTime now) {
  // The event carries the runtime's own key from a counter, not the device's request_id. The
  // request_id is kept only for the reply.
  const std::uint64_t key = state.tasks.next_pane_open++;
  state.tasks.pane_opens.emplace(key, PendingPaneOpen{std::nullopt, conn, now + kPaneOpenTimeout, request_id});
  queue_log(state, LogLevel::Info, vorn::format("{}: asked for a new pane (request {})", conn_text(conn), key));
  queue_event(state, ev::OpenPane{key});
}

// Returns false when the key is unknown, for example when it was already answered or timed out.
// Otherwise there are three outcomes: an error reply, a deferral, or a success reply.
bool host_answer_pane_open(RuntimeState& state, std::uint64_t key, const std::optional<std::string>& pane_id,
                           std::string_view error) {
  auto it = state.tasks.pane_opens.find(key);
  if (it == state.tasks.pane_opens.end()) return false;
  PendingPaneOpen open = std::move(it->second);
  state.tasks.pane_opens.erase(it);
  if (!pane_id) {
    queue_log(state, LogLevel::Warning,
              vorn::format("{}: no pane opened (request {}): {}", conn_text(open.conn), key, error));
    send_pane_opened(state, open.conn, open.request_id, std::nullopt, std::string(error));
    return true;
  }
  // The pane is not listed yet, so the entry goes back under the same key with the pane id and its
  // original deadline. If nothing answers it before then, tasks_tick sends the timeout error.
  if (!published_pane(state, *pane_id)) {
    open.pane_id = *pane_id;
    state.tasks.pane_opens.emplace(key, std::move(open));
    return true;
  }
  queue_log(state, LogLevel::Info,
            vorn::format("{}: opened pane {} (request {})", conn_text(open.conn), *pane_id, key));
  send_pane_opened(state, open.conn, open.request_id, *pane_id, std::nullopt);
  return true;
}

// Removes expired entries and any earlier handover for the same pair and pane, so at most one
// exists per pair and pane, with its life restarted from now.
void runtime_record_handover(RuntimeState& state, std::string_view pair_id, std::string_view pane_id) {
  const MonotonicTime now = state.now_mono;
  std::erase_if(state.tasks.handovers,
                [&](const Handover& h) { return h.expiry <= now || (h.pair_id == pair_id && h.pane_id == pane_id); });
  state.tasks.handovers.push_back(Handover{std::string(pair_id), std::string(pane_id), now + kHandoverLife});
}

// ---- pane sizes ----

void apply_pane_size_claims(RuntimeState& state) {
  // For each announcement: update the pane entry on every connection showing the pane, send the
  // size if it is already listed, then log and queue a resize for the daemon.
  for (const auto& r : size_take_announcements(state.tasks.sizes)) {
    // Host is what a pane without an entry has.
    std::optional<session_proto::SizeMode> mode;
    // The runtime mode is converted to the protocol mode by its integer value. Host stays nullopt.
    if (r.mode != SizeMode::Host) mode = static_cast<session_proto::SizeMode>(static_cast<std::uint8_t>(r.mode));
    for (auto& [id, c] : state.host.connections)
      if (!c.closing && c.has_attached(r.pane_id))
        (void)yonder::e2e_set_pane_entry(c.session, r.pane_id, mode, r.size_by);
    // A size the pane does not have yet is told once the daemon lists it so
    // (host_pane_size_listed): a device must not lay out its screen at a size
    // the output does not have.
    if (listed_at(state, r.pane_id, r.cols, r.rows)) send_pane_size_to_sessions(state, r.pane_id, r.cols, r.rows);
    queue_log(state, LogLevel::Info,
              vorn::format("pane {} size → {}x{} ({}{})", r.pane_id, r.cols, r.rows, size_mode_word(r.mode),
                           r.size_by ? " by " + *r.size_by : std::string()));
    // The resize is queued for every announcement, including those whose size is not yet listed.
    queue_event(state, ev::ResizePane{r.pane_id, r.cols, r.rows});
  }
}

// The deferred half of apply_pane_size_claims: once the daemon lists the resolved size, the
// sessions are told it.
void host_pane_size_listed(RuntimeState& state, std::string_view pane_id) {
  const auto r = size_get_resolved(state.tasks.sizes, pane_id);
  if (r && listed_at(state, pane_id, r->cols, r->rows)) send_pane_size_to_sessions(state, pane_id, r->cols, r->rows);
}

void host_record_viewport(RuntimeState& state, const ConnId& conn, const session_proto::Viewport& v) {
  HostConnection* c = open_conn(state, conn);
  if (!c) return;
  // The pane is given its listed size before the viewport update, so the size table starts from
  // the size the pane really has.
  ensure_known(state, v.pane_id);
  size_viewport_update(state.tasks.sizes, v.pane_id, c->peer_device_id, c->peer_name, v.visible, v.cols, v.rows,
                       ms_since_start(state, state.now_mono));
  apply_pane_size_claims(state);
}

void host_record_size_claim(RuntimeState& state, const ConnId& conn, const session_proto::SizeClaim& claim) {
  HostConnection* c = open_conn(state, conn);
  if (!c) return;
  ensure_known(state, claim.pane_id);
  // When the claim is not taken, pending announcements are left for a later apply.
  if (!size_claim(state.tasks.sizes, claim.pane_id, DeviceClaim{c->peer_device_id, c->peer_name}, claim.extend,
                  ms_since_start(state, state.now_mono))) {
    queue_log(state, LogLevel::Debug, vorn::format("{}: SIZE_CLAIM for {} not taken", conn_text(conn), claim.pane_id));
    return;
  }
  apply_pane_size_claims(state);
}

bool runtime_host_size_claim(RuntimeState& state, std::string_view pane_id, bool extend) {
  ensure_known(state, pane_id);
  const bool taken = size_claim(state.tasks.sizes, pane_id, HostClaim{}, extend, ms_since_start(state, state.now_mono));
  // Announcements are applied whether or not the host's claim was taken.
  apply_pane_size_claims(state);
  return taken;
}

std::optional<yonder::PaneSizing> host_pane_size(const RuntimeState& state, std::string_view pane_id) {
  auto r = size_get_resolved(state.tasks.sizes, pane_id);
  if (!r) return std::nullopt;
  // Returns nullopt when the size table has no entry for the pane. The mode is converted by
  // integer value.
  return yonder::PaneSizing{static_cast<session_proto::SizeMode>(static_cast<std::uint8_t>(r->mode)), r->size_by};
}

void host_forget_pane_size(RuntimeState& state, std::string_view pane_id) {
  size_remove_pane(state.tasks.sizes, pane_id);
}

void runtime_device_left_panes(RuntimeState& state, const ConnId& conn, std::string_view device_id,
                               std::string_view pane_id, MonotonicTime now) {
  // A device that still shows the pane through another connection has not left it.
  for (const auto& [id, c] : state.host.connections)
    if (!(id == conn) && !c.closing && c.peer_device_id == device_id && c.has_attached(pane_id)) return;
  size_device_left(state.tasks.sizes, std::optional<std::string_view>(pane_id), device_id, ms_since_start(state, now));
}

// ---- the tick ----

void tasks_tick(RuntimeState& state) {
  // Each tick runs approval timeouts, then late pane opens, then size expiries, then tunnel window
  // release.
  const MonotonicTime now = state.now_mono;
  RuntimeApprovalHost host(state);
  approval_tick(state.tasks.approvals, host, now);

  // Late keys are gathered first, so pane_opens is not erased from while it is iterated.
  std::vector<std::uint64_t> late;
  for (const auto& [key, open] : state.tasks.pane_opens)
    if (open.deadline <= now) late.push_back(key);
  for (std::uint64_t key : late) {
    PendingPaneOpen open = std::move(state.tasks.pane_opens.at(key));
    state.tasks.pane_opens.erase(key);
    queue_log(state, LogLevel::Warning,
              vorn::format("{}: pane request {} was not answered in time", conn_text(open.conn), key));
    send_pane_opened(state, open.conn, open.request_id, std::nullopt,
                     std::string("The host did not open the session in time."));
  }

  const std::uint64_t ms = ms_since_start(state, now);
  // size_expire runs only once the earliest expiry, in milliseconds since start, has been reached.
  if (auto next = size_next_expiry(state.tasks.sizes); next && *next <= ms) {
    size_expire(state.tasks.sizes, ms);
    apply_pane_size_claims(state);
  }

  release_tunnel_windows(state);
}

// t.sent counts bytes forwarded to the connection that the writer may still hold. For example,
// sent 1000 with 300 in flight releases 700 to the reader and keeps 300. A gone connection
// releases everything.
void release_tunnel_windows(RuntimeState& state) {
  for (auto& t : state.tasks.tunnels) {
    if (t.sent == 0) continue;
    HostConnection* c = open_conn(state, t.conn);
    // min keeps outstanding at or below sent, so the release below never underflows.
    const std::uint64_t outstanding = c ? std::min(t.sent, c->writer.in_flight()) : 0;
    t.window->release(t.sent - outstanding);
    t.sent = outstanding;
  }
}

// ---- worker answers ----

void handle_exec_finished(RuntimeState& state, msg::ExecFinished& m) {
  HostConnection* c = open_conn(state, m.conn);
  if (!c) return;
  const bool ok = m.result.ok();
  // On success the result value is moved into the reply; on failure the error text is sent
  // instead.
  auto sent = ok ? yonder::e2e_send_host_reply(c->session, m.request_id, true, std::move(m.result).value(),
                                               std::nullopt)
                 : yonder::e2e_send_host_reply(c->session, m.request_id, false, std::nullopt, m.result.error_text());
  if (sent.ok()) conn_flush_outbox(*c);
}

void handle_tunnel_open_result(RuntimeState& state, msg::TunnelOpenResult& m) {
  // A failed open drops the tunnel entry. The device still gets the reply, carrying the error.
  if (m.error) {
    queue_log(state, LogLevel::Info, vorn::format("{}: tunnel {} failed: {}", conn_text(m.conn), m.tunnel, *m.error));
    std::erase_if(state.tasks.tunnels, [&](const TunnelEntry& t) { return t.conn == m.conn && t.tunnel == m.tunnel; });
  }
  HostConnection* c = open_conn(state, m.conn);
  if (!c) return;
  if (yonder::e2e_send_tunnel_opened(c->session, m.tunnel, m.error).ok()) conn_flush_outbox(*c);
}

void handle_tunnel_bytes(RuntimeState& state, msg::TunnelBytes& m) {
  TunnelEntry* t = find_tunnel(state, m.conn, m.tunnel);
  if (!t) return;
  HostConnection* c = open_conn(state, m.conn);
  // If the connection or its session tunnel is gone, the bytes are dropped but their window is
  // still released, so the reader is not left waiting.
  if (!c || !c->session.tunnels.contains(m.tunnel)) {
    t->window->release(m.bytes.size());
    return;
  }
  if (yonder::e2e_send_tunnel_data(c->session, m.tunnel, m.bytes).ok()) conn_flush_outbox(*c);
  // Bytes are counted as sent even when the send failed.
  t->sent += m.bytes.size();
  // What the writer has already passed on no longer holds the reader back.
  const std::uint64_t outstanding = std::min(t->sent, c->writer.in_flight());
  t->window->release(t->sent - outstanding);
  t->sent = outstanding;
}

void handle_tunnel_ended(RuntimeState& state, msg::TunnelEnded& m) {
  if (TunnelEntry* t = find_tunnel(state, m.conn, m.tunnel)) {
    (void)t->commands.send(TunnelClose{});
    std::erase_if(state.tasks.tunnels, [&](const TunnelEntry& e) { return e.conn == m.conn && e.tunnel == m.tunnel; });
  }
  HostConnection* c = open_conn(state, m.conn);
  if (!c || !c->session.joined()) return;
  // A close goes out only if the session still had the tunnel; if that send fails, nothing is
  // flushed.
  if (c->session.tunnels.erase(m.tunnel) && !yonder::e2e_send_tunnel_close(c->session, m.tunnel).ok()) return;
  conn_flush_outbox(*c);
}

// A connection's writer passed bytes on: pane output and tunnel readers that
// waited for room go on.
void handle_output_drained(RuntimeState& state) {
  host_pump_all(state, state.now_mono);
  release_tunnel_windows(state);
}

}  // namespace vorn::yonder_runtime
