// Connecting to the daemon's socket and finding out whether a daemon runs,
// without ever starting one.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "vorn/base/clock.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/lock.hpp"
#include "vorn/daemon/sys/paths.hpp"

namespace vorn::daemon {

namespace {

// sun_path holds 108 bytes; longer paths are reached by their directory.
constexpr size_t direct_path_limit = 100;

// Connects to a path short enough for sun_path. The size check keeps at least one zero byte after
// the copied path, because addr is zero-initialised. Connect is retried when interrupted.
std::variant<UniqueFd, ConnectError> connect_short(const std::string& path) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ConnectError{errno, os_error_text(errno)};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return ConnectError{ENAMETOOLONG, os_error_text(ENAMETOOLONG)};
  std::memcpy(addr.sun_path, path.data(), path.size());
  for (;;) {
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno != EINTR) return ConnectError{errno, os_error_text(errno)};
  }
}

}  // namespace

// A path of 100 bytes or more is reached by changing into its directory and connecting to the bare
// name, and then the previous working directory is restored. The chdir applies to the whole
// process while it lasts. For example, "/long/.../vornd.sock" gives dir "/long/..." and name
// "vornd.sock"; "/x" gives dir "/".
std::variant<UniqueFd, ConnectError> connect_unix_socket(const std::string& path) {
  if (path.size() < direct_path_limit) return connect_short(path);
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "/" : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string saved;
  {
    char buf[4096];
    if (getcwd(buf, sizeof buf)) saved = buf;
  }
  if (chdir(dir.c_str()) != 0) return ConnectError{errno, os_error_text(errno)};
  auto result = connect_short(name);
  if (!saved.empty()) (void)chdir(saved.c_str());
  return result;
}

// The default socket is tried first. If it fails, the lock info decides: without it the daemon
// counts as not running. Otherwise the socket recorded in the lock is tried, and then both paths
// are polled.
ProbeOutcome client_probe_daemon() {
  auto path = daemon_socket_path();
  if (!path) return std::move(path).error();
  if (auto c = connect_unix_socket(*path); std::holds_alternative<UniqueFd>(c)) return std::get<UniqueFd>(std::move(c));
  auto dir = daemon_data_dir();
  if (!dir) return std::move(dir).error();
  auto info = lock_read_info(*dir);
  if (!info) return NotRunning{};
  if (auto c = connect_unix_socket(info->socket); std::holds_alternative<UniqueFd>(c))
    return std::get<UniqueFd>(std::move(c));
  // The lock is held: the daemon is starting and will bind its socket soon.
  UniqueFd socket;
  const Clock& clock = system_clock();
  const auto interval = std::chrono::milliseconds(50);
  // The 50 ms pause plus a budget of 5 s less 50 ms keeps the whole wait at about five seconds,
  // with both paths tried every 50 ms.
  clock.sleep_for(interval);
  if (clock.retry_until(std::chrono::seconds(5) - interval, interval, [&] {
        for (const std::string* p : {&*path, &info->socket})
          if (auto c = connect_unix_socket(*p); std::holds_alternative<UniqueFd>(c)) {
            socket = std::get<UniqueFd>(std::move(c));
            return true;
          }
        return false;
      }))
    return socket;
  return make_error(vorn::format("vornd (pid {}) is running but not accepting on {}", info->pid, info->socket));
}

}  // namespace vorn::daemon
