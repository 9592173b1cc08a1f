// The poll loop's decisions: the time-out of a turn, the poll set, signal
// dispatch, stopping and restarting, idle exit, the update takeover and the
// configuration reload with the remote-access runtime.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>

#include <fstream>

#include "daemon_fixture.hpp"
#include "vorn/daemon/daemon/poll_loop.hpp"
#include "vorn/daemon/daemon/stop.hpp"
#include "vorn/daemon/session/ring.hpp"

namespace vorn::daemon {
namespace {

using namespace std::chrono_literals;

// The fixture is the shared daemon state fixture plus a counter over its captured log, so a test
// can require that a line appears exactly once or never.
struct LoopTest : testing::StateFixture {
  // Each search resumes one character past the last match, so overlapping matches count: "aa" in
  // "aaa" gives 2.
  size_t count(const std::string& text) const {
    std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
};

// Each row builds a fresh state and expects poll_timeout_ms at t0; the first row shows 1000 ms as
// the wait when nothing is due, and every other row shortens it.
TEST_F(LoopTest, PollTimeout) {
  auto t0 = now();
  struct Case {
    const char* what;
    std::function<void(DaemonState&)> setup;
    int expected;
  } cases[] = {
      {"idle daemon with a client", [](DaemonState&) {}, 1000},
      {"session being ended",
       [](DaemonState& s) {
         s.sessions.emplace_back();
         // A default MonotonicTime marks the session as being ended, which caps the wait at 250
         // ms.
         s.sessions.back().kill_requested_at = MonotonicTime{};
       },
       250},
      {"input sequence awaiting its acknowledgement",
       [](DaemonState& s) {
         // The two numbers differ, so an acknowledgement is still awaited and the wait drops to
         // 100 ms; the next row, with equal numbers, keeps 1000.
         s.input_seq_table["p"]["c"] = {3, 2};
       },
       100},
      {"acknowledged input sequence does not tick fast",
       [](DaemonState& s) {
         s.input_seq_table["p"]["c"] = {3, 3};
       },
       1000},
      {"stopping", [t0](DaemonState& s) { s.stopping_since = t0; }, 100},
      {"idle with 400 ms left", [t0](DaemonState& s) { s.idle_since = t0 - 29600ms; }, 400},
      {"idle deadline passed never gives 0", [t0](DaemonState& s) { s.idle_since = t0 - 1h; }, 1},
      {"exit-after of the largest whole number does not wrap",
       [t0](DaemonState& s) {
         // With the idle deadline an hour past, a normal exit-after would give the 1 ms floor of
         // the previous row.
         s.idle_since = t0 - 1h;
         // UINT64_MAX seconds must not overflow into a deadline already reached; the expected 1000
         // shows that the deadline is treated as never due.
         s.config.exit_after = ConfigDuration::from_secs(UINT64_MAX);
       },
       1000},
      {"accepting paused", [t0](DaemonState& s) { s.accept_paused_until = t0 + 30ms; }, 30},
      {"a queued CR due in 40 ms",
       [t0](DaemonState& s) {
         s.sessions.emplace_back();
         // A CR held back until t0 + 40 ms sets the wait to exactly those 40 ms.
         s.sessions.back().io.delayed_input = DelayedInput{"\r", t0 + 40ms};
       },
       40},
      {"a ring to pack once output has been quiet 500 ms",
       [t0](DaemonState& s) {
         s.sessions.emplace_back();
         ring_write(s.sessions.back().io.ring, std::string(3 * ring_piece_size, 'x'));
         // The row's name gives 500 ms of quiet before packing, and output was 480 ms ago, so 500
         // − 480 = 20 ms remain.
         s.sessions.back().io.last_output_at = t0 - 480ms;
       },
       20},
      {"a VT wake held for 7 ms",
       [t0](DaemonState& s) {
         s.sessions.emplace_back();
         // The held VT wake, 7 ms away, beats every other deadline here.
         s.sessions.back().io.vt_wake_due = t0 + 7ms;
       },
       7},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    DaemonState s;
    c.setup(s);
    EXPECT_EQ(poll_timeout_ms(s, t0), c.expected);
  }
}

// Entries are built in a fixed order: signal pipe, listener, wake pipe, one per session, then one
// per client.
TEST_F(LoopTest, PollSetOrderAndPausedListener) {
  // Duplicates of stdin give distinct open descriptors, so each slot can be told apart by its fd.
  state->signal_read = UniqueFd(::dup(0));
  state->listener = UniqueFd(::dup(0));
  state->wake_read = UniqueFd(::dup(0));
  SessionRecord closed;
  closed.pty = UniqueFd(::dup(0));
  // A session whose pty is closed keeps its slot but with fd -1, which poll skips.
  closed.pty_closed = true;
  SessionRecord typing;
  typing.pty = UniqueFd(::dup(0));
  // Unwritten input adds POLLOUT to the session's entry.
  typing.pending_input = "ls\r";
  state->sessions.push_back(std::move(closed));
  state->sessions.push_back(std::move(typing));
  ClientRecord c;
  c.socket = UniqueFd(::dup(0));
  state->clients.push_back(std::move(c));

  std::vector<pollfd> fds;
  build_poll_set(*state, now(), fds);
  // 3 fixed entries + 2 sessions + 1 client = 6.
  ASSERT_EQ(fds.size(), 6u);
  EXPECT_EQ(fds[0].fd, state->signal_read.get());
  EXPECT_EQ(fds[1].fd, state->listener.get());
  EXPECT_EQ(fds[2].fd, state->wake_read.get());
  EXPECT_EQ(fds[3].fd, -1);
  EXPECT_EQ(fds[4].events, POLLIN | POLLOUT);
  EXPECT_EQ(fds[5].fd, state->clients[0].socket.get());

  state->accept_paused_until = now() + 100ms;
  build_poll_set(*state, now(), fds);
  EXPECT_EQ(fds[1].fd, -1);
  // At exactly the end of the pause the listener is back, so the pause ends at its end time, not
  // after it.
  build_poll_set(*state, now() + 100ms, fds);
  EXPECT_EQ(fds[1].fd, state->listener.get());
}

TEST_F(LoopTest, ShutdownAndRestartSignals) {
  // Each byte of the string is one signal number read from the signal pipe.
  std::string two_terms = {char(SIGTERM), char(SIGTERM)};
  dispatch_signals(*state, two_terms, now());
  EXPECT_EQ(count("shutdown on signal 15: ending 0 session(s)"), 1u);
  dispatch_signals(*state, std::string(1, char(SIGUSR2)), now());
  // Once shutdown has begun, SIGUSR2 no longer asks for a restart.
  EXPECT_FALSE(state->restart_requested);
  EXPECT_EQ(count("restart requested"), 0u);
  // In these tests stop_check yields nullopt to keep running, false to exit and true to re-exec.
  EXPECT_EQ(stop_check(*state, now()), std::optional<bool>(false));
}

// A repeated restart request logs once, and a later SIGINT turns the pending re-exec into an exit
// without logging a shutdown.
TEST_F(LoopTest, TermAfterRestartTurnsItIntoAnExit) {
  std::string signals = {char(SIGUSR2), char(SIGUSR2)};
  dispatch_signals(*state, signals, now());
  EXPECT_EQ(count("restart requested: ending 0 session(s)"), 1u);
  EXPECT_EQ(stop_check(*state, now()), std::optional<bool>(true));
  dispatch_signals(*state, std::string(1, char(SIGINT)), now());
  EXPECT_EQ(count("shutdown on signal"), 0u);
  EXPECT_EQ(stop_check(*state, now()), std::optional<bool>(false));
}

TEST_F(LoopTest, GraceForEndingSessions) {
  SessionRecord s;
  // A pid of -1 keeps the shutdown from signalling any real process.
  s.shell_pid = -1;
  state->sessions.push_back(std::move(s));
  daemon_shutdown(*state, SIGTERM, now());
  EXPECT_TRUE(state->sessions[0].kill_requested_at);
  // The ending session delays stopping for 3 s: at 2999 ms the loop keeps running, at 3000 ms it
  // exits.
  clock.advance(2999ms);
  EXPECT_EQ(stop_check(*state, now()), std::nullopt);
  clock.advance(1ms);
  EXPECT_EQ(stop_check(*state, now()), std::optional<bool>(false));
}

// The fake runtime counts configure and pane-list calls and bumps the caller's counter when
// destroyed, so a test can see when the daemon drops it.
class FakeRuntime : public RuntimeBridge {
 public:
  explicit FakeRuntime(int* released) : released_(released) {}
  ~FakeRuntime() override { ++*released_; }
  void handle_events(DaemonState&) override {}
  void configure(const DaemonConfig&, const std::string&) override { ++configured; }
  void send_pane_list(const DaemonState&) override { ++pane_lists; }
  bool forward(std::uint64_t, std::uint32_t, std::string, JsonValue) override { return false; }
  void stop(DaemonState&) override {}
  int configured = 0;
  int pane_lists = 0;

