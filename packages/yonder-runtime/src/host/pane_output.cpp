// Host attach and the output pump.
#include "vorn/yonder_runtime/host/pane_output.hpp"

#include <algorithm>

#include "vorn/base/format.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_runtime/host/host_hooks.hpp"
#include "vorn/yonder_runtime/host/pane_fanout.hpp"
#include "vorn/yonder_runtime/host/panes.hpp"
#include "vorn/yonder_runtime/host/watched_panes.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {

namespace {

// Gives the last applied input sequence for this device and pane, or 0 when none is recorded.
std::uint64_t applied_input_seq(const RuntimeState& state, const std::string& device, std::string_view pane_id) {
  auto it = state.host_panes.input_seqs.find({device, std::string(pane_id)});
  return it == state.host_panes.input_seqs.end() ? 0 : it->second;
}

// True while an Attach snapshot for this connection and pane is outstanding, which lets
// host_attach_pane ignore repeated attach requests.
bool attach_snapshot_pending(const RuntimeState& state, const ConnId& conn, std::string_view pane_id) {
  return std::any_of(
      state.host_panes.snapshot_waiters.begin(), state.host_panes.snapshot_waiters.end(), [&](const auto& e) {
        return e.second.conn == conn && e.second.pane_id == pane_id && e.second.purpose == SnapshotPurpose::Attach;
      });
}

void snapshot_path(RuntimeState& state, const ConnId& conn, std::string_view pane_id) {
  // The pane is marked as watched before the snapshot is requested; complete_attach finishes the
  // attach when the reply arrives.
  runtime_set_pane_watched(state, pane_id, true);
  runtime_request_snapshot(state, conn, pane_id, SnapshotPurpose::Attach);
}

void mark_throttled(RuntimeState& state, const ConnId& conn, std::string_view pane_id, PaneStream& s,
                    std::uint64_t unacked, MonotonicTime now) {
  // Idempotent: the unacknowledged count and time are captured only when a hold starts, and
  // host_output_progress measures a stall from this baseline.
  if (s.throttled) return;
  s.throttled = true;
  s.unacked_at_hold = unacked;
  s.hold_since = now;
  queue_log(state, LogLevel::Info,
            vorn::format("{}: pane {} throttled — {} B unacknowledged, {} B queued", conn_text(conn), pane_id, unacked,
                         s.queued_bytes));
}

}  // namespace

