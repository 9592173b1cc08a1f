// The loop's session steps that already act on processes: reaping only the
// session shells, ending a shell's process group, and the forced end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon_fixture.hpp"
#include "vorn/daemon/daemon/sessions.hpp"

namespace vorn::daemon {
namespace {

// A child leading its own process group, running until a signal (or exiting
// with `code` when it is not negative).
pid_t spawn_child(int code) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (code >= 0) ::_exit(code);
    for (;;) ::pause();
  }
  ::setpgid(pid, pid);
  return pid;
}

// Waits (without reaping) until the child has ended.
void wait_ended(pid_t pid) {
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
}

struct SessionsTest : testing::StateFixture {
  SessionRecord& add(pid_t pid, std::string id) {
    SessionRecord s;
    s.id = std::move(id);
    s.name = "n-" + s.id;
    s.shell_pid = pid;
    state->sessions.push_back(std::move(s));
    return state->sessions.back();
  }
};

TEST_F(SessionsTest, ReapsOnlySessionShells) {
  pid_t exits = spawn_child(3);
  pid_t killed = spawn_child(-1);
  pid_t stranger = spawn_child(0);  // a child some other thread waits for
  add(exits, "a");
  add(killed, "b");
  ::kill(killed, SIGKILL);
  wait_ended(exits);
  wait_ended(killed);
  wait_ended(stranger);

  reap_session_shells(*state);
  EXPECT_EQ(state->sessions[0].exit_status, 3);
  EXPECT_EQ(state->sessions[1].exit_status, 128 + SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), stranger);  // still there for its owner

  finish_ended_sessions(*state);
  EXPECT_TRUE(state->sessions.empty());
}

TEST_F(SessionsTest, EndingHangsUpTheGroupOnceAndForcingKills) {
  pid_t shell = spawn_child(-1);
  add(shell, "a");
  session_request_end(state->sessions[0], now());
  wait_ended(shell);
  reap_session_shells(*state);
  EXPECT_EQ(state->sessions[0].exit_status, 128 + SIGHUP);

  pid_t stubborn = spawn_child(-1);
  add(stubborn, "b");
  auto first = now();
  session_request_end(state->sessions[1], first);
  clock.advance(std::chrono::seconds(1));
  session_request_end(state->sessions[1], now());
  EXPECT_EQ(state->sessions[1].kill_requested_at, first);
  session_force_end(state->sessions[1], now());
  EXPECT_EQ(state->sessions[1].exit_status, -1);
  int status = 0;
  ASSERT_EQ(::waitpid(stubborn, &status, 0), stubborn);
  EXPECT_TRUE(WIFSIGNALED(status));
}

TEST_F(SessionsTest, PaneReferenceMatchesIdsBeforeNames) {
  add(-1, "x1").name = "x2";
  add(-1, "x2").name = "other";
  EXPECT_EQ(find_session(*state, "x2")->id, "x2");
  EXPECT_EQ(find_session(*state, "other")->id, "x2");
  EXPECT_EQ(find_session(*state, "nope"), nullptr);
}

}  // namespace
}  // namespace vorn::daemon
