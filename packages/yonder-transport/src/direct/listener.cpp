// Accept thread and per-connection threads of the direct listener.
#include "vorn/yonder_transport/direct/listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "vorn/base/format.hpp"
#include "vorn/base/os_error.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/yonder_transport/direct/admission.hpp"
#include "vorn/yonder_transport/net/interfaces.hpp"
#include "vorn/yonder_transport/relay/connection.hpp"
#include "vorn/yonder_transport/ws/websocket.hpp"

namespace vorn::yonder_transport {

namespace {

using namespace std::chrono_literals;

// Holds the listening socket, the port it actually got (read back with getsockname, so a requested
// port of 0 yields the one the kernel picked), and whether one IPv6 socket also takes IPv4.
struct Bound {
  UniqueFd fd;
  uint16_t port = 0;
  bool dual_stack = false;
};

// Tries one IPv6 wildcard socket with IPV6_V6ONLY cleared first; if its socket, option, bind or
// listen step fails, it falls back to a plain IPv4 wildcard socket, whose errors are the ones
// returned. Once the IPv6 socket is listening, a failure to make it non-blocking or to read its
// port is returned without trying IPv4.
Result<Bound> bind_listener(uint16_t port, bool try_ipv6) {
  int one = 1;
  if (try_ipv6) {
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd) {
      int zero = 0;
      ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(port);
      // Clearing IPV6_V6ONLY lets IPv4 peers reach this socket as mapped addresses; on failure the
      // UniqueFd closes the socket as the branch is left.
      if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0 &&
          ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 128) == 0) {
        Bound b{std::move(fd), 0, true};
        // Non-blocking, so accept4 in the accept loop returns EAGAIN instead of blocking, and the
        // loop can check its stop flag.
        if (::fcntl(b.fd.get(), F_SETFL, ::fcntl(b.fd.get(), F_GETFL) | O_NONBLOCK) != 0)
          return os_error("set non-blocking", errno);
        socklen_t len = sizeof a;
        if (::getsockname(b.fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return os_error("read port", errno);
        b.port = ntohs(a.sin6_port);
        return b;
      }
    }
  }
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return os_error("socket", errno);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    return os_error(vorn::format("bind 0.0.0.0:{}", port), errno);
  if (::listen(fd.get(), 128) != 0) return os_error("listen", errno);
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
    return os_error("set non-blocking", errno);
  socklen_t len = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return os_error("read port", errno);
  return Bound{std::move(fd), ntohs(a.sin_port), false};
}

// Refusals a stranger can cause, each a warning line: told once a window,
// the rest counted.
class RefusalLog {
 public:
  // Each refusal first flushes any summary that is due, then is told only if the limiter allows
  // it. With window W: a refusal at t0 is told and three more before t0+W are counted. At t0+W the
  // next refusal first emits "3 more" and reopens the window at that moment, so that refusal is
  // itself counted, not told.
  RefusalLog(DirectSender sender, const Clock* clock, std::chrono::nanoseconds window)
      : sender_(std::move(sender)), clock_(clock), limiter_(window) {}
  void refused(std::string text) {
    std::lock_guard lock(mu_);
    MonotonicTime now = clock_->monotonic();
    flush_locked(now);
    if (limiter_.allow(now)) sender_(LogLine{1, std::move(text)});
  }
  // Called by the accept loop when no connection is waiting, so a due summary goes out even if no
  // further refusal arrives.
  void flush() {
    std::lock_guard lock(mu_);
    flush_locked(clock_->monotonic());
  }