// Resumes from the log offset the device asked for by replaying the bytes after it, and falls back
// to a snapshot when there is no request, the offset has left the log, or the gap exceeds
// kResumeLimit.
void host_attach_pane(RuntimeState& state, const ConnId& conn, std::string_view pane_id) {
  auto* c = host_connection(state, conn);
  if (!c) return;
  const session_proto::PaneInfo* pane = published_pane(state, pane_id);
  // An unpublished pane is answered at once with a "gone" detach.
  if (!pane) {
    (void)yonder::e2e_send_detach(c->session, pane_id, std::string("gone"));
    conn_flush_outbox(*c);
    return;
  }
  if (attach_snapshot_pending(state, conn, pane_id)) return;

  auto& hp = state.host_panes;
  std::optional<std::uint64_t> requested;
  if (auto per_conn = hp.attach_requests.find(conn); per_conn != hp.attach_requests.end())
    if (auto req = per_conn->second.find(pane_id); req != per_conn->second.end()) requested = req->second;
  if (!requested) return snapshot_path(state, conn, pane_id);
  const std::uint64_t from = *requested;
  auto log = hp.logs.find(pane_id);
  // bytes_after gives nullopt when the offset is not in the log; a missing log is handled the same
  // way.
  auto replay_len = log == hp.logs.end() ? std::nullopt : log->second.bytes_after(from);
  if (!replay_len) {
    queue_log(state, LogLevel::Debug,
              vorn::format("{}: pane {}: offset {} not in the log — snapshot", conn_text(conn), pane_id, from));
    return snapshot_path(state, conn, pane_id);
  }
  if (*replay_len > kResumeLimit) {
    queue_log(state, LogLevel::Debug,
              vorn::format("{}: pane {}: {} B missed — snapshot", conn_text(conn), pane_id, *replay_len));
    return snapshot_path(state, conn, pane_id);
  }
  std::string replay = *log->second.read_from(from);

  const session_proto::PaneInfo info = *pane;
  const std::uint64_t input_seq = applied_input_seq(state, c->peer_device_id, pane_id);
  const auto size = host_pane_size(state, pane_id);
  // Checked before any send, so a closing connection gets neither an entry update nor ATTACH_OK.
  if (c->closing) return;
  (void)yonder::e2e_set_pane_entry(c->session, pane_id, size ? std::optional(size->mode) : std::nullopt,
                                   size ? size->size_by : std::nullopt);
  // The snapshot is empty here because the device continues from offset from, and the missed bytes
  // are sent as output instead.
  auto index = yonder::e2e_send_attach_ok(c->session, pane_id, info.cols, info.rows, "",
                                          yonder::AttachResume{from, false, input_seq});
  if (!index) {
    (void)yonder::e2e_send_detach(c->session, pane_id, std::string("refused"));
    conn_flush_outbox(*c);
    queue_log(state, LogLevel::Error, vorn::format("{}: ATTACH_OK failed: {}", conn_text(conn), index.error().text()));
    return;
  }
  if (!c->has_attached(pane_id)) c->attached.emplace_back(pane_id);
  PaneStream stream;
  stream.hold_since = state.now_mono;
  const std::size_t replayed = replay.size();
  // The replay becomes the first chunk of a new stream, so it goes out as ordinary output under
  // the same window and backlog limits.
  if (!replay.empty()) stream.push(std::move(replay), state.now_mono);
  c->streams.insert_or_assign(std::string(pane_id), std::move(stream));
  (void)yonder::e2e_send_pane_state(
      c->session, session_proto::PaneState{info.pane_id, info.agent, info.title, info.cwd, info.activity});
  conn_flush_outbox(*c);
  // The keep deadline and the attach request are cleared only after ATTACH_OK succeeds; after a
  // failure the request stays recorded.
  if (auto kd = hp.keep_deadlines.find(pane_id); kd != hp.keep_deadlines.end()) hp.keep_deadlines.erase(kd);
  forget_attach_request(state, conn, pane_id);
  queue_log(state, LogLevel::Info,
            vorn::format("{}: ATTACH_OK pane {} → index {}, resumed at {}, {} B replayed", conn_text(conn), pane_id,
                         *index, from, replayed));
  // Pumps at once so that the replay starts flowing without waiting for new pane output.
  host_pump_pane_output(state, conn, pane_id, state.now_mono);
  runtime_publish_pane_viewers(state);
  runtime_mark_status_changed(state);
}

// Sends the queued chunks as output in batches, throttles when the session's output window is
// closed or the session reports backpressure, and switches to a resync when the backlog is too
// large, too old or the send is refused.
void host_pump_pane_output(RuntimeState& state, const ConnId& conn, std::string_view pane_id, MonotonicTime now) {
  auto* c = host_connection(state, conn);
  if (!c || c->closing || !c->has_attached(pane_id)) return;
  auto it = c->streams.find(pane_id);
  if (it == c->streams.end() || it->second.resyncing) return;
  PaneStream& s = it->second;

  std::string drop_reason;
  // Exceeding the byte limit or the age limit of the oldest chunk means the device is too far
  // behind, so the queue is dropped and a snapshot is requested instead of sending.
  if (s.queued_bytes > kBacklogLimit) {
    drop_reason = vorn::format("over {} KiB unsent", kBacklogLimit / 1024);
  } else if (!s.chunks.empty() && now - s.chunks.front().queued_at > kBacklogAgeLimit) {
    drop_reason = vorn::format("{} s unsent", kBacklogAgeLimit.count());
  }

  if (drop_reason.empty()) {
    if (!c->session.output_window_open(pane_id)) {
      mark_throttled(state, conn, pane_id, s, c->session.unacked_bytes(pane_id), now);
      return;
    }
    // The previous throttle flag is taken and cleared; "resumed" is logged only if this round ends
    // without the stream being throttled again.
    const bool was_throttled = std::exchange(s.throttled, false);
    // Each batch takes the first chunk whole, even one larger than kOutputBatch, and then appends
    // following chunks while the total fits. For example, with chunks A, B and C where A+B fits
    // and A+B+C does not, one output carries A+B and C waits.
    while (!s.chunks.empty() && c->writer.in_flight() <= kInFlightLimit) {
      std::string batch = std::move(s.chunks.front().bytes);
      const MonotonicTime first_at = s.chunks.front().queued_at;
      s.chunks.pop_front();
      while (!s.chunks.empty() && batch.size() + s.chunks.front().bytes.size() <= kOutputBatch) {
        batch += s.chunks.front().bytes;
        s.chunks.pop_front();
      }
      // queued_bytes is reduced before the send. On backpressure it is restored, and the batch is
      // put back in front with its first chunk's time, so the age check still sees the oldest
      // byte.
      s.queued_bytes -= batch.size();
      auto sent = yonder::e2e_send_output(c->session, pane_id, batch);
      if (sent) {
        c->last_activity = now;
        conn_flush_outbox(*c);
        continue;
      }
      if (sent.error().code == yonder::SessionErrorCode::Backpressure) {
        s.queued_bytes += batch.size();
        s.chunks.push_front({std::move(batch), first_at});
        mark_throttled(state, conn, pane_id, s, c->session.unacked_bytes(pane_id), now);
        return;
      }
      // Any other send error ends the loop and triggers the drop and resync below.
      drop_reason = vorn::format("send_output refused: {}", sent.error().text());
      break;
    }
    if (was_throttled && !s.throttled)
      queue_log(state, LogLevel::Info, vorn::format("{}: pane {} resumed", conn_text(conn), pane_id));
  }
  if (!drop_reason.empty()) host_drop_output_and_resync(state, conn, pane_id, drop_reason, now);
}

