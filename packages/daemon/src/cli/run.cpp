// The run verb, detaching, and re-execution. Across an exec the pid and the
// locked descriptor of vornd.lock carry over, so no second daemon can start
// in between; a failed exec carries on in the same process on the same lock.
#include "vorn/daemon/cli/run.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/cli/verbs.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/daemon/poll_loop.hpp"
#include "vorn/daemon/quic/listener.hpp"
#include "vorn/daemon/sys/latency.hpp"
#include "vorn/daemon/sys/paths.hpp"
#include "vorn/daemon/sys/pipes.hpp"
#include "vorn/daemon/sys/version.hpp"
#include "vorn/daemon/yonder/bridge.hpp"

namespace vorn::daemon {

namespace {

constexpr const char* already_running_text = "another vornd is already running for this user";

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// What a real daemon starts with: the QUIC listener beside the socket.
StartOptions daemon_start_options() {
  StartOptions options;
  options.quic = quic_listener_start;
  options.runtime = [](const DaemonConfig& config, const std::string& data_dir, SharedWake wake) {
    return start_runtime(config, data_dir, std::move(wake));
  };
  return options;
}

// Another process holds the lock. It counts as a running daemon only once it
// answers on its socket; while it is still starting (or re-executing) this
// waits a little, and starts a daemon itself if the lock comes free.
StartResult start_or_find_running(const StartOptions& options) {
  StartResult r;
  Result<std::string> path = make_error("");
  if (system_clock().retry_until(detach_answer_wait, std::chrono::milliseconds(50), [&] {
        r = daemon_start(options);
        if (r.kind != StartResult::Kind::AlreadyRunning) return true;
        path = daemon_socket_path();
        return path && daemon_answers(*path);
      }))
    return r;
  return StartResult{StartResult::Kind::Failed, nullptr,
                     vorn::format("another vornd holds the lock for this user but does not answer on {}",
                                  path ? *path : std::string("its socket"))};
}

// The grandchild: the daemon itself. Reports on the pipe, then serves.
[[noreturn]] void run_detached_daemon(UniqueFd status) {
  detach_stdio_to_null();
  StartOptions options = daemon_start_options();
  StartResult r = start_or_find_running(options);
  if (r.kind == StartResult::Kind::AlreadyRunning) {
    (void)write_all(status.get(), "running");
    ::_exit(0);
  }
  if (r.kind == StartResult::Kind::Failed) {
    (void)write_all(status.get(), r.error.empty() ? "start-up failed" : r.error);
    ::_exit(1);
  }
  (void)write_all(status.get(), "ok");
  status.reset();
  daemon_run_and_reexec(std::move(r.state), options);
  std::exit(0);
}

Status run_detached() {
  auto pipe = pty_cloexec_pipe();
  if (!pipe) return make_error(vorn::format("pipe: {}", pipe.error_text()));
  pid_t child = ::fork();
  if (child < 0) return make_error(vorn::format("fork: {}", last_os_error()));
  if (child == 0) {
    pipe->read.reset();
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) ::_exit(0);  // also when the fork failed: the parent then reads nothing
    run_detached_daemon(std::move(pipe->write));
  }
  pipe->write.reset();
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  std::string text = read_to_end(pipe->read.get());
  pipe->read.reset();
  if (!utf8_is_valid(text)) text.clear();
  if (text.empty()) return make_error("the daemon exited during startup");
  if (text == "ok" || text == "running") return {};
  return make_error(text);
}

}  // namespace

bool daemon_answers(const std::string& socket_path) {
  auto conn = connect_unix_socket(socket_path);
  return std::holds_alternative<UniqueFd>(conn);
}

void detach_stdio_to_null() {
  int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  for (int target = 0; target <= 2; ++target) {
    if (fd == target)
      ::fcntl(fd, F_SETFD, 0);  // it stays as this standard descriptor
    else
      ::dup3(fd, target, 0);
  }
  if (fd >= 3) ::close(fd);
}

void daemon_run_and_reexec(std::unique_ptr<DaemonState> state, const StartOptions& base_options) {
  // The loop carries every keystroke and its echo.
  sched_prefer_latency();
  for (;;) {
    bool reexec = poll_loop_run(*state);
    if (!reexec) {
      state.reset();
      return;
    }
    block_daemon_signals();
    std::string exe = state->exe.exe_path;
    int lock_fd = state->lock_fd.release();
    state.reset();
    if (lock_fd < 0) return;

    int flags = ::fcntl(lock_fd, F_GETFD);
    if (flags >= 0) ::fcntl(lock_fd, F_SETFD, flags & ~FD_CLOEXEC);
    ::setenv(lock_fd_env, std::to_string(lock_fd).c_str(), 1);
    char* argv[] = {exe.data(), const_cast<char*>("run"), nullptr};
    ::execv(exe.c_str(), argv);
    int err = errno;
    ::unsetenv(lock_fd_env);
    set_cloexec(lock_fd);

    std::string why = os_error_text(err);
    if (auto data_dir = daemon_data_dir()) {
      DaemonLog log(path_join(*data_dir, "vornd.log"));
      log_write_line(log, vorn::format("re-exec {} failed: {}; continuing on {}", exe, why, vornd_version));
    }
    StartOptions options = base_options;
    options.inherited_lock = lock_fd;
    options.reexec_failure = why;
    StartResult r = daemon_start(options);
    if (r.kind != StartResult::Kind::Started) return;
    state = std::move(r.state);
  }
}

Status run_daemon(bool detach) {
  if (detach) return run_detached();
  StartOptions options = daemon_start_options();
  StartResult r = daemon_start(options);
  if (r.kind == StartResult::Kind::AlreadyRunning) return make_error(already_running_text);
  if (r.kind == StartResult::Kind::Failed) return make_error(r.error);
  daemon_run_and_reexec(std::move(r.state), options);
  return {};
}

}  // namespace vorn::daemon