 private:
  int* released_;
};

TEST_F(LoopTest, IdleExitOnlyWithoutRuntimeAndUpdateTakeover) {
  state->config.exit_after = ConfigDuration::from_secs(30);
  state->idle_since = now();
  clock.advance(29s);
  EXPECT_EQ(stop_check(*state, now()), std::nullopt);
  clock.advance(1s);
  int released = 0;
  // At the 30 s idle deadline, a live runtime still keeps the daemon up.
  state->runtime = std::make_unique<FakeRuntime>(&released);
  EXPECT_EQ(stop_check(*state, now()), std::nullopt);
  state->runtime.reset();
  EXPECT_EQ(stop_check(*state, now()), std::optional<bool>(false));

  state->idle_since.reset();
  // A pending update takes over only when no sessions are left, and then asks for a re-exec.
  state->lock_info.pending = "0.7.0";
  state->sessions.emplace_back();
  EXPECT_EQ(stop_check(*state, now()), std::nullopt);
  state->sessions.clear();
  EXPECT_EQ(stop_check(*state, now()), std::optional<bool>(true));
}

TEST_F(LoopTest, FinalSequenceLogsTheReason) {
  state->exe.exe_path = "/opt/vornd";
  // Each call here returns the flag it was given; the log line names the reason, and a pending
  // version turns the restart into an update.
  EXPECT_FALSE(final_sequence(*state, false));
  EXPECT_EQ(count(" exit\n"), 1u);
  EXPECT_TRUE(final_sequence(*state, true));
  EXPECT_EQ(count("re-exec /opt/vornd (restart)"), 1u);
  state->lock_info.pending = "0.7.0";
  EXPECT_TRUE(final_sequence(*state, true));
  EXPECT_EQ(count("re-exec /opt/vornd (update to 0.7.0)"), 1u);
}

TEST_F(LoopTest, ReloadStartsStopsAndReconfiguresTheRuntime) {
  const char* old_home = std::getenv("HOME");
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  struct Restore {
    std::string home;
    bool had;
    ~Restore() { had ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME"); }
  } restore{saved, old_home != nullptr};
  state->config_path = dir.sub("vornd.toml");
  int released = 0, starts = 0;
  bool fail = false;
  // The starter counts its calls and can be made to fail, so the test controls every runtime
  // start.
  state->runtime_starter = [&](const DaemonConfig&, const std::string&,
                               SharedWake) -> Result<std::unique_ptr<RuntimeBridge>> {
    ++starts;
    if (fail) return make_error("relay unreachable");
    return std::unique_ptr<RuntimeBridge>(std::make_unique<FakeRuntime>(&released));
  };
  // The temporary stream flushes and closes at the end of the statement, before the next reload
  // reads the file.
  auto write_config = [&](const std::string& text) { std::ofstream(state->config_path) << text; };

  write_config("yonder = true\n");
  reload_config(*state, now());
  ASSERT_TRUE(state->runtime);
  EXPECT_TRUE(state->config.yonder);
  // The cast holds because the starter only ever builds FakeRuntime objects.
  auto* rt = static_cast<FakeRuntime*>(state->runtime.get());
  EXPECT_EQ(rt->pane_lists, 1);

  // With the file unchanged, the reload configures the existing runtime again instead of starting
  // a second one.
  reload_config(*state, now());
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(rt->configured, 1);

  write_config("yonder = false\n");
  reload_config(*state, now());
  // Turning yonder off drops the runtime, and its destructor bumps released.
  EXPECT_FALSE(state->runtime);
  EXPECT_EQ(released, 1);

  fail = true;
  write_config("yonder = true\nnonsense = 1\n");
  // The failed start leaves no runtime, the unknown key logs a line naming the config file, and
  // each of the four reloads logs once.
  reload_config(*state, now());
  EXPECT_FALSE(state->runtime);
  EXPECT_EQ(count("Yonder startup failed: relay unreachable"), 1u);
  EXPECT_EQ(count("config " + state->config_path + ": "), 1u);
  EXPECT_EQ(count("reloaded config"), 4u);
}

}  // namespace
}  // namespace vorn::daemon
