// The session steps of the poll loop: the poll entry, PTY output intake and
// input writes, upkeep (foreground program, the end's escalation, the VT
// worker's failure notice), pane change broadcasts, VT replies, and the end
// of a session with what every client is told.
#include "vorn/daemon/daemon/sessions.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/attach_handler.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/input.hpp"
#include "vorn/daemon/daemon/pane_info.hpp"
#include "vorn/daemon/daemon/session_queue.hpp"
#include "vorn/daemon/session/spill_upkeep.hpp"
#include "vorn/daemon/sys/memory.hpp"

namespace vorn::daemon {

namespace {

using std::chrono::seconds;

// Every id is checked before any name, so a session whose id equals the reference wins over
// another whose name does; ended sessions still in the list can be found too.
template <class State>
auto find_in(State& state, std::string_view ref) -> decltype(&state.sessions[0]) {
  for (auto& s : state.sessions)
    if (s.id == ref) return &s;
  for (auto& s : state.sessions)
    if (s.name == ref) return &s;
  return nullptr;
}

// Shell convention: the exit code, or 128 plus the signal, e.g. SIGKILL (9) gives 137; anything
// else gives -1, which finish_ended_sessions reports as no code.
int32_t status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Does nothing once the PTY is closed; marks it closed when a read reports the end and keeps
// output_total equal to the ring's total.
IntakeResult intake(SessionRecord& s, MonotonicTime now, bool ignore_backpressure) {
  if (s.pty_closed || !s.pty) return {};
  // A prompt start or a quiet agent in this read may make the pane ready for queued text.
  const size_t reads = ignore_backpressure || s.io.watched ? session_reads_per_intake : session_reads_unwatched;
  IntakeResult r = session_intake(
      s.io, s.pty.get(), now, ignore_backpressure, [&] { session_queue_check(s, now); }, reads);
  if (r.closed) s.pty_closed = true;
  s.output_total = s.io.ring.total();
  return r;
}

// Reads the kernel's short command name for the process id; nullopt when the file cannot be
// opened, e.g. the process is gone.
std::optional<std::string> read_comm(pid_t pgid) {
  std::ifstream in("/proc/" + std::to_string(pgid) + "/comm");
  if (!in) return std::nullopt;
  std::string name;
  std::getline(in, name);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\n' || name.back() == '\t' || name.back() == '\r'))
    name.pop_back();
  return name;
}

// At most one check every two seconds; the name is kept only when the foreground group differs
// from the shell, so null means the shell itself holds the terminal or the PTY is closed.
void refresh_foreground(SessionRecord& s, MonotonicTime now) {
  if (now - s.io.foreground_refreshed_at < seconds(2)) return;
  s.io.foreground_refreshed_at = now;
  std::optional<std::string> name;
  if (s.pty && !s.pty_closed) {
    pid_t pgid = ::tcgetpgrp(s.pty.get());
    if (pgid >= 1 && pgid != s.shell_pid) name = read_comm(pgid);
  }
  if (name != s.io.foreground_name) s.io.foreground_name = std::move(name);
}

// The rest of an ended session's output goes to an attached client whatever
// its window, then the exit notice.
void tell_attached_client(ClientRecord& c, const SessionRecord& s, const Attachment& a,
                          const std::optional<int32_t>& code, std::string_view outcome) {
  // Starts at what this attachment was last sent and sends chunks of at most output_chunk_limit up
  // to the ring's end; the loop stops early when the ring no longer has that offset, then sends
  // SessionExit and Detach in that order.
  uint64_t at = a.sent;
  const uint64_t end = s.io.ring.total();
  while (at < end) {
    auto bytes = session_io_output_at(s.io, at, output_chunk_limit);
    if (!bytes || bytes->empty()) break;
    at += bytes->size();
    client_queue_message(c, session_proto::Output{a.pane, std::move(*bytes)});
  }
  client_queue_message(c, session_proto::SessionExit{s.id, code});
  client_queue_message(c, session_proto::Detach{s.id, std::string(outcome)});
}

}  // namespace

// Writes until the pending input is empty or the PTY would block; the rest waits for POLLOUT,
// which session_poll_events requests while input is pending. A partial write keeps the tail, e.g.
// 10 bytes pending and 4 written leave 6.
void session_write_input(SessionRecord& s) {
  if (s.pty_closed || !s.pty) return;
  while (!s.pending_input.empty()) {
    ssize_t n = ::write(s.pty.get(), s.pending_input.data(), s.pending_input.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A zero-length write keeps the input for the next POLLOUT.
    if (n == 0) return;
    // Any other write error discards all pending input.
    if (n < 0) {
      s.pending_input.clear();
      return;
    }
    s.pending_input.erase(0, static_cast<size_t>(n));
  }
}

SessionRecord* find_session(DaemonState& state, std::string_view ref) { return find_in(state, ref); }
const SessionRecord* find_session(const DaemonState& state, std::string_view ref) { return find_in(state, ref); }

// Exact id only; unlike find_session, names are never matched.
SessionRecord* session_by_id(DaemonState& state, std::string_view id) {
  for (auto& s : state.sessions)
    if (s.id == id) return &s;
  return nullptr;
}

const SessionRecord* session_by_id(const DaemonState& state, std::string_view id) {
  return session_by_id(const_cast<DaemonState&>(state), id);
}

Attachment* client_attachment(ClientRecord& client, std::string_view session_id) {
  for (auto& a : client.attachments)
    if (a.session == session_id) return &a;
  return nullptr;
}

const Attachment* client_attachment(const ClientRecord& client, std::string_view session_id) {
  return client_attachment(const_cast<ClientRecord&>(client), session_id);
}

uint64_t attached_client_count(const DaemonState& state, std::string_view session_id) {
  uint64_t n = 0;
  for (const auto& c : state.clients)
    if (client_attachment(c, session_id)) ++n;
  return n;
}

// A closed PTY is not polled at all; reading stops while the VT is paused, and POLLOUT is asked
// only while input is pending.
short session_poll_events(const SessionRecord& session) {
  if (session.pty_closed || !session.pty) return 0;
  short events = 0;
  if (!session.io.vt || !vt_paused(*session.io.vt)) events |= POLLIN;
  if (!session.pending_input.empty()) events |= POLLOUT;
  return events;
}

// A pending kill needs the short tick so the five- and ten-second steps in sessions_upkeep are not
// late by up to a second.
bool session_needs_short_tick(const SessionRecord& session) {
  return session.kill_requested_at.has_value() || session_queue_needs_tick(session);
}

// Pending input is written before reading; the runtime hears about output, with the offset it
// started at, only when the ring actually grew.
void session_service(DaemonState& state, size_t index, short revents, MonotonicTime now) {
  SessionRecord& s = state.sessions[index];
  if (revents & POLLOUT) session_write_input(s);
  if (revents & (POLLIN | POLLHUP | POLLERR)) {
    const uint64_t before = s.io.ring.total();
    intake(s, now, false);
    if (state.runtime && s.io.ring.total() != before) state.runtime->pane_output(s, before);
  }
}

void reap_session_shells(DaemonState& state) {
  // One waitpid per shell: a wait for any child would steal the status of
  // children other threads wait for (the version probe, host calls).
  for (auto& s : state.sessions) {
    if (s.exit_status || s.shell_pid <= 0) continue;
    int status = 0;
    pid_t r = ::waitpid(s.shell_pid, &status, WNOHANG);
    // Any other result, including still running, leaves the status unset for the next SIGCHLD.
    if (r == s.shell_pid) s.exit_status = status_code(status);
  }
}

// Nullopt while the ring cannot be packed or any attached client is behind the ring's end or waits
// for a snapshot; otherwise the ring is due a fixed quiet period after the last output, a time
// poll_timeout_ms also waits for.
std::optional<MonotonicTime> ring_pack_due(const DaemonState& state, const SessionRecord& session) {
  if (!ring_packable(session.io.ring)) return std::nullopt;
  for (const auto& c : state.clients) {
    const Attachment* a = client_attachment(c, session.id);
    if (a && (a->sent < session.io.ring.total() || a->awaiting_snapshot)) return std::nullopt;
  }
  return session.io.last_output_at + ring_quiet_before_packing;
}

namespace {

// One piece budget is shared by all sessions in a turn, spent in list order, so a later session
// waits when earlier ones use it up.
void pack_quiet_rings(DaemonState& state, MonotonicTime now) {
  size_t budget = ring_pack_pieces_per_turn;
  bool finished = false;
  for (auto& s : state.sessions) {
    if (budget == 0) break;
    const auto due = ring_pack_due(state, s);
    if (!due || *due > now) continue;
    budget -= ring_pack(s.io.ring, budget);
    finished = finished || !ring_packable(s.io.ring);
  }
  // The plain pieces of a finished ring went back to the heap; its free
  // pages go back to the system once per turn (this walks every arena).
  if (finished) memory_give_back();
}

}  // namespace

// Escalation after a kill request: a request at 0 s sends SIGKILL to the group and the shell on
// every turn from 5 s while no status exists, and at 10 s sets status -1 so the session is
// finished even if it is never reaped.
void sessions_upkeep(DaemonState& state, MonotonicTime now) {
  pack_quiet_rings(state, now);
  for (auto& s : state.sessions) {
    session_queue_upkeep(s, now);
    refresh_foreground(s, now);
    if (s.kill_requested_at) {
      const auto t = std::chrono::duration_cast<seconds>(now - *s.kill_requested_at);
      if (t >= seconds(10)) {
        if (!s.exit_status) s.exit_status = -1;
      } else if (t >= seconds(5) && s.shell_pid > 1 && !s.exit_status) {
        ::kill(-s.shell_pid, SIGKILL);
        ::kill(s.shell_pid, SIGKILL);
      }
    }
    // Spill upkeep runs only when the daemon has a spill file.
    if (state.spill) session_spill_upkeep(s.io, state.spill->path, spill_settings(state.config), now);
    // Logged once per session; the flag keeps later turns quiet.
    if (!s.io.vt_failure_reported && s.io.vt && vt_stopped(*s.io.vt)) {
      s.io.vt_failure_reported = true;
      daemon_log(state,
                 vorn::format("session {}: the VT stopped (a panic); output still flows, snapshots are empty", s.id));
    }
  }
}

// Ended sessions still in the list are left out.
std::vector<session_proto::PaneInfo> build_pane_list(const DaemonState& state) {
  std::vector<session_proto::PaneInfo> panes;
  for (const auto& s : state.sessions)
    if (!s.exit_status) panes.push_back(pane_info_from_session(s));
  return panes;
}

// Pane flags are cleared as they are collected; the runtime gets a full pane list on any change,
// while local clients get the PaneList only when it is dirty plus one PaneState per changed pane,
// and clients without a hello or closing get nothing.
void broadcast_pane_changes(DaemonState& state) {
  std::vector<session_proto::PaneState> changed;
  for (auto& s : state.sessions) {
    if (!s.io.pane.pane_changed) continue;
    s.io.pane.pane_changed = false;
    changed.push_back(pane_state_from_session(s));
  }
  if ((!changed.empty() || state.pane_list_dirty) && state.runtime) state.runtime->send_pane_list(state);
  std::optional<session_proto::PaneList> list;
  if (state.pane_list_dirty) list = session_proto::PaneList{build_pane_list(state)};
  // Cleared even when no client is there to hear it.
  state.pane_list_dirty = false;
  if (!list && changed.empty()) return;
  for (auto& c : state.clients) {
    if (!c.hello || c.closing) continue;
    if (list) client_queue_message(c, *list);
    for (const auto& p : changed) client_queue_message(c, p);
  }
}

// Replies the VT produced are written behind any pending input; a VT wake held back for echo is
// released once its time has come.
void sessions_after_writes(DaemonState& state, MonotonicTime now) {
  for (auto& s : state.sessions) {
    if (!s.io.vt) continue;
    std::string replies = vt_take_replies(*s.io.vt);
    if (!replies.empty()) {
      s.pending_input += replies;
      session_write_input(s);
    }
    if (s.io.vt_wake_due && *s.io.vt_wake_due <= now) {
      s.io.vt_wake_due.reset();
      s.io.vt_wake_held = 0;
      s.io.vt->wakeup.notify_one();
    }
  }
}

// Walks backwards so erasing does not shift an entry still to be visited; each ended record is
// moved out before the erase, so its output and PTY stay usable for the final drain and the
// clients' notices.
void finish_ended_sessions(DaemonState& state) {
  if (std::none_of(state.sessions.begin(), state.sessions.end(),
                   [](const SessionRecord& s) { return s.exit_status.has_value(); }))
    return;
  const MonotonicTime now = state.now();
  for (size_t i = state.sessions.size(); i-- > 0;) {
    if (!state.sessions[i].exit_status) continue;
    SessionRecord s = std::move(state.sessions[i]);
    state.sessions.erase(state.sessions.begin() + static_cast<std::ptrdiff_t>(i));

    // A program left behind on the terminal may write without end: the drain
    // stops after what the ring can hold.
    const uint64_t drain_from = s.io.ring.total();
    while (!s.pty_closed && s.io.ring.total() - drain_from < ring_awake_capacity) {
      if (!intake(s, now, true).read_any) break;
    }

    const int32_t status = *s.exit_status;
    // A negative status, such as -1 from a forced end or the ten-second timeout, is sent as no
    // code; the log still prints the raw number.
    const std::optional<int32_t> code = status >= 0 ? std::optional<int32_t>(status) : std::nullopt;
    const std::string_view outcome = s.killed ? "killed" : "exited";
    for (auto& c : state.clients) {
      auto it = std::find_if(c.attachments.begin(), c.attachments.end(),
                             [&](const Attachment& a) { return a.session == s.id; });
      if (it != c.attachments.end()) {
        // A copy, because the erase below removes this attachment and invalidates the iterator.
        Attachment a = *it;
        std::erase_if(c.attachments, [&](const Attachment& x) { return x.session == s.id; });
        tell_attached_client(c, s, a, code, outcome);
      } else if (c.hello) {
        client_queue_message(c, session_proto::SessionExit{s.id, code});
      }
    }
    // The session's input sequence entries end with it.
    state.input_seq_table.erase(s.id);
    daemon_log(state, vorn::format("session {} name={} ended ({}, code {})", s.id, s.name, outcome, status));
  }
  // Marked dirty and broadcast right away, so the removal reaches clients in this same turn.
  state.pane_list_dirty = true;
  broadcast_pane_changes(state);
}

// Only the first call counts; it records the time the escalation in sessions_upkeep measures from
// and sends SIGHUP to the shell's process group and to the shell. Pids of 1 or less are never
// signalled, since kill on 0 or -1 would reach the daemon's own group or every process.
void session_request_end(SessionRecord& session, MonotonicTime now) {
  if (session.kill_requested_at) return;
  session.kill_requested_at = now;
  if (session.shell_pid > 1) {
    ::kill(-session.shell_pid, SIGHUP);
    ::kill(session.shell_pid, SIGHUP);
  }
}

// Kills at once and sets status -1, so the next finish_ended_sessions removes the session without
// waiting; it does nothing once a status exists.
void session_force_end(SessionRecord& session, MonotonicTime now) {
  if (session.exit_status) return;
  session_request_end(session, now);
  if (session.shell_pid > 1) {
    ::kill(-session.shell_pid, SIGKILL);
    ::kill(session.shell_pid, SIGKILL);
  }
  session.exit_status = -1;
}

std::optional<std::string> session_output_at(const SessionRecord& session, uint64_t offset, size_t max) {
  return session_io_output_at(session.io, offset, max);
}

// Moves the attachment's sent and acknowledged offsets to the ring's end, so nothing older is
// resent and the snapshot stands in for it; the answer goes out even to a client that is not
// attached.
void session_send_resync(DaemonState& state, ClientRecord& client, const std::string& session_id, bool screen_only) {
  SessionRecord* s = session_by_id(state, session_id);
  if (!s) return;
  const uint64_t end = s->io.ring.total();
  if (Attachment* a = client_attachment(client, session_id)) {
    a->sent = a->acknowledged = end;
    a->resynced_at = end;
    a->slow_since.reset();
    a->screen_size = std::pair(s->cols, s->rows);
    attachment_restart_sample(*a);
  }
  session_proto::Resync r;
  r.pane_id = s->id;
  r.cols = s->cols;
  r.rows = s->rows;
  r.epoch = 0;
  r.size_mode = session_proto::SizeMode::Host;
  r.offset = end;
  client_answer_with_snapshot(client, *s, std::move(r), screen_only);
}

// The session counts as unattached only when no local client and no remote viewer remains; the
// remaining claims then decide the size, with no requester to answer.
void session_after_detach(DaemonState& state, const std::string& session_id, MonotonicTime now) {
  const bool remote = state.runtime && state.runtime->remote_viewers(session_id) > 0;
  if (!remote && attached_client_count(state, session_id) == 0) {
    if (SessionRecord* s = session_by_id(state, session_id)) session_mark_unattached(*s, now);
  }
  session_apply_size_claims(state, session_id, std::nullopt);
}

// Sessions already marked unattached keep their earlier time; reload_config calls this when the
// runtime is released.
void sessions_mark_unwatched(DaemonState& state, MonotonicTime now) {
  for (auto& s : state.sessions)
    if (!s.io.unattached_since && attached_client_count(state, s.id) == 0) session_mark_unattached(s, now);
}

}  // namespace vorn::daemon
