// Starting a session's shell: the pseudo-terminal (opened close-on-exec over
// /dev/ptmx with its window size), the shell and its environment, the
// fork/exec with a pre-exec hook, and reaping. The session record and the VT
// worker are built on top of this; the worker's start is a hook here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/base/clock.hpp"
#include "vorn/base/result.hpp"
#include "vorn/base/unique_fd.hpp"

namespace vorn::daemon {

// A validated SESSION_NEW, as the poll loop builds it.
struct SpawnOptions {
  std::string name;
  std::string term = "xterm-256color";
  // The client's variables, in the client's order, already validated.
  std::vector<std::pair<std::string, std::string>> env;
  // Passed on to the VT worker.
  std::vector<std::pair<uint32_t, uint32_t>> widen_ambiguous;
  bool repaint_dedup = false;
  // Already resolved against the home directory.
  std::optional<std::string> cwd;
  // Run instead of an interactive shell, with "-c".
  std::optional<std::string> command;
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// How shell integration changes the command; empty means a plain login shell.
struct ShellPlan {
  std::vector<std::string> args;        // right after the program
  std::vector<std::string> env_remove;  // removed from the inherited environment
  std::vector<std::pair<std::string, std::string>> env;  // applied last
  std::optional<std::string> command;   // replaces the requested command after "-c"
  bool no_login = false;
};

// Everything execve needs, prepared before the fork.
struct ShellCommand {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> envp;  // "NAME=value"
  std::string cwd;
};

struct PtyPair {
  UniqueFd master;  // close-on-exec, non-blocking
  UniqueFd slave;   // close-on-exec, blocking
};

// Opens a pseudo-terminal with the given window size. "openpty: {}".
Result<PtyPair> pty_open(uint16_t cols, uint16_t rows);

// TIOCSWINSZ with zero pixel sizes.
Status pty_set_window_size(int fd, uint16_t cols, uint16_t rows);

// The daemon's own environment as "NAME=value" entries.
std::vector<std::string> pty_current_environment();

// The value of `name` in a "NAME=value" list; the last entry wins.
std::optional<std::string> pty_env_lookup(const std::vector<std::string>& environment, std::string_view name);

// The SHELL value when it is absolute and names a regular file with an
// execute bit (links followed); otherwise "/bin/sh".
std::string pty_choose_shell(const std::optional<std::string>& shell_env);

// The requested directory when it exists, else the home directory.
std::string pty_choose_cwd(const std::optional<std::string>& requested, const std::string& home);

// The child's environment: `inherited` minus the plan's removals, then TERM,
// VORN_SESSION, VORN_SESSION_ID, the client's variables and the plan's; a
// later setting of a name replaces an earlier one.
std::vector<std::string> pty_build_environment(const std::vector<std::string>& inherited, const SpawnOptions& options,
                                               std::string_view session_id, const ShellPlan& plan);

// Program, argv ("-l" unless the plan says not to, "-c" with the plan's or the
// requested command), environment and working directory.
ShellCommand pty_build_command(const std::string& shell, const SpawnOptions& options, std::string_view session_id,
                               const ShellPlan& plan, const std::vector<std::string>& inherited,
                               const std::string& cwd);

// Runs in the child between fork and exec, after descriptors 0-2 are the
// terminal. Only async-signal-safe calls; returns 0 or an errno value.
using PreExecHook = int (*)();

// Forks and execs `command` with three duplicates of `slave` as its standard
// descriptors, an empty signal mask and default signal actions. Waits only
// until the exec has happened (or failed). "spawn shell: {}".
Result<pid_t> pty_spawn_child(const ShellCommand& command, int slave, PreExecHook pre_exec);

// The exit status as sessions record it: the exit code, 128 + the signal
// number, or -1.
int32_t pty_exit_code(int wait_status);

// Collects `pid` without blocking: nothing while it runs, its exit status once
// it has ended (-1 when it is no longer our child).
std::optional<int32_t> pty_try_reap(pid_t pid);

// The VT worker's share of a spawn, filled in by the worker step: `start`
// runs before the terminal opens and returns "VT thread: {}" on failure;
// `stop` runs when the spawn fails after a successful start.
struct VtWorkerHook {
  std::function<Status()> start;
  std::function<void()> stop;
};

// The VT queue size at which the poll loop stops reading the PTY: the
// backlog setting, at least 64 KiB.
inline constexpr uint64_t pty_min_vt_backlog = 65536;
inline uint64_t pty_vt_backlog_limit(uint64_t setting) {
  return setting < pty_min_vt_backlog ? pty_min_vt_backlog : setting;
}

// Builds the integration plan once the shell is chosen; unset means none.
using ShellPlanner = std::function<ShellPlan(const std::string& shell, const std::optional<std::string>& bin_dir,
                                             const std::string& home)>;

// What a spawn takes from its surroundings; defaults are the real process's.
struct SpawnContext {
  std::vector<std::string> environment = pty_current_environment();
  std::function<Result<std::string>()> home;          // unset: home_dir()
  std::function<std::optional<std::string>()> bin_dir;  // unset: the shim's bin directory when installed
  ShellPlanner planner;
  PreExecHook pre_exec = nullptr;
  const Clock* clock = nullptr;  // unset: the system clock
};

// A running shell on its terminal; the session record is built from it.
struct SpawnedShell {
  UniqueFd master;
  pid_t pid = -1;
  std::string shell;
  // The working directory it started in, as text (invalid UTF-8 replaced).
  std::string cwd;
  uint16_t cols = 1;
  uint16_t rows = 1;
  MonotonicTime started;
  uint64_t created_at = 0;  // Unix seconds
};

// The spawn in its order: VT worker, terminal, home, working directory, shim,
// shell, plan, command, child. On failure nothing of the session survives.
Result<SpawnedShell> pty_spawn_shell(std::string_view session_id, const SpawnOptions& options,
                                     const SpawnContext& context, VtWorkerHook* vt);

}  // namespace vorn::daemon
