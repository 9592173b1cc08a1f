// Shell spawn: the pseudo-terminal, the child's command and environment, the
// fork/exec and reaping. Everything the child needs is built before the fork;
// between fork and exec the child makes only async-signal-safe calls.
#include "vorn/daemon/session/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "vorn/base/os_error.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/sys/paths.hpp"

// The process environment, read by pty_current_environment.
extern char** environ;

namespace vorn::daemon {
namespace {

// Errors carry the "openpty" label because pty_open is its caller in this file.
Status set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return os_error("openpty", errno);
  return {};
}

// The slave end: TIOCGPTPEER avoids looking the name up; older kernels fall
// back to ptsname_r.
Result<UniqueFd> open_slave(int master) {
  int fd;
#ifdef TIOCGPTPEER
  fd = ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) return UniqueFd(fd);
  // Only EINVAL and ENOTTY lead to the ptsname_r fallback; any other error is returned.
  if (errno != EINVAL && errno != ENOTTY) return os_error("openpty", errno);
#endif
  char name[128];
  if (int err = ptsname_r(master, name, sizeof name); err != 0) return os_error("openpty", err);
  fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return os_error("openpty", errno);
  return UniqueFd(fd);
}

// Returns the whole entry when it has no '='.
std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Sends the raw bytes of err, which pty_spawn_child reads back as one int. Runs in the child, so
// it uses nothing but write.
void write_errno(int fd, int err) {
  const char* p = reinterpret_cast<const char*>(&err);
  size_t left = sizeof err;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The child side of pty_spawn_child; never returns.
[[noreturn]] void run_child(const char* program, char* const* argv, char* const* envp, const char* cwd,
                            const int stdio[3], int err_fd, PreExecHook pre_exec) {
  // Handlers are the daemon's; they must not run here, and exec would reset
  // them anyway. Ignored signals stay ignored, except SIGPIPE.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction sa;
    // A signal whose action cannot be read is left as it is.
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sig == SIGPIPE || sa.sa_handler != SIG_IGN) {
      struct sigaction dfl = {};
      dfl.sa_handler = SIG_DFL;
      sigemptyset(&dfl.sa_mask);
      sigaction(sig, &dfl, nullptr);
    }
  }
  // Steps stop at the first failure, and err keeps that errno. The order is: copy the three slave
  // duplicates onto fds 0-2, chdir, run the hook, then exec. dup2 targets do not inherit
  // FD_CLOEXEC, so fds 0-2 survive the exec.
  int err = 0;
  for (int i = 0; i < 3 && err == 0; ++i)
    if (dup2(stdio[i], i) < 0) err = errno;
  if (err == 0 && chdir(cwd) != 0) err = errno;
  if (err == 0 && pre_exec != nullptr) err = pre_exec();
  if (err == 0) {
    sigset_t none;
    sigemptyset(&none);
    // The parent blocked every signal before the fork and the child inherited that mask. It is
    // cleared just before exec so the shell starts with nothing blocked.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program, argv, envp);
    err = errno;
  }
  // Reached only after a failed step. The errno goes to the parent, and _exit skips atexit
  // handlers and stdio flushing in the copied process.
  write_errno(err_fd, err);
  _exit(127);
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Opens the master with O_CLOEXEC, unlocks it, opens the slave and sets the initial window size.
// Only the master is made nonblocking. On any failure, the fds opened so far are closed by
// UniqueFd.
Result<PtyPair> pty_open(uint16_t cols, uint16_t rows) {
  int m = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return os_error("openpty", errno);
  UniqueFd master(m);
  if (grantpt(m) != 0 || unlockpt(m) != 0) return os_error("openpty", errno);
  auto slave = open_slave(m);
  if (!slave) return std::move(slave).error();
  struct winsize ws = {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (ioctl(m, TIOCSWINSZ, &ws) != 0) return os_error("openpty", errno);
  VORN_TRY(set_nonblocking(m));
  return PtyPair{std::move(master), std::move(*slave)};
}

Status pty_set_window_size(int fd, uint16_t cols, uint16_t rows) {
  struct winsize ws = {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return os_error("set window size", errno);
  return {};
}

std::vector<std::string> pty_current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

// Scans from the end, so the last entry for a name wins. Entries without '=' are skipped.
std::optional<std::string> pty_env_lookup(const std::vector<std::string>& environment, std::string_view name) {
  for (auto it = environment.rbegin(); it != environment.rend(); ++it) {
    const size_t eq = it->find('=');
    if (eq != std::string::npos && std::string_view(*it).substr(0, eq) == name) return it->substr(eq + 1);
  }
  return std::nullopt;
}

// Uses SHELL only if it is an absolute path to an existing regular file with any execute bit set;
// otherwise "/bin/sh". The NUL check keeps c_str() from naming a shorter path than the string
// holds.
std::string pty_choose_shell(const std::optional<std::string>& shell_env) {
  if (shell_env && !shell_env->empty() && (*shell_env)[0] == '/' && shell_env->find('\0') == std::string::npos) {
    struct stat st;
    if (stat(shell_env->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return *shell_env;
  }
  return "/bin/sh";
}

// A requested cwd that is missing or not a directory falls back to home without an error.
std::string pty_choose_cwd(const std::optional<std::string>& requested, const std::string& home) {
  if (requested && is_directory(*requested)) return *requested;
  return home;
}

// Later sources override earlier ones, in this order: inherited, TERM, VORN_SESSION,
// VORN_SESSION_ID, options.env, plan.env. An override keeps the slot where the name first
// appeared. plan.env_remove drops names from inherited entries only.
std::vector<std::string> pty_build_environment(const std::vector<std::string>& inherited, const SpawnOptions& options,
                                               std::string_view session_id, const ShellPlan& plan) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> where;
  auto set = [&](std::string_view name, std::string_view value) {
    if (name.empty()) return;
    std::string entry = std::string(name) + "=" + std::string(value);
    // Example: if inherited TERM=dumb sits at index 3, set("TERM", "xterm") replaces out[3]
    // instead of appending a second entry.
    auto [it, fresh] = where.try_emplace(std::string(name), out.size());
    if (fresh)
      out.push_back(std::move(entry));
    else
      out[it->second] = std::move(entry);
  };
  for (const std::string& entry : inherited) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = env_name(entry);
    if (std::find(plan.env_remove.begin(), plan.env_remove.end(), name) != plan.env_remove.end()) continue;
    set(name, std::string_view(entry).substr(eq + 1));
  }
  set("TERM", options.term);
  set("VORN_SESSION", options.name);
  set("VORN_SESSION_ID", session_id);
  for (const auto& [name, value] : options.env) set(name, value);
  for (const auto& [name, value] : plan.env) set(name, value);
  return out;
}

// argv is the shell, then plan.args, then "-l" unless no_login, then "-c" with a command, where
// plan.command beats options.command. Example: no plan args and command "ls" give {shell, "-l",
// "-c", "ls"}.
ShellCommand pty_build_command(const std::string& shell, const SpawnOptions& options, std::string_view session_id,
                               const ShellPlan& plan, const std::vector<std::string>& inherited,
                               const std::string& cwd) {
  ShellCommand cmd;
  cmd.program = shell;
  cmd.argv.push_back(shell);
  cmd.argv.insert(cmd.argv.end(), plan.args.begin(), plan.args.end());
  if (!plan.no_login) cmd.argv.push_back("-l");
  if (plan.command || options.command) {
    cmd.argv.push_back("-c");
    cmd.argv.push_back(plan.command ? *plan.command : *options.command);
  }
  cmd.envp = pty_build_environment(inherited, options, session_id, plan);
  cmd.cwd = cwd;
  return cmd;
}

Result<pid_t> pty_spawn_child(const ShellCommand& command, int slave, PreExecHook pre_exec) {
  // C views of the strings, made before the fork: the child must not allocate.
  std::vector<char*> argv, envp;
  for (const std::string& a : command.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : command.envp) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  UniqueFd stdio[3];
  for (auto& fd : stdio) {
    // A minimum of 3 keeps the copies off fds 0-2, so the child's dup2 onto 0-2 cannot overwrite a
    // copy it has not yet used. CLOEXEC closes the copies at exec.
    fd = UniqueFd(fcntl(slave, F_DUPFD_CLOEXEC, 3));
    if (!fd) return os_error("spawn shell", errno);
  }
  const int stdio_fds[3] = {stdio[0].get(), stdio[1].get(), stdio[2].get()};

  // The child reports a failure before exec through this pipe; a successful
  // exec closes it.
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return os_error("spawn shell", errno);
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // No daemon signal handler may run in the child before exec.
  sigset_t all, old;
  sigfillset(&all);
  // Blocking everything before fork keeps signals blocked in the child until run_child has reset
  // the handlers and cleared the mask. The parent restores its old mask right after the fork.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = fork();
  if (pid == 0)
    run_child(command.program.c_str(), argv.data(), envp.data(), command.cwd.c_str(), stdio_fds, err_write.get(),
              pre_exec);
  // errno is saved before pthread_sigmask can change it.
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return os_error("spawn shell", fork_errno);
  // Without closing the parent's write end, the read below would never see end-of-file after a
  // successful exec.
  err_write.reset();

  int child_err = 0;
  size_t got = 0;
  while (got < sizeof child_err) {
    ssize_t n = read(err_read.get(), reinterpret_cast<char*>(&child_err) + got, sizeof child_err - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Zero bytes means exec closed the pipe, which is success. A partial read is reported as EIO.
  if (got == 0) return pid;
  // The child failed before or at exec and exits at once: collect it here.
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return os_error("spawn shell", got == sizeof child_err ? child_err : EIO);
}

// Example: exit(3) gives 3, death by signal 9 gives 137, and any other status gives -1.
int32_t pty_exit_code(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
  return -1;
}

// Returns nullopt while the child still runs, and -1 for a non-positive pid or a waitpid error.
// Otherwise it returns pty_exit_code of the status.
std::optional<int32_t> pty_try_reap(pid_t pid) {
  if (pid <= 0) return -1;
  int status = 0;
  while (true) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return std::nullopt;
    if (r == pid) return pty_exit_code(status);
    if (errno == EINTR) continue;
    return -1;
  }
}

// Runs in order: start the vt worker, open the pty, resolve home, cwd, bin dir, shell and plan,
// build the command, then spawn. Every failure after the worker starts goes through fail, which
// stops it. Zero cols or rows become 1.
Result<SpawnedShell> pty_spawn_shell(std::string_view session_id, const SpawnOptions& options,
                                     const SpawnContext& context, VtWorkerHook* vt) {
  const uint16_t cols = std::max<uint16_t>(options.cols, 1);
  const uint16_t rows = std::max<uint16_t>(options.rows, 1);

  if (vt != nullptr && vt->start) VORN_TRY(vt->start());
  // From here on a failure must stop the worker again.
  auto fail = [vt](Error e) -> Result<SpawnedShell> {
    if (vt != nullptr && vt->stop) vt->stop();
    return e;
  };

  auto pty = pty_open(cols, rows);
  if (!pty) return fail(std::move(pty).error());

  auto home = context.home ? context.home() : home_dir();
  if (!home) return fail(std::move(home).error());

  const std::string cwd = pty_choose_cwd(options.cwd, *home);

  std::optional<std::string> bin_dir;
  if (context.bin_dir) {
    bin_dir = context.bin_dir();
  } else if (auto root = install_root(); root && shim_installed(*root)) {
    bin_dir = path_join(*root, "bin");
  }

  // SHELL is looked up in context.environment, the same list later passed as the inherited
  // environment.
  const std::string shell = pty_choose_shell(pty_env_lookup(context.environment, "SHELL"));
  const ShellPlan plan = context.planner ? context.planner(shell, bin_dir, *home) : ShellPlan{};
  const ShellCommand command = pty_build_command(shell, options, session_id, plan, context.environment, cwd);

  // Only the master is moved into out, so the slave is closed when pty goes out of scope on
  // return.
  auto pid = pty_spawn_child(command, pty->slave.get(), context.pre_exec);
  if (!pid) return fail(std::move(pid).error());

  const Clock& clock = context.clock ? *context.clock : system_clock();
  SpawnedShell out;
  out.master = std::move(pty->master);
  out.pid = *pid;
  out.shell = shell;
  out.cwd = utf8_lossy(cwd);
  out.cols = cols;
  out.rows = rows;
  // started comes from the monotonic clock; created_at is the wall clock in Unix seconds.
  out.started = clock.monotonic();
  out.created_at = unix_secs(clock.wall());
  return out;
}

}  // namespace vorn::daemon