 private:
  void flush_locked(MonotonicTime now) {
    if (auto n = limiter_.take_summary(now))
      sender_(LogLine{1, vorn::format("direct: {} more handshake(s) failed since the last line", *n)});
  }
  // refused() is called from every connection thread, so the limiter is guarded.
  std::mutex mu_;
  DirectSender sender_;
  const Clock* clock_;
  RepeatLimiter limiter_;
};

// Copied into each connection thread; the shared pointers keep the admission table and the refusal
// log alive for as long as any thread uses them.
struct Shared {
  std::shared_ptr<DirectAdmission> admission;
  std::shared_ptr<RefusalLog> refusals;
};

// Runs one accepted connection on its own thread: WebSocket handshake, a DirectOpened report
// carrying the sending end and the admit callback, then the relay loop until the connection
// closes.
void direct_connection_main(UniqueFd fd, std::string peer, DirectSender sender, uint64_t number,
                            DirectListenerOptions opt, Shared shared, MonotonicTime accepted) {
  // Its destructor runs on every return path, so the admission total drops exactly once per
  // connection thread.
  struct Leave {
    DirectAdmission& a;
    uint64_t n;
    ~Leave() { a.leave(n); }
  } leave{*shared.admission, number};
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Stream stream(std::move(fd));
  // The handshake is bounded by handshake_timeout; a failure is something any stranger can cause,
  // so it goes through the rate-limited refusal log.
  auto ws = WebSocket::server_handshake(std::move(stream),
                                        deadline_after(std::chrono::duration_cast<Duration>(opt.handshake_timeout)));
  if (!ws.ok()) {
    shared.refusals->refused(vorn::format("direct/{}: handshake from {} failed: {}", number, peer, ws.error().text));
    return;
  }
  sender(LogLine{2, vorn::format("direct/{}: WebSocket from {}", number, peer)});
  DrainNotifier drained = std::make_shared<std::function<void()>>([sender] { sender(RelayDrained{}); });
  auto [socket, outbox] = relay_outbox_new(std::move(drained));
  auto admitted = std::make_shared<std::atomic<bool>>(false);
  // exchange makes admit() take effect at most once. The same flag, shared through loop.admitted,
  // ends the relay loop's pre-admission limits. Removing the entry from the pending table means it
  // can no longer be evicted.
  auto admit = [admitted, admission = shared.admission, number] {
    if (!admitted->exchange(true)) admission->admit(number);
  };
  // A false answer means the runtime is gone: the connection is closed and the thread leaves.
  if (!sender(DirectOpened{number, peer, std::move(socket), std::move(admit)})) {
    ws->close();
    return;
  }
  RelayLoopOptions loop;
  loop.keepalive = false;
  loop.clock = opt.clock;
  loop.first_message_limit = opt.first_message_limit;
  loop.first_message_timeout = opt.handshake_timeout;
  loop.admitted = admitted;
  // The byte budget before admission is four first messages; for example, a limit of 65536 allows
  // 262144 bytes.
  loop.pre_admission_bytes = 4 * static_cast<uint64_t>(opt.first_message_limit);
  // The time-out is counted from the accept, so time spent in the handshake is taken out of it.
  loop.since = accepted;
  // direct_frame_sink: every event goes to the runtime.
  relay_loop(std::move(*ws), std::move(outbox), loop, [sender, number](RelayEvent event) {
    return sender(DirectEvent{number, std::move(event)});
  });
}

void direct_accept_loop(UniqueFd listen_fd, std::shared_ptr<std::atomic<bool>> stop, DirectSender sender,
                        DirectListenerOptions opt) {
  uint64_t next = 0;
  // A max_connections of 0 derives the cap from the descriptor limit: soft limit / 8, clamped to
  // 1..256, so 1024 gives 128.
  Shared shared{std::make_shared<DirectAdmission>(AdmissionLimits{
                    opt.max_pending, opt.max_connections ? opt.max_connections : affordable_connections(256)}),
                std::make_shared<RefusalLog>(sender, opt.clock, opt.refusal_window)};
  while (!stop->load()) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    int fd = ::accept4(listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      // No connection is waiting: flush the refusal summary and sleep, which also bounds how long
      // a set stop flag goes unnoticed to about 100 ms.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        shared.refusals->flush();
        std::this_thread::sleep_for(100ms);
        continue;
      }
      sender(LogLine{1, vorn::format("direct: accept failed: {}", last_os_error())});
      std::this_thread::sleep_for(200ms);
      continue;
    }
    UniqueFd conn(fd);
    // On continue, conn goes out of scope and the socket is closed.
    if (addr.ss_family != AF_INET && addr.ss_family != AF_INET6) {
      sender(LogLine{1, "direct: accept failed: peer address of an unknown family"});
      std::this_thread::sleep_for(200ms);
      continue;
    }
    // The number is taken before admission, so refused connections also use up a number.
    uint64_t number = ++next;
    std::string peer = sockaddr_text(&addr, len);
    // Admission counts by host (the port is stripped), so all connections from one address compete
    // for the same slots.
    auto entered = shared.admission->enter(number, peer_host(peer), peer, conn.get());
    if (!entered.taken) {
      sender(LogLine{2, vorn::format("direct/{}: too many connections; closed", number)});
      continue;
    }
    if (entered.evicted)
      sender(LogLine{2, vorn::format("direct/{}: too many connections waiting for a handshake; closed direct/{} "
                                     "from {}, the oldest of its address",
                                     number, *entered.evicted, entered.evicted_peer)});
    // The accept time given to the connection is read only after the admission check.
    MonotonicTime accepted = opt.clock->monotonic();
    auto thread = spawn_named_thread(vorn::format("yonder-direct-{}", number),
                                     [fd = std::move(conn), peer, sender, number, opt, shared, accepted]() mutable {
                                       direct_connection_main(std::move(fd), std::move(peer), std::move(sender), number,
                                                              opt, std::move(shared), accepted);
                                     });
    // Failed to start: the lambda and with it the socket are gone already.
    if (thread.ok())
      thread->detach();
    else
      shared.admission->leave(number);
  }
}

}  // namespace

