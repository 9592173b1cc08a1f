// Shell spawn: the shell and environment choices, the terminal's window size,
// a real /bin/sh on a PTY, failures that leave nothing behind, and reaping.
#include "../sys/test_dir.hpp"
#include "vorn/daemon/session/pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "vorn/base/os_error.hpp"

namespace vorn::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// This runs in the child before exec. setsid makes the child a session leader, and TIOCSCTTY makes
// the terminal on fd 0 its controlling terminal, which the tty check in ShellAnswersOnTheTerminal
// depends on. It returns an errno value, or 0 on success.
int session_leader_hook() {
  if (setsid() < 0) return errno;
  if (ioctl(0, TIOCSCTTY, 0) < 0) return errno;
  return 0;
}

// A pre-exec hook that always reports EPERM, so the spawn fails after fork.
int failing_hook() { return EPERM; }

using TempDir = testing::TestDir;

// Reads the master until `want` shows up or ten seconds pass.
std::string read_until(int master, const std::string& want) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Polling in 100 ms slices keeps the deadline checked even when nothing arrives. End of file or
  // a real error stops the loop, while EAGAIN and EINTR retry. The result may lack want, so
  // callers search it again.
  while (seen.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(master, buf, sizeof buf);
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  return seen;
}

std::optional<int32_t> reap_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // pty_try_reap returns nothing while the child runs. This polls it every 10 ms until a code
  // appears or the limit passes.
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto code = pty_try_reap(pid)) return code;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  // The master is non-blocking, so short writes, EAGAIN and EINTR are retried until every byte is
  // out.
  while (done < s.size()) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n > 0)
      done += static_cast<size_t>(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR)
      FAIL() << "write: " << errno;
  }
}

// The environment defaults to a fixed SHELL and PATH. Home comes from the caller, no bin directory
// is offered, and each spawn runs session_leader_hook before exec.
SpawnContext test_context(const std::string& home,
                          std::vector<std::string> env = {"SHELL=/bin/sh", "PATH=/usr/bin:/bin"}) {
  SpawnContext ctx;
  ctx.environment = std::move(env);
  ctx.home = [home]() -> Result<std::string> { return home; };
  ctx.bin_dir = [] { return std::optional<std::string>(); };
  ctx.pre_exec = session_leader_hook;
  return ctx;
}

TEST(PtySpawn, ChoosesTheShell) {
  TempDir dir;
  const std::string exe = dir.path() + "/myshell", plain = dir.path() + "/plain", link = dir.path() + "/link";
  std::ofstream(exe) << "#!/bin/sh\n";
  std::ofstream(plain) << "x";
  chmod(exe.c_str(), 0700);
  chmod(plain.c_str(), 0600);
  symlink(exe.c_str(), link.c_str());
  struct Case {
    std::optional<std::string> shell;
    std::string chosen;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "/bin/sh"}, {"", "/bin/sh"}, {"sh", "/bin/sh"}, {dir.path(), "/bin/sh"},
      {plain, "/bin/sh"},        {exe, exe},      {link, link},      {dir.path() + "/none", "/bin/sh"},
  };
  // A shell is accepted only as an absolute path to an executable file; a symlink's own path is
  // returned, not its target. Unset, empty, relative, a directory, a non-executable file and a
  // missing path all fall back to /bin/sh.
  for (const auto& c : cases) EXPECT_EQ(pty_choose_shell(c.shell), c.chosen) << c.shell.value_or("(unset)");
}

TEST(PtySpawn, EnvironmentOverridesInOrder) {
  SpawnOptions opts;
  opts.name = "work";
  opts.term = "xterm-256color";
  opts.env = {{"TERM", "dumb"}, {"FOO", "client"}, {"VORN_SESSION", "x"}};
  ShellPlan plan;
  plan.env_remove = {"VORN_DEBUG_SSH"};
  plan.env = {{"FOO", "plan"}};
  const std::vector<std::string> inherited = {"HOME=/home/u", "TERM=linux", "VORN_DEBUG_SSH=1", "NOEQUALS", "A=b=c"};
  // The client's env overrides both inherited variables and the term and name options: TERM is
  // dumb and VORN_SESSION is x. Plan variables override the client's, and env_remove drops
  // inherited names. VORN_SESSION_ID comes from the id argument. Entries without '=' are
  // tolerated, and only the first '=' splits name from value, so A=b=c gives b=c.
  auto env = pty_build_environment(inherited, opts, "0123456789abcdef", plan);
  EXPECT_EQ(pty_env_lookup(env, "TERM"), "dumb");
  EXPECT_EQ(pty_env_lookup(env, "VORN_SESSION"), "x");
  EXPECT_EQ(pty_env_lookup(env, "VORN_SESSION_ID"), "0123456789abcdef");
  EXPECT_EQ(pty_env_lookup(env, "FOO"), "plan");
  EXPECT_EQ(pty_env_lookup(env, "HOME"), "/home/u");
  EXPECT_EQ(pty_env_lookup(env, "A"), "b=c");
  EXPECT_FALSE(pty_env_lookup(env, "VORN_DEBUG_SSH"));
  // Each name once.
  for (const std::string name : {"TERM", "FOO", "VORN_SESSION"})
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; }),
              1);

  // Without a plan the inherited variable stays.
  auto plain = pty_build_environment(inherited, opts, "id", ShellPlan{});
  EXPECT_EQ(pty_env_lookup(plain, "VORN_DEBUG_SSH"), "1");
}

