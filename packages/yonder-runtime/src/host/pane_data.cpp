// The daemon's pane data and host-call answers, on yonder-core.
#include "vorn/yonder_runtime/host/pane_data.hpp"

#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_runtime/host/device_requests.hpp"
#include "vorn/yonder_runtime/host/host_hooks.hpp"
#include "vorn/yonder_runtime/host/pane_fanout.hpp"
#include "vorn/yonder_runtime/host/pane_output.hpp"
#include "vorn/yonder_runtime/host/panes.hpp"
#include "vorn/yonder_runtime/host/watched_panes.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

namespace {

session_proto::PaneState pane_state_of(const session_proto::PaneInfo& p) {
  return session_proto::PaneState{p.pane_id, p.agent, p.title, p.cwd, p.activity};
}

// Copies the five fields that a PaneState message carries out of the daemon's PaneInfo; it is used
// to send the pane state right after an attach is completed from a snapshot.
void set_size_entry(RuntimeState& state, HostConnection& c, std::string_view pane_id) {
  // When the host has no recorded size for the pane, both the mode and size_by are passed as
  // nullopt, so the session entry carries no size information; the result of setting the entry is
  // ignored.
  const auto size = host_pane_size(state, pane_id);
  (void)yonder::e2e_set_pane_entry(c.session, pane_id, size ? std::optional(size->mode) : std::nullopt,
                                   size ? size->size_by : std::nullopt);
}

// Reads the epoch of the session's flow for this pane, and gives 0 when no flow exists yet; it is
// used only in log lines.
std::uint32_t session_epoch(const HostConnection& c, std::string_view pane_id) {
  const auto* flow = c.session.flow(pane_id);
  return flow ? flow->epoch : 0;
}

void complete_peek(RuntimeState& state, const SnapshotWaiter& w, msg::SnapshotReply& m) {
  // Whether the pane is still published decides the reply: a listed pane gets its snapshot, and an
  // unlisted one gets the "gone" error. This is checked before the connection lookup, so the debug
  // line is logged even when nobody is left to answer.
  const bool listed = published_pane(state, w.pane_id) != nullptr;
  queue_log(state, LogLevel::Debug,
            vorn::format("{}: PANE_PEEKED pane {} {}x{}, {} B", conn_text(w.conn), w.pane_id, m.cols, m.rows,
                         m.snapshot.size()));
  auto* c = host_connection(state, w.conn);
  // The caller has already extracted the waiter, so a closed or closing connection means the peek
  // reply is dropped for good.
  if (!c || c->closing) return;
  // The snapshot is moved into the PeekResult, so m.snapshot is empty after the listed branch
  // runs.
  auto sent = listed ? yonder::e2e_send_pane_peeked(c->session, w.device_request_id, w.pane_id,
                                                    yonder::PeekResult{m.cols, m.rows, std::move(m.snapshot)},
                                                    std::nullopt)
                     : yonder::e2e_send_pane_peeked(c->session, w.device_request_id, w.pane_id, std::nullopt,
                                                    std::string("gone"));
  if (sent && listed) conn_flush_outbox(*c);
}

void complete_resync(RuntimeState& state, const SnapshotWaiter& w, HostConnection& c, msg::SnapshotReply& m) {
  // A detach that happens between the request and the reply removes the pane from attached, and
  // the late snapshot is then ignored.
  if (!c.has_attached(w.pane_id)) return;
  std::optional<std::uint64_t> epoch;
  // The resync carries the end offset of the pane's output log as its epoch when a log exists;
  // otherwise the epoch is left empty.
  if (auto log = state.host_panes.logs.find(w.pane_id); log != state.host_panes.logs.end()) epoch = log->second.end();
  auto sent = yonder::e2e_send_resync(c.session, w.pane_id, m.snapshot, m.cols, m.rows, epoch);
  // On a failed send the stream state is left untouched and only an error is logged.
  if (!sent) {
    queue_log(state, LogLevel::Error, vorn::format("{}: RESYNC failed: {}", conn_text(w.conn), sent.error().text()));
    return;
  }
  const MonotonicTime now = state.now_mono;
  c.last_activity = now;
  // Resets the flow-control state of the stream. Clearing resyncing lets handle_pane_output and
  // the pump accept this pane's bytes again, and the throttle baseline restarts from zero at now.
  if (auto it = c.streams.find(w.pane_id); it != c.streams.end()) {
    PaneStream& s = it->second;
    s.resyncing = false;
    s.throttled = false;
    s.unacked_at_hold = 0;
    s.acked = 0;
    s.hold_since = now;
  }
  conn_flush_outbox(c);
  queue_log(state, LogLevel::Info,
            vorn::format("{}: RESYNC pane {} {}x{}, {} B snapshot, now epoch {}", conn_text(w.conn), w.pane_id, m.cols,
                         m.rows, m.snapshot.size(), session_epoch(c, w.pane_id)));
  // Runs the pump right after the flush so that it re-checks the output window under the cleared
  // throttle state and sends anything queued since.
  host_pump_pane_output(state, w.conn, w.pane_id, now);
}

void complete_attach(RuntimeState& state, const SnapshotWaiter& w, const std::optional<session_proto::PaneInfo>& info,
                     msg::SnapshotReply& m) {
  auto& hp = state.host_panes;
  auto* c = host_connection(state, w.conn);
  std::optional<yonder::AttachResume> start;
  // Resume data is offered only when the pane has an output log and the session negotiated resume.
  // It holds the log end and the last applied input sequence for this device and pane, or 0 when
  // none is recorded.
  if (auto log = hp.logs.find(w.pane_id); log != hp.logs.end() && c && c->session.options.resume) {
    auto seq = hp.input_seqs.find({c->peer_device_id, w.pane_id});
    start = yonder::AttachResume{log->second.end(), true, seq == hp.input_seqs.end() ? 0 : seq->second};
  }
  // The pending attach request and the pane's keep deadline are cleared before the send, so both
  // are gone even if ATTACH_OK then fails.
  forget_attach_request(state, w.conn, w.pane_id);
  if (auto kd = hp.keep_deadlines.find(w.pane_id); kd != hp.keep_deadlines.end()) hp.keep_deadlines.erase(kd);
  c = host_connection(state, w.conn);
  if (!c) return;
  auto index = yonder::e2e_send_attach_ok(c->session, w.pane_id, m.cols, m.rows, m.snapshot, start);
  // If ATTACH_OK can't be built, the device is sent a "refused" detach, and the pane is never
  // added to attached or given a stream.
  if (!index) {
    (void)yonder::e2e_send_detach(c->session, w.pane_id, std::string("refused"));
    conn_flush_outbox(*c);
    queue_log(state, LogLevel::Error,
              vorn::format("{}: ATTACH_OK failed: {}", conn_text(w.conn), index.error().text()));
    return;
  }
  // The check keeps attached free of duplicates when a pane is attached again.
  if (!c->has_attached(w.pane_id)) c->attached.push_back(w.pane_id);
  PaneStream stream;
  stream.hold_since = state.now_mono;
  // insert_or_assign replaces any earlier stream, so a new attach starts with an empty queue and a
  // hold time of now.
  c->streams.insert_or_assign(w.pane_id, std::move(stream));
  if (info) (void)yonder::e2e_send_pane_state(c->session, pane_state_of(*info));
  conn_flush_outbox(*c);
  queue_log(state, LogLevel::Info,
            vorn::format("{}: ATTACH_OK pane {} → index {}, {} B snapshot, epoch {}", conn_text(w.conn), w.pane_id,
                         *index, m.snapshot.size(), session_epoch(*c, w.pane_id)));
  runtime_publish_pane_viewers(state);
  runtime_mark_status_changed(state);
}

}  // namespace

