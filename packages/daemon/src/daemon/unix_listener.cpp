// The listening socket: bind, accept with the peer-uid check, the once-a-second
// socket-file watch, and removal at exit. Runs on the poll-loop thread only.
#include "vorn/daemon/daemon/unix_listener.hpp"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/daemon/sys/paths.hpp"

namespace vorn::daemon {

namespace {

// FIONBIO with a nonzero value switches the descriptor to non-blocking mode; the result says only
// whether the ioctl succeeded.
bool set_nonblocking(int fd) {
  int on = 1;
  return ::ioctl(fd, FIONBIO, &on) == 0;
}

// Fills a Unix address with a name relative to the working directory.
bool make_address(const std::string& name, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The name must leave room for its terminating NUL, so a name as long as sun_path itself is
  // refused rather than left unterminated.
  if (name.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, name.data(), name.size());
  // The length covers the family field, the name and its NUL: a 7-byte name gives
  // offsetof(sun_path) plus 8.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + 1);
  return true;
}

// socket + bind + listen; returns the descriptor or sets errno and returns -1.
int bind_once(const sockaddr_un& addr, socklen_t len) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // errno is saved across close so the caller still sees why bind or listen failed; listener_bind
  // relies on this to recognise EADDRINUSE.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || ::listen(fd, -1) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// A successful connect means a live process is listening on the file; a failed connect, or a probe
// socket that cannot be made, counts as nobody listening.
bool someone_listens(const sockaddr_un& addr, socklen_t len) {
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) return false;
  int r;
  do {
    r = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

}  // namespace

Result<UniqueFd> listener_bind(const std::string& socket_path) {
  auto slash = socket_path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : socket_path.substr(0, slash);
  if (slash == 0) dir = "/";
  // Example: "/a/b/s.sock" splits into directory "/a/b" and name "s.sock", and "/s.sock" gets
  // directory "/"; a path with no slash, or made only of slashes, is refused.
  if (slash == std::string::npos || socket_path.find_first_not_of('/') == std::string::npos)
    return make_error("socket path has no directory");
  VORN_TRY(ensure_private_dir(dir));
  std::string name = socket_path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return make_error("socket path has no name");
  // Binding the bare name from inside its directory keeps a long directory path out of the short
  // sun_path; the new working directory stays in effect for the whole process, and the chmod below
  // depends on it.
  if (::chdir(dir.c_str()) != 0) return make_error(vorn::format("chdir {}: {}", dir, last_os_error()));

  sockaddr_un addr;
  socklen_t len = 0;
  if (!make_address(name, addr, len))
    return make_error(vorn::format("bind {}: {}", socket_path, os_error_text(ENAMETOOLONG)));

  int fd = bind_once(addr, len);
  // The old file is unlinked and bound once more only when nobody answers on it, so a running
  // daemon's socket is never taken over.
  if (fd < 0 && errno == EADDRINUSE) {
    if (someone_listens(addr, len)) return make_error(vorn::format("{} is in use by another daemon", socket_path));
    ::unlink(name.c_str());
    fd = bind_once(addr, len);
  }
  if (fd < 0) return make_error(vorn::format("bind {}: {}", socket_path, last_os_error()));
  // The socket file is limited to its owner; accept_clients also checks each peer's uid.
  UniqueFd listener(fd);
  ::chmod(name.c_str(), 0600);
  if (!set_nonblocking(listener.get())) return make_error(vorn::format("listener: {}", last_os_error()));
  return listener;
}

std::optional<SocketIdentity> socket_file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return SocketIdentity{st.st_dev, st.st_ino};
}

bool peer_uid_allowed(std::optional<uid_t> peer_uid, uid_t own_uid) {
  return peer_uid.has_value() && *peer_uid == own_uid;
}

std::optional<uid_t> peer_uid_of(int socket_fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
  return cred.uid;
}

void accept_clients(DaemonState& state, MonotonicTime now) {
  for (;;) {
    // Because the listener is non-blocking, the loop drains every pending connection and stops at
    // the first error other than EINTR.
    int fd = ::accept4(state.listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // With no descriptor left the backlog stays readable; polling it again
      // at once would spin, so the listener rests until descriptors free up.
      if (errno == EMFILE || errno == ENFILE) state.accept_paused_until = now + accept_pause;
      return;
    }
    UniqueFd conn(fd);
    auto uid = peer_uid_of(conn.get());
    // A peer whose uid cannot be read is refused and logged as uid None; continue closes it as
    // conn goes out of scope.
    if (!peer_uid_allowed(uid, state.own_uid)) {
      daemon_log(state, vorn::format("refused connection from uid {}", uid ? std::to_string(*uid) : "None"));
      continue;
    }
    if (!set_nonblocking(conn.get())) continue;

    ClientRecord client;
    client.id = state.next_client_id++;
    client.socket = std::move(conn);
    client.connected_at = now;
    client.connected_at_wall = unix_secs(state.clock->wall());
    state.clients.push_back(std::move(client));
    // Any connected client ends the idle period that stop_check measures for idle exit.
    state.idle_since.reset();
  }
}

void socket_check(DaemonState& state, MonotonicTime now) {
  // Runs at most once a second, and the check time advances whether or not a rebind follows.
  if (now - state.last_socket_check < std::chrono::seconds(1)) return;
  state.last_socket_check = now;
  auto current = socket_file_identity(state.socket_path);
  // The same device and inode means the file is still the one bound; a missing or replaced file
  // falls through to a new bind.
  if (current && state.socket_identity && *current == *state.socket_identity) return;
  auto bound = listener_bind(state.socket_path);
  if (!bound) {
    // With no identity recorded the comparison above cannot match, so the next check a second
    // later tries to bind again.
    state.socket_identity.reset();
    return;
  }
  state.listener = std::move(bound.value());
  state.socket_identity = socket_file_identity(state.socket_path);
  state.accept_paused_until.reset();
  daemon_log(state, vorn::format("socket {} was gone; bound it again", state.socket_path));
}

void socket_remove_if_ours(const DaemonState& state) {
  // Only the file this process bound, by device and inode, is unlinked, so a socket another daemon
  // has since bound at this path stays.
  if (socket_file_identity(state.socket_path) == state.socket_identity) ::unlink(state.socket_path.c_str());
}

}  // namespace vorn::daemon
