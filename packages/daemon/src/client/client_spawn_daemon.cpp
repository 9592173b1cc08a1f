// Bringing a daemon up when none answers: `vornd run --detach` returns only
// once the background daemon is listening, and then the socket is polled.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "vorn/base/clock.hpp"
#include "vorn/base/ascii.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/daemon_binary.hpp"
#include "vorn/daemon/sys/pipes.hpp"

// Passed to posix_spawn so that the daemon inherits this process's environment.
extern char** environ;

namespace vorn::daemon {

// Turns the daemon's captured stderr into error text. Invalid UTF-8 is replaced, the text is
// trimmed and each leading "vornd: " is removed. For example, "vornd: vornd: busy\n" gives "busy",
// and blank output gives "failed".
std::string spawn_failure_text(std::string_view captured_stderr) {
  std::string text = utf8_lossy(captured_stderr);
  std::string_view t = ascii_trim(text);
  while (t.substr(0, 7) == "vornd: ") t.remove_prefix(7);
  if (t.empty()) return "failed";
  return std::string(t);
}

// The child gets /dev/null as stdin and stdout, and the pipe's write end as stderr. Its stderr is
// read to end of file before waitpid collects its exit status.
Status spawn_daemon_detached() {
  auto exe = locate_daemon_binary();
  if (!exe) return std::move(exe).error();
  auto pipe = pty_cloexec_pipe();
  if (!pipe) return make_error(vorn::format("starting vornd: {}", pipe.error_text()));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe->write.get(), 2);
  std::string path = *exe;
  char* argv[] = {path.data(), const_cast<char*>("run"), const_cast<char*>("--detach"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end, or read below would never see end of file while the
  // parent still held a writer.
  pipe->write.reset();
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) return make_error(vorn::format("starting vornd: {}", os_error_text(rc)));

  std::string captured;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    captured.append(buf, static_cast<size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return make_error(vorn::format("starting vornd: {}", os_error_text(errno)));
  }
  // Only a normal exit with status 0 counts as started. A signal or a nonzero code reports the
  // captured stderr.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return make_error(vorn::format("starting vornd: {}", spawn_failure_text(captured)));
}

// Probes first, and spawns only when no daemon runs. It then polls the default socket path, not
// the lock's socket, every 20 ms for up to 5 s, and on timeout reports the last connect error.
Result<UniqueFd> client_connect_or_start() {
  auto probe = client_probe_daemon();
  if (auto* err = std::get_if<Error>(&probe)) return std::move(*err);
  if (auto* fd = std::get_if<UniqueFd>(&probe)) return std::move(*fd);
  VORN_TRY(spawn_daemon_detached());
  auto path = daemon_socket_path();
  if (!path) return std::move(path).error();
  std::variant<UniqueFd, ConnectError> conn;
  if (system_clock().retry_until(std::chrono::seconds(5), std::chrono::milliseconds(20), [&] {
        conn = connect_unix_socket(*path);
        return std::holds_alternative<UniqueFd>(conn);
      }))
    return std::get<UniqueFd>(std::move(conn));
  return make_error(vorn::format("connecting to vornd at {}: {}", *path, std::get<ConnectError>(conn).text));
}

}  // namespace vorn::daemon