void handle_daemon_pane_list(RuntimeState& state, msg::DaemonPaneList& m) {
  // Orders panes by tab index and then by pane id. For example, (tab 1, "b"), (tab 0, "z") and
  // (tab 1, "a") become z, a, b.
  std::stable_sort(m.panes.begin(), m.panes.end(),
                   [](const session_proto::PaneInfo& a, const session_proto::PaneInfo& b) {
                     if (a.tab_index != b.tab_index) return a.tab_index < b.tab_index;
                     return a.pane_id < b.pane_id;
                   });
  std::vector<std::string> resized;
  for (const auto& old : state.published_panes) {
    auto listed = std::find_if(m.panes.begin(), m.panes.end(),
                               [&](const session_proto::PaneInfo& p) { return p.pane_id == old.pane_id; });
    if (listed == m.panes.end()) {
      host_forget_pane_size(state, old.pane_id);
    } else if (listed->cols != old.cols || listed->rows != old.rows) {
      resized.push_back(old.pane_id);
    }
  }
  state.published_panes = std::move(m.panes);
  // Intake counters are kept only for panes that are still published, and this is checked against
  // the list assigned just above.
  std::erase_if(state.host_panes.intake, [&](const auto& e) { return !published_pane(state, e.first); });
  // Not forced, so the fan-out happens only if the pane-list signature changed.
  runtime_sync_panes(state, false);
  for (const auto& pane_id : resized) host_pane_size_listed(state, pane_id);
}