// Sets the shared stop flag and waits for the accept loop to notice it. Connection threads are
// detached and are not waited for.
void DirectListener::stop_and_join() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

// Same stop flag, but the thread is detached, so the caller does not wait for the accept loop's
// next poll.
void DirectListener::abandon() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.detach();
}

// Example: {"a", "b"} gives ["a", "b"]; an empty list gives [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + items[i] + "\"";
  }
  return out + "]";
}

// Binds, starts the accept thread, and only then publishes the port and addresses and replaces the
// listener. If binding or the thread fails, a level-0 line is logged and the hosting state is left
// as it was. Port mapping is started last, once hosting.info holds the new port.
void start_direct_listener(DirectHosting& hosting, const DirectListenerOptions& options, DirectSender sender,
                           const RuntimeLog& log, const std::function<void()>& start_port_mapping) {
  auto bound = bind_listener(options.port, options.try_ipv6);
  if (!bound.ok()) {
    log(0, vorn::format("direct listener failed: {}", bound.error_text()));
    return;
  }
  uint16_t port = bound->port;
  bool dual = bound->dual_stack;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto thread = spawn_named_thread("yonder-direct", [fd = std::move(bound->fd), stop, sender, options]() mutable {
    direct_accept_loop(std::move(fd), stop, std::move(sender), options);
  });
  if (!thread.ok()) {
    log(0, vorn::format("direct listener failed: {}", thread.error_text()));
    return;
  }
  std::vector<std::string> addrs = list_network_interfaces(options.include_loopback);
  // Without a dual-stack socket an IPv6 address would not reach us.
  if (!dual) std::erase_if(addrs, [](const std::string& a) { return a.find(':') != std::string::npos; });
  log(2, vorn::format("direct listener on {}:{}; addrs {}", dual ? "[::]" : "0.0.0.0", port, quoted_list(addrs)));
  hosting.info = session_proto::DirectInfo{port, addrs, {}};
  // The previous listener is abandoned rather than joined, so this call does not block on its
  // accept loop.
  if (hosting.listener) hosting.listener->abandon();
  hosting.listener = std::make_unique<DirectListener>(stop, std::move(*thread), port, dual);
  if (start_port_mapping) start_port_mapping();
}

}  // namespace vorn::yonder_transport
