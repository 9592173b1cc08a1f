// The session steps of the poll loop: ending, reaping, the poll entry and the
// per-turn hooks. Session creation arrives with the session I/O; until then
// the list stays empty and most hooks have nothing to do.
#include "vorn/daemon/daemon/sessions.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>

namespace vorn::daemon {

namespace {

template <class State>
auto find_in(State& state, std::string_view ref) -> decltype(&state.sessions[0]) {
  for (auto& s : state.sessions)
    if (s.id == ref) return &s;
  for (auto& s : state.sessions)
    if (s.name == ref) return &s;
  return nullptr;
}

int32_t status_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

SessionRecord* find_session(DaemonState& state, std::string_view ref) { return find_in(state, ref); }
const SessionRecord* find_session(const DaemonState& state, std::string_view ref) { return find_in(state, ref); }

short session_poll_events(const SessionRecord& session) {
  if (session.pty_closed || !session.pty) return 0;
  short events = POLLIN;
  if (!session.pending_input.empty()) events |= POLLOUT;
  return events;
}

bool session_needs_short_tick(const SessionRecord& session) { return session.kill_requested_at.has_value(); }

void session_service(DaemonState&, size_t, short, MonotonicTime) {}

void reap_session_shells(DaemonState& state) {
  // One waitpid per shell: a wait for any child would steal the status of
  // children other threads wait for (the version probe, host calls).
  for (auto& s : state.sessions) {
    if (s.exit_status || s.shell_pid <= 0) continue;
    int status = 0;
    pid_t r = ::waitpid(s.shell_pid, &status, WNOHANG);
    if (r == s.shell_pid) s.exit_status = status_code(status);
  }
}

void sessions_upkeep(DaemonState&, MonotonicTime) {}

std::vector<proto::PaneInfo> build_pane_list(const DaemonState& state) {
  std::vector<proto::PaneInfo> panes;
  for (const auto& s : state.sessions) {
    if (s.exit_status) continue;
    // The rest of the description (titles, working directory, agent,
    // activity) comes with the pane description of a session.
    proto::PaneInfo info;
    info.pane_id = s.id;
    info.tab_title = s.name;
    info.cols = s.cols;
    info.rows = s.rows;
    panes.push_back(std::move(info));
  }
  return panes;
}

void broadcast_pane_changes(DaemonState& state) { state.pane_list_dirty = false; }

void sessions_after_writes(DaemonState&) {}

void finish_ended_sessions(DaemonState& state) {
  std::erase_if(state.sessions, [](const SessionRecord& s) { return s.exit_status.has_value(); });
}

void session_request_end(SessionRecord& session, MonotonicTime now) {
  if (session.kill_requested_at) return;
  session.kill_requested_at = now;
  if (session.shell_pid > 1) {
    ::kill(-session.shell_pid, SIGHUP);
    ::kill(session.shell_pid, SIGHUP);
  }
}

void session_force_end(SessionRecord& session, MonotonicTime now) {
  if (session.exit_status) return;
  session_request_end(session, now);
  if (session.shell_pid > 1) {
    ::kill(-session.shell_pid, SIGKILL);
    ::kill(session.shell_pid, SIGKILL);
  }
  session.exit_status = -1;
}

std::optional<std::string> session_output_at(const SessionRecord&, uint64_t, size_t) { return std::nullopt; }

void session_send_resync(DaemonState&, ClientRecord&, const std::string&) {}

void session_after_detach(DaemonState&, const std::string&, MonotonicTime) {}

void sessions_mark_unwatched(DaemonState&, MonotonicTime) {}

}  // namespace vorn::daemon