TEST(PtySpawn, CommandLine) {
  SpawnOptions opts;
  ShellPlan plan;
  // With no command the shell starts as a login shell (-l), and a command follows -l as -c.
  EXPECT_EQ(pty_build_command("/bin/zsh", opts, "id", plan, {}, "/").argv,
            (std::vector<std::string>{"/bin/zsh", "-l"}));
  opts.command = "make test";
  EXPECT_EQ(pty_build_command("/bin/sh", opts, "id", plan, {}, "/").argv,
            (std::vector<std::string>{"/bin/sh", "-l", "-c", "make test"}));
  plan.args = {"--posix"};
  plan.no_login = true;
  plan.command = "PATH=x; make test";
  // With plan args and no_login, -l is left out, the plan's args come first, and the plan's
  // command runs instead of the client's.
  EXPECT_EQ(pty_build_command("/bin/bash", opts, "id", plan, {}, "/").argv,
            (std::vector<std::string>{"/bin/bash", "--posix", "-c", "PATH=x; make test"}));
}

TEST(PtySpawn, WorkingDirectoryFallsBackToHome) {
  TempDir dir;
  // An existing directory is used; a missing one, or none, falls back to home.
  EXPECT_EQ(pty_choose_cwd(dir.path(), "/home/u"), dir.path());
  EXPECT_EQ(pty_choose_cwd(dir.path() + "/missing", "/home/u"), "/home/u");
  EXPECT_EQ(pty_choose_cwd(std::nullopt, "/home/u"), "/home/u");
}

