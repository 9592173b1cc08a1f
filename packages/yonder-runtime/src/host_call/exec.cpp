/*
 * Runs shell commands for host calls and finds the login shell's PATH. parse_exec_request turns
 * JSON params into an ExecRequest. run_exec forks /bin/sh -c in its own process group, with pipes
 * for the streams: reader threads drain stdout and stderr up to fixed limits, and an optional
 * thread feeds stdin. Meanwhile the calling thread polls waitpid until the command exits or its
 * deadline passes. A StopSignal wakes every helper thread when time is up, and Threads joins them
 * before the captured bytes are read. exec_login_path probes once per process and caches the
 * result.
 */
#include "vorn/yonder_runtime/host_call/exec.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <tuple>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "vorn/base/ascii.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

// Read so that the child starts with the daemon's environment.
extern char** environ;

namespace vorn::yonder_runtime {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends are close-on-exec. dup2 onto 0–2 clears that flag on the copies, so the child keeps
// only its three standard streams.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error("pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// A child in a process group of its own. Everything it needs is built before
// the fork, so the child only calls async-signal-safe functions.
struct ChildSetup {
  std::vector<std::string> argv;
  std::optional<std::string> path_env;
  std::optional<std::string> cwd;
  int stdin_fd = -1;  // -1: the null device
  // -1 also means the null device.
  int stdout_fd = -1;
  int stderr_fd = -1;  // -1: the null device
};

// argv and envp are built before the fork. A status pipe whose write end is close-on-exec tells
// the outcomes apart: a successful execve closes it and the parent reads 0 bytes, so it returns
// the pid. A failure writes errno; the parent then reaps the child and returns that error's text.
Result<pid_t> spawn_child(const ChildSetup& child) {
  std::vector<char*> argv;
  for (const auto& a : child.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::string path_entry;
  std::vector<char*> envp;
  // envp points at the existing environ strings. PATH entries are dropped only when a replacement
  // is given.
  for (char** e = environ; e && *e; ++e) {
    if (child.path_env && std::string_view(*e).starts_with("PATH=")) continue;
    envp.push_back(*e);
  }
  if (child.path_env) {
    path_entry = "PATH=" + *child.path_env;
    envp.push_back(path_entry.data());
  }
  envp.push_back(nullptr);

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_fd) return os_error("open /dev/null", errno);
  // Reports a failed exec to the parent: the errno, or nothing when exec ran.
  auto status = make_pipe();
  if (!status) return status.error();

  const int in = child.stdin_fd >= 0 ? child.stdin_fd : null_fd.get();
  const int out = child.stdout_fd >= 0 ? child.stdout_fd : null_fd.get();
  const int err = child.stderr_fd >= 0 ? child.stderr_fd : null_fd.get();
  const char* cwd = child.cwd ? child.cwd->c_str() : nullptr;
  const int report = status->write.get();

  // Only async-signal-safe calls are used between the fork and execve or _exit.
  const pid_t pid = ::fork();
  if (pid < 0) return os_error("fork", errno);
  // The child resets its signal mask and SIGPIPE, because a blocked mask and an ignored
  // disposition would both carry through execve.
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 || (cwd && ::chdir(cwd) != 0)) {
      const int e = errno;
      (void)!::write(report, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    const int e = errno;
    (void)!::write(report, &e, sizeof e);
    ::_exit(127);
  }
  // Also set from this side, so a kill of the group can't race the child's
  // own setpgid.
  ::setpgid(pid, pid);
  // Without closing the parent's copy, the read below would never see EOF after a successful exec.
  status->write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status->read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int ignored;
    while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
    }
    return Error{os_error_text(child_errno)};
  }
  return pid;
}

// Wakes every reader and writer of one exec when their time is up.
class StopSignal {
 public:
  // If the pipe can't be made, fd() is -1 and wait_ready polls only the data fd.
  StopSignal() {
    auto p = make_pipe();
    if (p) pipe_ = std::move(*p);
  }
  // Closing the write end gives every poller of the read end EOF at once, and it stays readable. A
  // second call finds the fd already reset.
  void raise() { pipe_.write.reset(); }
  int fd() const { return pipe_.read.get(); }

