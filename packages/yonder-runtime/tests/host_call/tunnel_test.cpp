/*
 * Tests the tunnel worker, which connects to a loopback port and relays bytes both ways. Harness
 * runs open_tunnel_worker on its own thread with the receiving end of a command channel
 * (TunnelData, TunnelClose) and a callback feeding a report channel (TunnelOpened, TunnelRead,
 * TunnelDone). A TunnelWindow shared by both sides counts bytes reported but not yet released: the
 * test releases what it consumes, and the worker stops reading above the high limit and resumes at
 * the low one. LocalService plays the far end.
 */
#include "vorn/yonder_runtime/host_call/tunnel.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "vorn/base/unique_fd.hpp"

namespace vorn::yonder_runtime {
namespace {

using namespace std::chrono_literals;

// A loopback listener with one connection handled by `serve`.
class LocalService {
 public:
  // Binding port 0 lets the kernel pick a free port, read back through getsockname; the thread
  // accepts a single connection and hands it to serve.
  explicit LocalService(std::function<void(int)> serve) {
    fd_ = UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_.get(), 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, serve = std::move(serve)] {
      UniqueFd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) serve(conn.get());
    });
  }
  // Shutting the listener down wakes an accept that never got a connection, so the join cannot
  // hang.
  ~LocalService() {
    ::shutdown(fd_.get(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// The runtime's side of one tunnel: the command sender and the reports.
struct Harness {
  std::shared_ptr<TunnelWindow> window = std::make_shared<TunnelWindow>();
  Sender<TunnelCommand> commands;
  Receiver<TunnelReport> reports;
  std::thread worker;

  explicit Harness(std::uint16_t port) {
    auto [cs, cr] = make_channel<TunnelCommand>();
    auto [rs, rr] = make_channel<TunnelReport>();
    commands = std::move(cs);
    reports = std::move(rr);
    // The worker owns the command receiver and the report sender; the test keeps the other halves
    // to drive it and read from it.
    TunnelJob job{port, window, std::move(cr),
                  [rs = std::move(rs)](TunnelReport r) mutable { return rs.send(std::move(r)); }};
    worker = std::thread(open_tunnel_worker, std::move(job));
  }
  ~Harness() {
    // Closing the commands lets a still-running worker end; tests that already joined skip the
    // join.
    commands.close();
    if (worker.joinable()) worker.join();
  }
  TunnelReport next() {
    auto got = reports.recv_timeout(30s);
    EXPECT_TRUE(got.ok());
    // A missed report is recorded as a failure and returned as TunnelDone so waiting loops stop.
    return got.ok() ? std::move(*got.value) : TunnelReport{TunnelDone{}};
  }
};

std::uint16_t unused_port() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);  // closed again: nothing listens there
}

TEST(TunnelTest, RefusedPortReportsTheError) {
  Harness h(unused_port());
  auto r = h.next();
  auto* open = std::get_if<TunnelOpened>(&r);
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->error);
  EXPECT_NE(open->error->find("refused"), std::string::npos) << *open->error;
  // The worker ends without any TunnelClose being sent.
  h.worker.join();
  EXPECT_EQ(h.reports.try_recv().status, RecvStatus::Closed);  // no TunnelDone after a failed open
}

TEST(TunnelTest, TenMebibytesRoundTripByteExact) {
  LocalService echo([](int fd) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
  });
  Harness h(echo.port());
  auto first = h.next();
  ASSERT_TRUE(std::holds_alternative<TunnelOpened>(first));
  EXPECT_FALSE(std::get<TunnelOpened>(first).error);

  std::string sent(10 * 1024 * 1024, '\0');
  // A fill that varies with the index, so dropped, doubled or reordered bytes show in the
  // comparison.
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>((i * 2654435761u) >> 13);
  // 10 MiB in 30,000-byte pieces is 349 full pieces and a last one of 15,760 bytes, so piece and
  // read boundaries rarely line up.
  for (std::size_t off = 0; off < sent.size(); off += 30'000) h.commands.send(TunnelData{sent.substr(off, 30'000)});

  std::string got;
  std::uint64_t peak = 0;
  while (got.size() < sent.size()) {
    auto r = h.next();
    auto* bytes = std::get_if<TunnelRead>(&r);
    ASSERT_TRUE(bytes);
    ASSERT_LE(bytes->bytes.size(), kTunnelReadSize);
    // The bound lets the worker pass the high limit by at most one read before it stops.
    peak = std::max(peak, h.window->in_flight());
    got += bytes->bytes;
    // Releasing what was consumed keeps the worker reading.
    h.window->release(bytes->bytes.size());
  }
  EXPECT_TRUE(got == sent);
  EXPECT_LE(peak, kTunnelHighLimit + kTunnelReadSize);

  h.commands.send(TunnelClose{});
  EXPECT_TRUE(std::holds_alternative<TunnelDone>(h.next()));
  h.worker.join();
}