TEST(PtySpawn, OpenedTerminalHasItsSizeAndCloseOnExec) {
  auto pty = pty_open(132, 43);
  ASSERT_TRUE(pty) << pty.error_text();
  struct winsize ws;
  ASSERT_EQ(ioctl(pty->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 132);
  EXPECT_EQ(ws.ws_row, 43);
  // Both ends are close-on-exec. Only the master is non-blocking, so the shell sees an ordinary
  // blocking terminal.
  EXPECT_TRUE(fcntl(pty->master.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(pty->slave.get(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(pty->master.get(), F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(fcntl(pty->slave.get(), F_GETFL) & O_NONBLOCK);
  // A size set through the master is seen on the slave; a bad descriptor makes the call return
  // false.
  ASSERT_TRUE(pty_set_window_size(pty->master.get(), 10, 5));
  ASSERT_EQ(ioctl(pty->slave.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 10);
  EXPECT_EQ(ws.ws_row, 5);
  EXPECT_FALSE(pty_set_window_size(-1, 1, 1));
}

TEST(PtySpawn, ShellAnswersOnTheTerminal) {
  TempDir home;
  SpawnOptions opts;
  opts.name = "work";
  opts.cols = 0;  // a 0 becomes 1
  opts.rows = 0;
  int started = 0, stopped = 0;
  VtWorkerHook vt{[&]() -> Status {
                    ++started;
                    return {};
                  },
                  [&] { ++stopped; }};
  auto shell = pty_spawn_shell("0123456789abcdef", opts, test_context(home.path()), &vt);
  ASSERT_TRUE(shell) << shell.error_text();
  // The VT hook's start runs once on success, and its stop is not called.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(stopped, 0);
  EXPECT_EQ(shell->shell, "/bin/sh");
  EXPECT_EQ(shell->cwd, home.path());
  // Zero columns and rows are raised to 1, both in the returned shell and on the terminal itself.
  EXPECT_EQ(shell->cols, 1);
  EXPECT_EQ(shell->rows, 1);
  struct winsize ws;
  ASSERT_EQ(ioctl(shell->master.get(), TIOCGWINSZ, &ws), 0);
  EXPECT_EQ(ws.ws_col, 1);
  EXPECT_EQ(ws.ws_row, 1);
  ASSERT_TRUE(pty_set_window_size(shell->master.get(), 80, 24));

  // The shell must compute 42; the echoed input holds only "6*7", so a match proves the command
  // ran.
  write_all(shell->master.get(), "echo $((6*7))\n");
  EXPECT_NE(read_until(shell->master.get(), "42").find("42"), std::string::npos);

  // One line reports the session name, id, TERM, working directory and whether stdin is a
  // terminal. Since the echoed input keeps $-forms unexpanded, only the shell's output can match
  // want.
  write_all(shell->master.get(),
            "echo \"<$VORN_SESSION|$VORN_SESSION_ID|$TERM|$(pwd)|$(tty >/dev/null && echo tty)>\"\n");
  const std::string want = "<work|0123456789abcdef|xterm-256color|" + home.path() + "|tty>";
  EXPECT_NE(read_until(shell->master.get(), want).find(want), std::string::npos);

  // The shell is still running, so nothing is reaped. After "exit 3" the reaped code is 3.
  EXPECT_FALSE(pty_try_reap(shell->pid).has_value());
  write_all(shell->master.get(), "exit 3\n");
  EXPECT_EQ(reap_within(shell->pid, 10s), 3);
}

TEST(PtySpawn, CommandRunsAndSignalledExitIsRecorded) {
  TempDir home;
  SpawnOptions opts;
  opts.name = "job";
  opts.command = "kill -TERM $$";
  auto shell = pty_spawn_shell("ffffffffffffffff", opts, test_context(home.path()), nullptr);
  ASSERT_TRUE(shell) << shell.error_text();
  // A shell ended by a signal is recorded as 128 plus the signal number.
  EXPECT_EQ(reap_within(shell->pid, 10s), 128 + SIGTERM);
  // Once collected, the pid is no longer ours.
  EXPECT_EQ(pty_try_reap(shell->pid), -1);
}

TEST(PtySpawn, FailuresStopTheWorkerAndLeaveNothing) {
  TempDir home;
  SpawnOptions opts;
  opts.name = "bad";
  int stopped = 0;
  VtWorkerHook vt{[]() -> Status { return {}; }, [&] { ++stopped; }};

  SpawnContext hook_fails = test_context(home.path());
  hook_fails.pre_exec = failing_hook;
  // A pre-exec failure is reported as "spawn shell: " plus the OS text of its errno, and the VT
  // hook's stop is called.
  auto r = pty_spawn_shell("id", opts, hook_fails, &vt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "spawn shell: " + os_error_text(EPERM));
  EXPECT_EQ(stopped, 1);

  SpawnContext no_home = test_context(home.path());
  no_home.home = []() -> Result<std::string> { return make_error("cannot determine the home directory: test"); };
  // A failed home lookup passes its own message through and also calls stop.
  r = pty_spawn_shell("id", opts, no_home, &vt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "cannot determine the home directory: test");
  EXPECT_EQ(stopped, 2);

  VtWorkerHook vt_fails{[]() -> Status { return make_error("VT thread: no threads"); }, [&] { ++stopped; }};
  r = pty_spawn_shell("id", opts, test_context(home.path()), &vt_fails);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error_text(), "VT thread: no threads");
  EXPECT_EQ(stopped, 2);  // nothing started, nothing to stop

  // A failed child is collected by the spawn itself: no zombie is left.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(PtySpawn, ExecFailureIsReported) {
  auto pty = pty_open(80, 24);
  ASSERT_TRUE(pty);
  ShellCommand cmd;
  cmd.program = "/nonexistent/shell";
  cmd.argv = {cmd.program};
  cmd.cwd = "/";
  // With no hook, exec failing in the child comes back as its errno, here ENOENT for the missing
  // program.
  auto pid = pty_spawn_child(cmd, pty->slave.get(), nullptr);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error_text(), "spawn shell: " + os_error_text(ENOENT));
}

TEST(PtySpawn, VtBacklogLimitHasAFloor) {
  // Limits below 65536 are raised to it; larger ones pass through unchanged.
  EXPECT_EQ(pty_vt_backlog_limit(0), 65536u);
  EXPECT_EQ(pty_vt_backlog_limit(65535), 65536u);
  EXPECT_EQ(pty_vt_backlog_limit(8388608), 8388608u);
}

TEST(PtySpawn, ExitCodes) {
  // Wait statuses map to codes. A normal exit gives its status (7 << 8 is exit 7), a signal gives
  // 128 plus the signal, and anything else gives -1. pty_try_reap(0) also gives -1.
  EXPECT_EQ(pty_exit_code(0), 0);
  EXPECT_EQ(pty_exit_code(7 << 8), 7);
  EXPECT_EQ(pty_exit_code(SIGKILL), 128 + SIGKILL);
  EXPECT_EQ(pty_exit_code(0x137f), -1);  // stopped, not ended
  EXPECT_EQ(pty_try_reap(0), -1);
}

}  // namespace
}  // namespace vorn::daemon