void handle_pane_output(RuntimeState& state, msg::PaneOutput& m) {
  // Empty chunks are ignored so that they change neither the intake counters nor the log.
  if (m.bytes.empty()) return;
  auto& hp = state.host_panes;
  // received counts every byte the daemon delivered for the pane; host_report_output_taken
  // subtracts the largest backlog from it.
  hp.intake[m.pane_id].received += m.bytes.size();
  if (auto log = hp.logs.find(m.pane_id); log != hp.logs.end()) log->second.append(m.bytes);
  std::vector<ConnId> ids;
  // Connection ids are collected first and each one is looked up again before pumping, so the
  // connection map is never iterated while a pump runs.
  for (const auto& [id, c] : state.host.connections)
    if (!c.closing && c.has_attached(m.pane_id)) ids.push_back(id);
  const MonotonicTime now = state.now_mono;
  for (const auto& id : ids) {
    auto* c = host_connection(state, id);
    if (!c) continue;
    auto it = c->streams.find(m.pane_id);
    // A stream that is resyncing does not queue these bytes, because the snapshot it is waiting
    // for covers them.
    if (it == c->streams.end() || it->second.resyncing) continue;
    it->second.push(m.bytes, now);
    host_pump_pane_output(state, id, m.pane_id, now);
  }
}

void handle_snapshot_reply(RuntimeState& state, msg::SnapshotReply& m) {
  // extract removes the waiter. A reply whose id is unknown is ignored, for example because the
  // waiter was erased by a detach, a lost connection or a vanished pane.
  auto node = state.host_panes.snapshot_waiters.extract(m.request_id);
  if (node.empty()) return;
  const SnapshotWaiter w = std::move(node.mapped());
  // Peeks return here before the closing check below; complete_peek does its own connection check.
  if (w.purpose == SnapshotPurpose::Peek) return complete_peek(state, w, m);

  std::optional<session_proto::PaneInfo> info;
  if (const auto* p = published_pane(state, w.pane_id)) info = *p;
  auto* c = host_connection(state, w.conn);
  if (!c || c->closing) return;
  // The pane's size entry is set on the session before either the resync or the ATTACH_OK is sent.
  // Any purpose other than Resync is completed as an attach.
  set_size_entry(state, *c, w.pane_id);
  if (w.purpose == SnapshotPurpose::Resync) {
    complete_resync(state, w, *c, m);
  } else {
    complete_attach(state, w, info, m);
  }
  runtime_reconcile_watched_panes(state);
}

void handle_host_call_reply(RuntimeState& state, msg::HostCallReply& m) {
  // The pending call is extracted, so call refers into the node, which lives until the function
  // ends.
  auto node = state.host_panes.host_calls.extract(m.call_id);
  if (node.empty()) return;
  const PendingHostCall& call = node.mapped();
  auto* c = host_connection(state, call.conn);
  // The reply is dropped if the connection has closed or if it now belongs to a different device
  // than the one that made the call.
  if (!c || c->closing || c->peer_device_id != call.device_id) return;
  host_send_host_reply(state, call.conn, call.request_id, m.result);
}

}  // namespace vorn::yonder_runtime
