// Session creation and kill. A new session is its shell (started with the
// shell-integration plan when the setting is on), its output ring and its VT
// worker; a kill only starts the end, which the poll loop completes.
#include "vorn/daemon/daemon/session_new.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/session/spawn_options.hpp"
#include "vorn/daemon/session/shell_files.hpp"
#include "vorn/daemon/session/shell_plan.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/user_path.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

namespace {

// Every outcome of a new-session request is one PaneOpened: a pane id on success or an error text
// on failure, never both.
void answer(ClientRecord& client, uint32_t request_id, std::optional<std::string> pane_id,
            std::optional<std::string> error) {
  client_queue_message(client, session_proto::PaneOpened{request_id, std::move(pane_id), std::move(error)});
}

}  // namespace

// Installed as the spawn's pre-exec step: starts a new session and makes the terminal on
// descriptor 0 its controlling terminal, returning the errno of the first failing call instead of
// failing itself, or 0.
int pre_exec_session_leader() {
  if (::setsid() < 0) return errno;
  if (::ioctl(0, TIOCSCTTY, 0) < 0) return errno;
  return 0;
}

// Yields the directory of the written integration files, or nullopt when the setting is off, there
// is no data directory, or the write fails (logged); the copy goes under the data directory's
// shell-integration folder, keyed by the daemon version and process id.
std::optional<std::string> integration_write_bash_copy(DaemonState& state) {
  if (!state.config.shell_integration || state.data_dir.empty()) return std::nullopt;
  auto dir = integration_write_copy(path_join(state.data_dir, "shell-integration"), vornd_version, ::getpid());
  if (!dir) {
    daemon_log(state, vorn::format("shell integration disabled: {}", dir.error_text()));
    return std::nullopt;
  }
  return std::move(*dir);
}

// Assembles the VT worker's start parameters and a start/stop hook, hands both to pty_spawn_shell,
// then fills the record from the started shell; any spawn error is returned and the half-built
// record dropped.
Result<SessionRecord> session_spawn(DaemonState& state, std::string id, const SpawnOptions& options) {
  SessionRecord record;
  record.id = std::move(id);
  record.name = options.name;
  SessionIo& io = record.io;
  io.vt_backlog_limit = pty_vt_backlog_limit(state.config.vt_backlog_bytes);
  io.spill_line_budget = state.config.spill_max_lines;

  VtStart start;
  for (const auto& r : options.widen_ambiguous) start.widen_ambiguous.push_back(r);
  start.repaint_dedup = options.repaint_dedup;
  start.shared = io.vt;
  SharedWake wake = state.wake;
  // The VT thread only sees a copy of the shared wake handle and does nothing when it is empty.
  start.wake = [wake] {
    if (wake) wake->wake();
  };
  start.scrollback_lines = state.config.scrollback_lines;
  start.backlog_limit = io.vt_backlog_limit;
  // The VT needs at least one column and line, so a 0x0 request starts it at 1x1; the record's
  // size comes from the shell afterwards.
  start.columns = std::max<uint16_t>(options.cols, 1);
  start.lines = std::max<uint16_t>(options.rows, 1);
  start.host_name = state.host_name;
  start.uid = ::getuid();
  start.clock = state.clock;

  VtWorkerHook hook;
  std::shared_ptr<VtShared> shared = io.vt;
  const std::string session_id = record.id;
  // Captures start by reference and moves it into the thread, so the hook may only be run while
  // session_spawn is still on the stack, that is inside pty_spawn_shell.
  hook.start = [&start, session_id]() { return vt_start_thread(session_id, std::move(start)); };
  // Holds its own reference to the VT's shared state, so stopping still works after the record has
  // been moved away.
  hook.stop = [shared] { vt_stop(*shared); };

  SpawnContext context;
  context.pre_exec = &pre_exec_session_leader;
  context.clock = state.clock;
  // Nothing here fails the spawn: without the files the shell starts plain.
  if (auto dir = integration_write_bash_copy(state))
    context.planner = shell_planner(std::move(*dir), options, context.environment);
  auto shell = pty_spawn_shell(record.id, options, context, &hook);
  if (!shell) return std::move(shell).error();

  record.shell_pid = shell->pid;
  record.pty = std::move(shell->master);
  record.cols = shell->cols;
  record.rows = shell->rows;
  io.pane.cwd = shell->cwd;
  io.started = shell->started;
  io.created_at = shell->created_at;
  // All these clocks start at the shell's start, so the first foreground check in
  // refresh_foreground waits its two seconds and the session counts as unattached until a client
  // attaches.
  io.last_output_at = shell->started;
  io.unattached_since = shell->started;
  io.foreground_refreshed_at = shell->started;
  return record;
}

// Checks in order: name syntax, a live session with that name, spawn options, then the spawn; each
// failure answers the request with an error and stops.
void handle_session_new(DaemonState& state, size_t client_index, const session_proto::SessionNew& request,
                        MonotonicTime) {
  const uint32_t rid = request.request_id;
  if (request.name && !session_name_valid(*request.name)) {
    answer(state.clients[client_index], rid, std::nullopt, session_name_error(*request.name));
    return;
  }
  if (request.name) {
    for (const auto& s : state.sessions) {
      // Sessions that already have an exit status are skipped, so a name can be reused while its
      // old session waits for finish_ended_sessions.
      if (s.exit_status || s.name != *request.name) continue;
      if (request.if_exists == session_proto::IfExists::Attach) {
        // Attach only answers with the existing session's id; the client attaches with a later
        // request.
        answer(state.clients[client_index], rid, s.id, std::nullopt);
      } else {
        answer(state.clients[client_index], rid, std::nullopt,
               vorn::format("a session named {} exists", *request.name));
      }
      return;
    }
  }
  // Names of ended sessions still in the list are passed on as well.
  std::vector<std::string> names;
  for (const auto& s : state.sessions) names.push_back(s.name);
  auto options = spawn_options_from_request(names, request);
  if (!options) {
    answer(state.clients[client_index], rid, std::nullopt, options.error_text());
    return;
  }
  auto record = session_spawn(state, random_hex_id(), *options);
  if (!record) {
    daemon_log(state, vorn::format("new session failed: {}", record.error_text()));
    answer(state.clients[client_index], rid, std::nullopt, record.error_text());
    return;
  }
  const std::string command = options->command ? vorn::format(" command={}", debug_quoted(*options->command)) : "";
  daemon_log(state,
             vorn::format("new session {} name={} pid={} {}x{} by {}{}", record->id, record->name, record->shell_pid,
                          options->cols, options->rows, client_label(state.clients[client_index]), command));
  std::string id = record->id;
  state.sessions.push_back(std::move(*record));
  state.pane_list_dirty = true;
  // A new session ends the idle period the exit-after timer measures.
  state.idle_since.reset();
  answer(state.clients[client_index], rid, std::move(id), std::nullopt);
}

// An unknown pane is ignored. The kill only marks the outcome as killed and sends the hangup;
// sessions_upkeep escalates and finish_ended_sessions removes the session.
void handle_session_kill(DaemonState& state, size_t client_index, const session_proto::SessionKill& request,
                         MonotonicTime now) {
  SessionRecord* s = find_session(state, request.pane_id);
  if (!s) return;
  daemon_log(state, vorn::format("kill session {} by {}", s->id, client_label(state.clients[client_index])));
  s->killed = true;
  session_request_end(*s, now);
}

}  // namespace vorn::daemon
