/*
 * Relays bytes between a host-call tunnel and a TCP port on 127.0.0.1. open_tunnel_worker connects
 * and reports TunnelOpened, with error text or none. It then starts a reader thread on a duplicate
 * fd and itself writes each TunnelData command into the socket, until the channel ends or another
 * command arrives. TunnelWindow is the flow control they share: the reader adds each chunk it
 * reports and the consumer releases bytes once they are delivered. Reading pauses above
 * kTunnelHighLimit until in-flight falls to kTunnelLowLimit or below.
 */
#include "vorn/yonder_runtime/host_call/tunnel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {

void TunnelWindow::release(std::uint64_t bytes) {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // Releasing more than is in flight clamps to zero.
    in_flight_ -= std::min(bytes, in_flight_);
    // Only a blocked reader is woken, and only once the low limit is reached.
    if (blocked_ && in_flight_ <= kTunnelLowLimit) {
      blocked_ = false;
      wake = true;
    }
  }
  if (wake) cv_.notify_all();
}

std::uint64_t TunnelWindow::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

bool TunnelWindow::blocked() const {
  std::lock_guard lock(mu_);
  return blocked_;
}

void TunnelWindow::add(std::uint64_t bytes) {
  std::lock_guard lock(mu_);
  in_flight_ += bytes;
}

void TunnelWindow::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// The reader blocks only while above the high limit, so in-flight swings between the two limits.
// It returns false once closed, even when not blocked.
bool TunnelWindow::wait_to_read() {
  std::unique_lock lock(mu_);
  if (in_flight_ > kTunnelHighLimit) blocked_ = true;
  cv_.wait(lock, [&] { return !blocked_ || closed_; });
  return !closed_;
}

namespace {

Result<UniqueFd> connect_loopback(std::uint16_t port, std::chrono::milliseconds limit) {
  // Non-blocking so that poll can bound the connect by limit; blocking is restored before
  // returning.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error{last_os_error()};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return Error{last_os_error()};
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error{last_os_error()};
    if (n == 0) return Error{"connection timed out"};
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Error{os_error_text(err)};
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void tunnel_read_loop(UniqueFd fd, TunnelWindow& window, const std::function<bool(TunnelReport)>& report) {
  std::string buffer(kTunnelReadSize, '\0');
  for (;;) {
    if (!window.wait_to_read()) {
      ::shutdown(fd.get(), SHUT_RDWR);
      break;
    }
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    window.add(static_cast<std::uint64_t>(n));
    // A false report stops reading; TunnelDone is still sent on every way out.
    if (!report(TunnelRead{buffer.substr(0, static_cast<std::size_t>(n))})) break;
  }
  report(TunnelDone{});
}

}  // namespace

void open_tunnel_worker(TunnelJob job) {
  auto sock = connect_loopback(job.port, job.connect_limit);
  if (!sock) {
    job.report(TunnelOpened{sock.error_text()});
    return;
  }
  const int one = 1;
  ::setsockopt(sock->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The reader thread owns its own descriptor for the same socket, so the worker's shutdown on
  // sock also ends a recv blocked on the duplicate.
  UniqueFd dup(::fcntl(sock->get(), F_DUPFD_CLOEXEC, 0));
  if (!dup) {
    job.report(TunnelOpened{last_os_error()});
    return;
  }
  job.report(TunnelOpened{});

  std::thread reader;
  auto started = spawn_named_thread("yonder-tunnel-read",
                                    [fd = std::move(dup), window = job.window, report = job.report]() mutable {
                                      tunnel_read_loop(std::move(fd), *window, report);
                                    });
  if (started) reader = std::move(*started);

  for (;;) {
    auto got = job.commands.recv();
    if (!got.ok()) break;
    auto* data = std::get_if<TunnelData>(&*got.value);
    if (!data || !send_all(sock->get(), data->bytes)) break;
  }
  // close frees a reader held by the window and shutdown ends a blocked recv, so the join below
  // returns.
  job.window->close();
  ::shutdown(sock->get(), SHUT_RDWR);
  if (reader.joinable()) reader.join();
}

std::string tunnel_audit_text(std::string_view conn, std::string_view device_id, std::uint32_t tunnel_id,
                              std::uint16_t port) {
  return format("{}: tunnel {} by {} to 127.0.0.1:{}", conn, tunnel_id, yonder_transport::short_id(device_id), port);
}

}  // namespace vorn::yonder_runtime