void host_output_progress(RuntimeState& state, MonotonicTime now) {
  // Collects stalled and pumpable streams first and acts on them only after the loop, because
  // dropping and pumping change connection and stream state.
  struct Stalled {
    ConnId conn;
    std::string pane;
    std::uint64_t unacked;
  };
  std::vector<Stalled> stalled;
  std::vector<std::pair<ConnId, std::string>> pumps;
  for (auto& [id, c] : state.host.connections) {
    // attached is copied so that the scan does not depend on the connection's own vector.
    const std::vector<std::string> panes = c.attached;
    for (const auto& pane : panes) {
      const std::uint64_t unacked = c.session.unacked_bytes(pane);
      auto it = c.streams.find(pane);
      if (it == c.streams.end()) continue;
      PaneStream& s = it->second;
      if (s.resyncing) continue;
      if (s.throttled) {
        // A throttled stream is stalled when its unacknowledged bytes have not fallen below the
        // baseline for kStallLimit. Any fall moves the baseline and restarts the clock: a hold at
        // 100 KiB that drops to 80 KiB resets the baseline to 80 KiB and the time to now.
        if (unacked >= s.unacked_at_hold && now - s.hold_since >= kStallLimit) {
          stalled.push_back({id, pane, unacked});
          continue;
        }
        if (unacked < s.unacked_at_hold) {
          s.unacked_at_hold = unacked;
          s.hold_since = now;
        }
      }
      if (!s.chunks.empty()) pumps.emplace_back(id, pane);
    }
  }
  for (const auto& st : stalled)
    host_drop_output_and_resync(
        state, st.conn, st.pane,
        vorn::format("no ACK progress for {} s (unacked {} B)", kStallLimit.count(), st.unacked), now);
  for (const auto& [id, pane] : pumps) host_pump_pane_output(state, id, pane, now);
}

void host_pump_all(RuntimeState& state, MonotonicTime now) {
  std::vector<std::pair<ConnId, std::string>> pumps;
  // Gathers every non-resyncing stream with queued chunks before pumping, since a pump can end in
  // a drop and resync.
  for (const auto& [id, c] : state.host.connections)
    for (const auto& [pane, s] : c.streams)
      if (!s.chunks.empty() && !s.resyncing) pumps.emplace_back(id, pane);
  for (const auto& [id, pane] : pumps) host_pump_pane_output(state, id, pane, now);
}

void host_report_output_taken(RuntimeState& state) {
  // held is the largest backlog any attached, non-closing, non-resyncing viewer still queues, and
  // taken is received minus held, clamped at zero. For example, 10,000 B received with 3,000 B
  // held gives 7,000 B taken.
  for (auto& [pane, intake] : state.host_panes.intake) {
    std::uint64_t held = 0;
    for (const auto& [id, c] : state.host.connections) {
      if (c.closing || !c.has_attached(pane)) continue;
      auto it = c.streams.find(pane);
      if (it != c.streams.end() && !it->second.resyncing) held = std::max(held, it->second.queued_bytes);
    }
    const std::uint64_t taken = intake.received - std::min(held, intake.received);
    if (taken == intake.reported) continue;
    // While any viewer holds bytes, a change is reported only once it reaches kTakenStep; once
    // held is zero, every change is reported.
    if (held != 0 && taken - intake.reported < kTakenStep) continue;
    intake.reported = taken;
    queue_event(state, ev::PaneOutputTaken{pane, taken});
  }
}

}  // namespace vorn::yonder_runtime
