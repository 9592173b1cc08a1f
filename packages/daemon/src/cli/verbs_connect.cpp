// `vornd connect` joins an `ssh -T` channel to the daemon's socket, bytes
// unchanged both ways (the far end speaks the session protocol itself), and
// `vornd quic-bootstrap` prints the daemon's QUIC connection offer.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/daemon/cli/front_ends.hpp"
#include "vorn/daemon/client/client.hpp"
#include "vorn/daemon/sys/print.hpp"
#include "vorn/daemon/sys/version.hpp"

namespace vorn::daemon {

namespace {

constexpr size_t bridge_chunk = 65536;

bool write_all(int fd, const char* data, size_t len, bool socket) {
  while (len > 0) {
    ssize_t n = socket ? ::send(fd, data, len, MSG_NOSIGNAL) : ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Standard input to the socket; at the end only the sending direction is
// shut, so the daemon's output keeps coming.
void stdin_to_socket(UniqueFd sock) {
  std::string buf(bridge_chunk, '\0');
  for (;;) {
    ssize_t n = ::read(0, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_all(sock.get(), buf.data(), static_cast<size_t>(n), true)) break;
  }
  (void)::shutdown(sock.get(), SHUT_WR);
}

}  // namespace

Status cli_connect() {
  auto sock = client_connect_or_start();
  if (!sock) return std::move(sock).error();
  UniqueFd dup(::fcntl(sock->get(), F_DUPFD_CLOEXEC, 3));
  if (!dup) return make_error(vorn::format("socket: {}", os_error_text(errno)));

  // A failed start is reported like any other failure, never a terminate.
  auto worker = spawn_named_thread("connect-stdin",
                                   [fd = std::move(dup)]() mutable { stdin_to_socket(std::move(fd)); });
  if (!worker) return std::move(worker).error();
  worker->detach();

  {
    // Written with write(2), unbuffered; the lock keeps any stdio writer out.
    flockfile(stdout);
    std::string buf(bridge_chunk, '\0');
    for (;;) {
      ssize_t n = ::recv(sock->get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!write_all(1, buf.data(), static_cast<size_t>(n), false)) break;
    }
    funlockfile(stdout);
  }
  // The worker may still be blocked in read(0); the exit ends it.
  std::_Exit(0);
}

Status cli_quic_bootstrap() {
  auto sock = client_connect_or_start();
  if (!sock) return std::move(sock).error();
  auto client = client_handshake(std::move(sock).value(), vorn::format("vornd-quic-bootstrap/{}", vornd_version));
  if (!client) return std::move(client).error();
  auto offer = client_host_call(*client, "daemon.quic.bootstrap", JsonValue());
  if (!offer) return std::move(offer).error();
  client->socket.reset();
  std::string line = offer->dump() + "\n";
  print_text(line);
  return {};
}

}  // namespace vorn::daemon
