// One turn of the poll loop, its poll set and time-out, signal dispatch and
// the configuration reload. Every failure inside a turn is handled in place;
// only the stop check ends the loop.
#include "vorn/daemon/daemon/poll_loop.hpp"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "vorn/base/format.hpp"
#include "vorn/daemon/daemon/clients.hpp"
#include "vorn/daemon/daemon/exe_watch.hpp"
#include "vorn/daemon/daemon/unix_listener.hpp"
#include "vorn/daemon/daemon/sessions.hpp"
#include "vorn/daemon/daemon/stop.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/pipes.hpp"

namespace vorn::daemon {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

void sleep_50ms() {
  timespec ts{0, 50 * 1000 * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

int poll_timeout_ms(const DaemonState& state, MonotonicTime now) {
  nanoseconds timeout = milliseconds(1000);
  if (std::any_of(state.sessions.begin(), state.sessions.end(), session_needs_short_tick)) timeout = milliseconds(250);
  // Only while a delivered sequence waits for its acknowledgement: the
  // acknowledged ones stay in the table for the life of the attachment.
  if (input_seq_pending(state.input_seq_table)) timeout = milliseconds(100);
  // The agent path's CR is due 50 ms after its text, not at the next tick.
  for (const auto& s : state.sessions) {
    if (s.io.delayed_input) {
      const MonotonicTime due = s.io.delayed_input->due;
      timeout = std::min(timeout, due > now ? nanoseconds(due - now) : nanoseconds(0));
    }
    if (auto due = ring_pack_due(state, s))
      timeout = std::min(timeout, *due > now ? nanoseconds(*due - now) : nanoseconds(0));
    // A VT wake held back for a keystroke's echo.
    if (s.io.vt_wake_due) {
      const MonotonicTime due = *s.io.vt_wake_due;
      timeout = std::min(timeout, due > now ? nanoseconds(due - now) : nanoseconds(0));
    }
  }
  if (state.idle_since) {
    // Measured from the idle time rather than as idle_since + exit_after:
    // that sum overflows for an exit-after of centuries.
    const nanoseconds idle = now > *state.idle_since ? nanoseconds(now - *state.idle_since) : nanoseconds(0);
    const nanoseconds exit_after = state.config.exit_after.as_nanos();
    timeout = std::min(timeout, exit_after > idle ? exit_after - idle : nanoseconds(0));
  }
  if (state.stopping_since) timeout = std::min<nanoseconds>(timeout, milliseconds(100));
  if (state.accept_paused_until) {
    nanoseconds left = *state.accept_paused_until > now ? nanoseconds(*state.accept_paused_until - now)
                                                        : nanoseconds(0);
    timeout = std::min(timeout, left);
  }
  int64_t ms = std::chrono::duration_cast<milliseconds>(timeout).count();
  ms = std::clamp<int64_t>(ms, 0, INT_MAX);
  return ms == 0 ? 1 : static_cast<int>(ms);
}

void build_poll_set(const DaemonState& state, MonotonicTime now, std::vector<pollfd>& fds) {
  fds.clear();
  fds.push_back({state.signal_read.get(), POLLIN, 0});
  bool accepting = !state.accept_paused_until || *state.accept_paused_until <= now;
  fds.push_back({accepting ? state.listener.get() : -1, POLLIN, 0});
  fds.push_back({state.wake_read.get(), POLLIN, 0});
  for (const auto& s : state.sessions) {
    short events = session_poll_events(s);
    if (state.runtime && state.runtime->holds_output(s)) events = static_cast<short>(events & ~POLLIN);
    fds.push_back({events ? s.pty.get() : -1, events, 0});
  }
  for (const auto& c : state.clients) fds.push_back({c.socket.get(), client_poll_events(state, c), 0});
}

void dispatch_signals(DaemonState& state, std::string_view signals, MonotonicTime now) {
  for (unsigned char signo : signals) {
    switch (signo) {
      case SIGHUP: reload_config(state, now); break;
      case SIGINT:
      case SIGTERM: daemon_shutdown(state, signo, now); break;
      case SIGUSR1: binary_check(state, now); break;
      case SIGUSR2: daemon_restart(state, now); break;
      default: break;
    }
  }
}

void reload_config(DaemonState& state, MonotonicTime now) {
  auto loaded = config_load(state.config_path);
  for (const auto& err : loaded.errors) daemon_log(state, vorn::format("config {}: {}", state.config_path, err));
  const DaemonConfig& next = loaded.config;
  if (!next.yonder) {
    runtime_release(state);
    sessions_mark_unwatched(state, now);
  } else if (!state.runtime) {
    auto data_dir = daemon_data_dir();
    if (!data_dir) {
      daemon_log(state, vorn::format("Yonder startup failed: {}", data_dir.error_text()));
    } else if (!state.runtime_starter) {
      daemon_log(state, "Yonder startup failed: the remote-access runtime is not available");
    } else {
      auto started = state.runtime_starter(next, *data_dir, state.wake);
      if (started)
        state.runtime = std::move(started.value());
      else
        daemon_log(state, vorn::format("Yonder startup failed: {}", started.error_text()));
    }
  } else if (auto data_dir = daemon_data_dir()) {
    state.runtime->configure(next, *data_dir);
  }
  if (state.runtime) state.runtime->send_pane_list(state);
  state.config = next;
  daemon_log(state, "reloaded config");
}

bool poll_loop_run(DaemonState& state) {
  // The numbers are the steps of one turn; the declarations of the calls
  // name them ("Step 12: ...").
  std::vector<pollfd> fds;
  for (;;) {
    MonotonicTime now = state.now();                                              // 1
    if (state.runtime) state.runtime->handle_events(state);                        // 2
    if (auto reexec = stop_check(state, now)) return final_sequence(state, *reexec);  // 3

    int timeout = poll_timeout_ms(state, now);  // 4
    build_poll_set(state, now, fds);            // 5
    size_t polled_sessions = state.sessions.size();
    size_t polled_clients = state.clients.size();
    if (::poll(fds.data(), fds.size(), timeout) < 0) {  // 6
      if (errno != EINTR) sleep_50ms();
      continue;
    }
    now = state.now();  // 7
    if (state.accept_paused_until && *state.accept_paused_until <= now) state.accept_paused_until.reset();

    if (fds[0].revents) {  // 8
      std::string signals = drain_pipe(state.signal_read.get(), 64);
      dispatch_signals(state, signals, now);
      reap_session_shells(state);
    }
    if (fds[2].revents) wake_pipe_clear(state.wake_read.get());  // 9
    for (size_t i = 0; i < polled_sessions && i < state.sessions.size(); ++i) {  // 10
      short rev = fds[3 + i].revents;
      if (rev) session_service(state, i, rev, now);
    }
    if (fds[1].revents & POLLIN) accept_clients(state, now);  // 11
    // Clients accepted just now sit after the polled ones; none is removed
    // before step 23, so the indices still match the poll set.
    for (size_t i = 0; i < polled_clients; ++i) {  // 12
      if (fds[3 + polled_sessions + i].revents & (POLLIN | POLLERR | POLLHUP)) client_read(state, i, now);
    }
    sessions_upkeep(state, now);     // 13
    hello_timeouts(state, now);      // 14
    input_acks(state, now);          // 15
    socket_check(state, now);        // 16
    binary_watch_step(state, now);   // 17
    if (state.sessions.empty() && state.clients.empty()) {  // 18
      if (!state.idle_since) state.idle_since = now;
    } else {
      state.idle_since.reset();
    }
    broadcast_pane_changes(state);        // 19
    pump_and_write_clients(state, now);   // 20
    sessions_after_writes(state, now);    // 21
    finish_ended_sessions(state);         // 22
    remove_dead_clients(state, now);      // 23
  }
}

}  // namespace vorn::daemon
