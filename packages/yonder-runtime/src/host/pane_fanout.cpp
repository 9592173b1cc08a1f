// The pane-state fan-out and the per-pane operations it shares with the
// output pump and the device-request handling.
#include "vorn/yonder_runtime/host/pane_fanout.hpp"

#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_runtime/host/host_hooks.hpp"
#include "vorn/yonder_runtime/host/pane_signature.hpp"
#include "vorn/yonder_runtime/host/panes.hpp"
#include "vorn/yonder_runtime/host/watched_panes.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

// Records a waiter under a new increasing id and queues a SnapshotRequest event with that id;
// handle_snapshot_reply later matches the reply by the same id.
std::uint64_t runtime_request_snapshot(RuntimeState& state, const ConnId& conn, std::string_view pane_id,
                                       SnapshotPurpose purpose, std::uint16_t cols, std::uint16_t rows,
                                       std::uint32_t device_request_id) {
  auto& hp = state.host_panes;
  const std::uint64_t id = hp.next_snapshot_id++;
  hp.snapshot_waiters.insert_or_assign(
      id, SnapshotWaiter{std::string(pane_id), conn, purpose, cols, rows, device_request_id});
  // The last field is true only for an Attach request. Cols and rows are filled in only for a
  // peek, so snapshots for attach and resync come at the pane's own size.
  ev::SnapshotRequest req{std::string(pane_id), id, std::nullopt, std::nullopt, purpose == SnapshotPurpose::Attach};
  if (purpose == SnapshotPurpose::Peek) {
    req.cols = cols;
    req.rows = rows;
  }
  queue_event(state, std::move(req));
  return id;
}

void host_drop_output_and_resync(RuntimeState& state, const ConnId& conn, std::string_view pane_id,
                                 std::string_view reason, MonotonicTime now) {
  auto* c = host_connection(state, conn);
  if (!c) return;
  // The unacknowledged byte count is read only for the warning line.
  const std::uint64_t unacked = c->session.unacked_bytes(pane_id);
  auto it = c->streams.find(pane_id);
  if (it == c->streams.end()) return;
  PaneStream& s = it->second;
  const std::uint64_t backlog = s.queued_bytes;
  // The queued output is discarded. Marking the stream resyncing makes handle_pane_output and the
  // pump skip it until complete_resync clears the flag and restarts the hold clock.
  s.drop_queued();
  s.resyncing = true;
  s.hold_since = now;
  queue_log(state, LogLevel::Warning,
            vorn::format("{}: pane {}: backlog {} B, unacked {} B ({}) — dropping OUTPUT, resyncing", conn_text(conn),
                         pane_id, backlog, unacked, reason));
  runtime_request_snapshot(state, conn, pane_id, SnapshotPurpose::Resync);
}

void forget_attach_request(RuntimeState& state, const ConnId& conn, std::string_view pane_id) {
  auto& requests = state.host_panes.attach_requests;
  auto it = requests.find(conn);
  if (it == requests.end()) return;
  // When a connection's last pending request is removed, its map entry is erased too, so
  // attach_requests never holds empty maps.
  if (auto req = it->second.find(pane_id); req != it->second.end()) it->second.erase(req);
  if (it->second.empty()) requests.erase(it);
}

// Cleanup runs even if the connection record is gone. Only a pane that was actually attached
// reports the device as having left it.
void host_detach_pane(RuntimeState& state, const ConnId& conn, std::string_view pane_id) {
  auto* c = host_connection(state, conn);
  bool was_attached = false;
  std::string device;
  if (c && c->has_attached(pane_id)) {
    was_attached = true;
    device = c->peer_device_id;
    std::erase(c->attached, pane_id);
  }
  if (c) {
    if (auto it = c->streams.find(pane_id); it != c->streams.end()) c->streams.erase(it);
  }
  if (was_attached) runtime_device_left_panes(state, conn, device, pane_id, state.now_mono);
  // Pending attach and resync snapshots for this pane are discarded so that a late reply is
  // ignored. Peek waiters are kept, because a peek doesn't depend on being attached.
  std::erase_if(state.host_panes.snapshot_waiters, [&](const auto& e) {
    return e.second.conn == conn && e.second.pane_id == pane_id && e.second.purpose != SnapshotPurpose::Peek;
  });
  runtime_cancel_conn_approvals(state, conn, pane_id);
  runtime_reconcile_watched_panes(state);
  runtime_publish_pane_viewers(state);
}