 private:
  Pipe pipe_;
};

// The bytes of one output stream kept so far.
struct Capture {
  std::mutex mu;
  std::string bytes;
  // Set once any bytes were dropped for the limit.
  bool truncated = false;
  // Set under mu when the reader finishes, then cv is notified; run_exec waits on it.
  bool done = false;
};

// Waits for `fd` to be ready or the stop signal; false when stopped.
bool wait_ready(int fd, short events, const StopSignal& stop) {
  std::array<pollfd, 2> fds{pollfd{fd, events, 0}, pollfd{stop.fd(), POLLIN, 0}};
  for (;;) {
    // No timeout: only data, hangup, an error or the stop signal end the wait.
    const int n = ::poll(fds.data(), stop.fd() >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The stop signal wins even when fd is ready too.
    if (fds[1].revents) return false;
    return true;
  }
}

// Reads on past the limit and drops the rest, so the command never blocks on
// a full pipe.
void pipe_reader(UniqueFd fd, std::size_t limit, Capture& capture, const StopSignal& stop,
                 std::condition_variable& cv) {
  std::string chunk(65536, '\0');
  while (wait_ready(fd.get(), POLLIN, stop)) {
    const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    std::lock_guard lock(capture.mu);
    // room is the space left under the limit, clamped at zero. E.g. limit 10 with 8 held and 5
    // read: 2 bytes are kept and truncated is set.
    const std::size_t room = limit - std::min(limit, capture.bytes.size());
    const auto got = static_cast<std::size_t>(n);
    capture.bytes.append(chunk.data(), std::min(room, got));
    if (got > room) capture.truncated = true;
  }
  fd.reset();
  {
    std::lock_guard lock(capture.mu);
    capture.done = true;
  }
  cv.notify_all();
}

// A command that stops reading ends the input with EPIPE; the signal stays
// blocked on this thread and its pending copy is taken, so it can't end the
// daemon.
void stdin_writer(UniqueFd fd, const std::string& bytes, const StopSignal& stop) {
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  std::size_t off = 0;
  // The caller made fd non-blocking, so a full pipe gives EAGAIN and the loop goes back to poll,
  // where the stop signal can still end it.
  while (off < bytes.size() && wait_ready(fd.get(), POLLOUT, stop)) {
    const ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  // With a zero timeout each sigtimedwait returns at once; the loop stops when no SIGPIPE is
  // pending.
  const timespec zero{};
  while (::sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
  }
}

// Death by a signal gives -1, the same code as a timeout.
int exit_code_of(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Joins the started threads on every way out.
struct Threads {
  std::vector<std::thread> list;
  ~Threads() {
    for (auto& t : list)
      if (t.joinable()) t.join();
  }
};

}  // namespace

// A missing value, zero, or a value that converts but isn't a u64 falls to kExecDefaultTimeLimit.
// Larger values are capped at kExecMaxTimeLimit.
std::chrono::milliseconds exec_time_limit(const JsonValue* timeout_ms) {
  const auto ms = timeout_ms ? timeout_ms->as_u64() : std::nullopt;
  if (!ms || *ms == 0 || !timeout_ms->is_u64()) return kExecDefaultTimeLimit;
  return std::min(std::chrono::milliseconds(*ms), kExecMaxTimeLimit);
}

// command must be a non-empty string. A non-string stdin_b64 is ignored, but bad base64 is an
// error. A missing or empty cwd falls back to the pane's cwd, which may itself be absent.
Result<ExecRequest> parse_exec_request(const JsonValue& params, const std::optional<std::string>& pane_cwd) {
  ExecRequest r;
  const JsonValue* command = params.get("command");
  if (!command || !command->as_string() || command->as_string()->empty()) return Error{"exec needs a command"};
  r.command = *command->as_string();
  if (const JsonValue* in = params.get("stdin_b64"); in && in->as_string()) {
    auto bytes = base64_decode(*in->as_string());
    if (!bytes) return Error{"stdin_b64 is not base64"};
    r.stdin_bytes = std::move(*bytes);
  }
  r.timeout = exec_time_limit(params.get("timeout_ms"));
  if (const JsonValue* cwd = params.get("cwd"); cwd && cwd->as_string() && !cwd->as_string()->empty())
    r.cwd = *cwd->as_string();
  else
    r.cwd = pane_cwd;
  return r;
}

JsonValue exec_result_json(const ExecResult& r) {
  JsonValue v = JsonValue::object();
  v["exit_code"] = r.exit_code;
  v["stdout_b64"] = base64_encode(r.stdout_bytes);
  v["stderr_b64"] = base64_encode(r.stderr_bytes);
  v["truncated"] = r.truncated;
  v["timed_out"] = r.timed_out;
  return v;
}

ExecOutcome run_exec(const ExecRequest& request, const ExecOptions& options) {
  // Checked before the fork, so a bad directory gets this message instead of the child's chdir
  // errno.
  if (request.cwd && !is_directory(*request.cwd)) return format("no such directory: {}", *request.cwd);
  ChildSetup child;
  child.argv = {"/bin/sh", "-c", request.command};
  child.cwd = request.cwd;
  // options.login_path replaces the cached probe when set, so a probe is not required.
  child.path_env = options.login_path ? options.login_path() : exec_login_path();

  auto out = make_pipe();
  auto err = make_pipe();
  // Reports the error of whichever pipe failed.
  if (!out || !err) return format("could not start the shell: {}", (out ? err : out).error_text());
  std::optional<Pipe> in;
  // Empty input gets no pipe; the child reads the null device.
  if (!request.stdin_bytes.empty()) {
    auto p = make_pipe();
    if (!p) return format("could not start the shell: {}", p.error_text());
    in = std::move(*p);
    child.stdin_fd = in->read.get();
  }
  child.stdout_fd = out->write.get();
  child.stderr_fd = err->write.get();
  auto started = spawn_child(child);
  if (!started) return format("could not start the shell: {}", started.error_text());
  const pid_t pid = *started;
  // The parent's write ends must close, or the readers would never see EOF.
  out->write.reset();
  err->write.reset();

  StopSignal stop;
  std::condition_variable cv;
  Capture out_cap, err_cap;
  ExecResult result;
  {
    Threads threads;
    if (in) {
      // The parent's read end goes. Non-blocking lets the writer return to poll, so a command that
      // never reads can't hold it past the stop signal.
      in->read.reset();
      ::fcntl(in->write.get(), F_SETFL, O_NONBLOCK);
      auto t = spawn_named_thread("yonder-exec-stdin", [fd = std::move(in->write), &request, &stop]() mutable {
        stdin_writer(std::move(fd), request.stdin_bytes, stop);
      });
      if (t) threads.list.push_back(std::move(*t));
    }
    // Only captures with a running thread are waited on below.
    std::vector<Capture*> readers;
    for (auto [pipe, limit, cap] :
         {std::tuple{&*out, kExecStdoutLimit, &out_cap}, std::tuple{&*err, kExecStderrLimit, &err_cap}}) {
      auto t = spawn_named_thread("yonder-exec-pipe", [fd = std::move(pipe->read), limit, cap, &stop, &cv]() mutable {
        pipe_reader(std::move(fd), limit, *cap, stop, cv);
      });
      if (t) {
        threads.list.push_back(std::move(*t));
        readers.push_back(cap);
      }
    }

    // The time limit counts from after the helper threads start.
    const auto deadline = Clock::now() + request.timeout;
    int status = 0;
    for (;;) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        result.exit_code = exit_code_of(status);
        break;
      }
      // Any other waitpid error kills the group and stops the helpers, whose threads Threads joins
      // as this returns.
      if (w < 0 && errno != EINTR) {
        const int e = errno;
        ::kill(-pid, SIGKILL);
        stop.raise();
        return format("could not wait for the command: {}", os_error_text(e));
      }
      // kill(-pid) reaches the whole group because setpgid made pid its group id.
      if (Clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        result.exit_code = -1;
        result.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Whatever the shell started may still hold the pipes: on a time-out the
    // group goes as well, so nothing of the command outlives the answer.
    if (result.timed_out) ::kill(-pid, SIGKILL);

    // After the exit, readers get options.reader_grace to drain what is buffered. Then the stop
    // signal releases any still blocked, e.g. by a background process that kept the pipe open.
    const auto grace_end = Clock::now() + options.reader_grace;
    for (Capture* cap : readers) {
      std::unique_lock lock(cap->mu);
      cv.wait_until(lock, grace_end, [&] { return cap->done; });
    }
    // Raised before Threads' destructor joins, so the join can't wait on a blocked poll.
    stop.raise();
  }
  // The reader threads have been joined here, so the captures are read without their locks.
  result.stdout_bytes = std::move(out_cap.bytes);
  result.stderr_bytes = std::move(err_cap.bytes);
  result.truncated = out_cap.truncated || err_cap.truncated;
  return result;
}

// Runs the shell as a login shell that prints a newline, the marker and PATH. rfind takes the last
// marker, so anything profile scripts print before it is ignored. Failure, invalid UTF-8 or more
// than 3 s all give nullopt.
std::optional<std::string> probe_login_path(const std::optional<std::string>& shell) {
  static constexpr std::string_view kMarker = "__VORN_LOGIN_PATH__";
  if (!shell || shell->empty() || !utf8_is_valid(*shell)) return std::nullopt;
  auto out = make_pipe();
  if (!out) return std::nullopt;
  ChildSetup child;
  child.argv = {*shell, "-l", "-c", "printf '\\n__VORN_LOGIN_PATH__%s' \"$PATH\""};
  child.stdout_fd = out->write.get();
  auto started = spawn_child(child);
  if (!started) return std::nullopt;
  const pid_t pid = *started;
  out->write.reset();

  StopSignal stop;
  std::condition_variable cv;
  Capture cap;
  std::string text;
  {
    Threads threads;
    auto t = spawn_named_thread("yonder-exec-pipe", [fd = std::move(out->read), &cap, &stop, &cv]() mutable {
      // Output is capped at 256 KiB.
      pipe_reader(std::move(fd), 262'144, cap, stop, cv);
    });
    if (t) threads.list.push_back(std::move(*t));
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    int status = 0;
    bool exited = false;
    while (Clock::now() < deadline) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      // A waitpid error also ends the loop as if the shell had exited.
      if (w == pid || (w < 0 && errno != EINTR)) {
        exited = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      stop.raise();
      return std::nullopt;
    }
    {
      std::unique_lock lock(cap.mu);
      // The reader gets at most 500 ms after the exit to finish.
      cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return cap.done; });
      text = utf8_lossy(cap.bytes);
    }
    stop.raise();
  }
  const auto at = text.rfind(kMarker);
  if (at == std::string::npos) return std::nullopt;
  // Whitespace around the value is trimmed; an empty PATH counts as none.
  const std::string_view path = ascii_trim(std::string_view(text).substr(at + kMarker.size()));
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

// std::call_once makes the first caller run the probe and every other caller wait for it. With
// SHELL unset the result is nullopt, and run_exec then leaves the child's PATH as inherited.
std::optional<std::string> exec_login_path() {
  static std::once_flag once;
  static std::optional<std::string> path;
  std::call_once(once, [] {
    const char* shell = std::getenv("SHELL");
    path = probe_login_path(shell ? std::optional<std::string>(shell) : std::nullopt);
  });
  return path;
}

std::string exec_audit_text(std::string_view conn, std::string_view device_id, std::uint32_t request_id,
                            const std::optional<std::string>& cwd) {
  // A request without a cwd is logged as running in the daemon's directory.
  return format("{}: exec by {} (request {}) in {}", conn, yonder_transport::short_id(device_id), request_id,
                cwd ? *cwd : std::string("the daemon's directory"));
}

}  // namespace vorn::yonder_runtime