TEST(TunnelTest, ReaderStopsAboveTheHighLimitAndResumesAtTheLowOne) {
  LocalService flood([](int fd) {
    const std::string block(4 * 1024 * 1024, 'f');
    write_all(fd, block);
    char b;
    ::recv(fd, &b, 1, 0);  // until the tunnel closes
  });
  Harness h(flood.port());
  ASSERT_TRUE(std::holds_alternative<TunnelOpened>(h.next()));
  std::uint64_t received = 0;
  // Takes reports until `done` holds and nothing more came for a while.
  auto drain_until = [&](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = h.reports.recv_timeout(300ms);
      if (got.ok()) {
        received += std::get<TunnelRead>(*got.value).bytes.size();
        continue;
      }
      if (done()) return;
    }
    ADD_FAILURE() << "the reader never settled";
  };
  drain_until([&] { return h.window->blocked(); });
  // The 4 MiB flood has to exceed the high limit; the worker stopped within one read past it, and
  // nothing has been released yet.
  EXPECT_GT(received, kTunnelHighLimit);
  EXPECT_LE(received, kTunnelHighLimit + kTunnelReadSize);
  EXPECT_EQ(h.window->in_flight(), received);

  const std::uint64_t before = received;
  // Still blocked afterwards: reading resumes only once in-flight bytes come down to the low limit
  // itself, which the release of 1 below reaches exactly.
  h.window->release(received - kTunnelLowLimit - 1);  // one byte above the low limit
  drain_until([] { return true; });
  EXPECT_EQ(received, before);
  EXPECT_TRUE(h.window->blocked());

  h.window->release(1);
  drain_until([&] { return received > before; });

  // Closing wakes a blocked reader, which reports the end.
  h.commands.send(TunnelClose{});
  bool ended = false;
  // Reads still queued before the close are skipped until TunnelDone arrives.
  while (!ended) {
    auto r = h.next();
    ended = std::holds_alternative<TunnelDone>(r);
  }
  h.worker.join();
}

TEST(TunnelTest, LocalCloseEndsTheTunnel) {
  LocalService once([](int fd) {
    char buf[16];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
  });
  Harness h(once.port());
  ASSERT_TRUE(std::holds_alternative<TunnelOpened>(h.next()));
  h.commands.send(TunnelData{"ping"});
  auto r = h.next();
  ASSERT_TRUE(std::holds_alternative<TunnelRead>(r));
  EXPECT_EQ(std::get<TunnelRead>(r).bytes, "ping");
  // The far end echoes once and closes, so TunnelDone comes without a TunnelClose; the later close
  // still lets the join finish.
  EXPECT_TRUE(std::holds_alternative<TunnelDone>(h.next()));
  h.commands.send(TunnelClose{});
  h.worker.join();
}

TEST(TunnelTest, WindowReleaseNeverGoesBelowZero) {
  TunnelWindow w;
  // Releasing more than is in flight stops at zero.
  w.add(10);
  w.release(50);
  EXPECT_EQ(w.in_flight(), 0u);
}

TEST(TunnelTest, AuditLine) {
  EXPECT_EQ(tunnel_audit_text("direct/2", "0123456789abc", 5, 8080),
            "direct/2: tunnel 5 by 01234567… to 127.0.0.1:8080");
}

}  // namespace
}  // namespace vorn::yonder_runtime