// Uses the passed record for the attached panes and device id. Every pending host call, snapshot
// waiter (peeks included) and attach request keyed by this id is dropped.
void host_panes_connection_gone(RuntimeState& state, const ConnId& id, const HostConnection& record,
                                MonotonicTime now) {
  auto& hp = state.host_panes;
  std::erase_if(hp.host_calls, [&](const auto& e) { return e.second.conn == id; });
  std::erase_if(hp.snapshot_waiters, [&](const auto& e) { return e.second.conn == id; });
  hp.attach_requests.erase(id);
  host_approvals_connection_gone(state, id, record, now);
  // A pane counts as left by the device only when no other non-closing connection from the same
  // device still has it attached.
  for (const auto& pane : record.attached) {
    bool still_shown = false;
    for (const auto& [other_id, other] : state.host.connections)
      if (!other.closing && other.peer_device_id == record.peer_device_id && other.has_attached(pane))
        still_shown = true;
    if (!still_shown) runtime_device_left_panes(state, id, record.peer_device_id, pane, now);
  }
  runtime_reconcile_watched_panes(state);
  runtime_publish_pane_viewers(state);
}

void runtime_sync_panes(RuntimeState& state, bool force) {
  auto& hp = state.host_panes;
  std::string signature = pane_list_signature(runtime_shared_panes(state));
  // The new signature is stored whether or not it changed; without force, an unchanged pane list
  // ends the fan-out here.
  const bool changed = force || !hp.signature || *hp.signature != signature;
  hp.signature = std::move(signature);
  if (!changed) return;

  std::set<std::string, std::less<>> live;
  for (const auto& p : state.published_panes) live.insert(p.pane_id);

  std::unordered_map<ConnId, std::vector<session_proto::PaneInfo>, ConnIdHash> visible;
  // Each joined connection gets the panes visible under its share, if it has one.
  for (const auto& [id, conn] : state.host.connections)
    if (conn.joined) visible[id] = host_visible_panes(state, conn.share ? &*conn.share : nullptr);

  std::vector<ConnId> ids;
  // Ids are collected first and each is looked up again, because the detaches below change
  // connection state during the loop.
  for (const auto& [id, conn] : state.host.connections) ids.push_back(id);
  for (const auto& id : ids) {
    auto* c = host_connection(state, id);
    if (auto v = visible.find(id); v != visible.end() && c) {
      // The session's offer is the list last sent to it.
      c->session.options.panes = v->second;
      // The pane list is sent only to a session that has joined; the offer is updated either way.
      if (c->session.joined()) (void)yonder::e2e_send_message(c->session, session_proto::PaneList{v->second});
      conn_flush_outbox(*c);
    }
    std::vector<std::string> vanished;
    if (c)
      for (const auto& pane : c->attached)
        if (!live.contains(pane)) vanished.push_back(pane);
    // An attached pane whose id is no longer published gets a "closed" detach and then full
    // cleanup. The recheck skips panes that an earlier step of this loop already detached.
    for (const auto& pane : vanished) {
      c = host_connection(state, id);
      if (c && !c->has_attached(pane)) continue;
      if (c) {
        (void)yonder::e2e_send_detach(c->session, pane, std::string("closed"));
        conn_flush_outbox(*c);
      }
      host_detach_pane(state, id, pane);
      runtime_mark_status_changed(state);
    }
  }

  std::vector<SnapshotWaiter> peeks;
  // Waiters for panes that are no longer live are erased. Peeks are copied out so that they can be
  // answered "gone" after the erase loop, while attach and resync waiters are simply dropped.
  for (auto it = hp.snapshot_waiters.begin(); it != hp.snapshot_waiters.end();) {
    if (live.contains(it->second.pane_id)) {
      ++it;
      continue;
    }
    if (it->second.purpose == SnapshotPurpose::Peek) peeks.push_back(it->second);
    it = hp.snapshot_waiters.erase(it);
  }
  for (const auto& w : peeks) {
    auto* c = host_connection(state, w.conn);
    if (!c || c->closing) continue;
    if (yonder::e2e_send_pane_peeked(c->session, w.device_request_id, w.pane_id, std::nullopt, std::string("gone")))
      conn_flush_outbox(*c);
  }

  runtime_cancel_approvals_of_gone_panes(state, live);
  runtime_reconcile_watched_panes(state);
  runtime_publish_pane_viewers(state);
}

}  // namespace vorn::yonder_runtime
