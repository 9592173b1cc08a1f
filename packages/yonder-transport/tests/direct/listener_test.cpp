// The direct listener against python's websockets client (through the relay
// double) and raw sockets: any path, the reports, time-outs and caps.
#include "vorn/yonder_transport/direct/listener.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "relay_double_driver.hpp"
#include "vorn/base/channel.hpp"

namespace vorn::yonder_transport {
namespace {

using namespace std::chrono_literals;
using vorn::testing::RelayDouble;

// Collects what the listener reports: messages on a channel, runtime log lines as (level, text),
// the hosting record that start fills in, and the number of mapping callbacks.
struct Runtime {
  std::pair<Sender<DirectMessage>, Receiver<DirectMessage>> ch = make_channel<DirectMessage>();
  std::vector<std::pair<uint8_t, std::string>> runtime_log;
  DirectHosting hosting;
  int mappings = 0;

  // The sender reports whether the channel took the message.
  DirectSender sender() {
    auto tx = ch.first;
    return [tx](DirectMessage m) mutable { return tx.send(std::move(m)); };
  }
  // Each call starts a listener into the same hosting record, replacing what an earlier call put
  // there.
  void start(DirectListenerOptions opt) {
    start_direct_listener(
        hosting, opt, sender(), [this](uint8_t l, std::string t) { runtime_log.emplace_back(l, t); },
        [this] { ++mappings; });
  }
  // The next message, skipping log lines unless asked for them.
  std::optional<DirectMessage> next(bool logs = false, std::chrono::milliseconds wait = 5s) {
    // The deadline is fixed up front, so skipped log lines do not extend the wait.
    auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = until - std::chrono::steady_clock::now();
      if (left <= 0s) return std::nullopt;
      auto got = ch.second.recv_timeout(left);
      if (!got.ok()) return std::nullopt;
      // Skipped log lines are kept in log, so a later wait_log still finds them.
      if (!logs && std::holds_alternative<LogLine>(*got.value)) {
        log.push_back(std::get<LogLine>(*got.value));
        continue;
      }
      return std::move(*got.value);
    }
  }
  // Waits for a log line containing `part`.
  std::optional<LogLine> wait_log(std::string_view part, std::chrono::milliseconds wait = 5s) {
    // Lines stashed earlier by next are searched before waiting for new ones.
    for (auto& l : log)
      if (l.text.find(part) != std::string::npos) return l;
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto m = next(true,
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!m) break;
      if (auto* l = std::get_if<LogLine>(&*m)) {
        log.push_back(*l);
        if (l->text.find(part) != std::string::npos) return *l;
      }
    }
    return std::nullopt;
  }
  std::vector<LogLine> log;
};

// Connects to loopback over IPv4 or IPv6; returns -1 when the connect fails.
int raw_connect(uint16_t port, int family = AF_INET) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  }
  return fd;
}

// Whether the peer closed the socket within `wait`.
bool closed_within(int fd, std::chrono::milliseconds wait) {
  // With SO_RCVTIMEO, a silent open socket makes recv fail with a time-out, which counts as not
  // closed; EOF or a reset counts as closed.
  timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// A 500 ms handshake limit keeps the time-out tests short.
DirectListenerOptions fast_options() {
  DirectListenerOptions opt;
  opt.handshake_timeout = 500ms;
  opt.refusal_window = 0ns;  // every failed handshake has its line
  return opt;
}

// Checks the startup report, that loopback and link-local addresses are left out of the advertised
// list, numbering from direct/1, one frame each way and the close event.
TEST(DirectListener, AcceptsAWebSocketOnAnyPathAndReportsIt) {
  RelayDouble peer;
  Runtime rt;
  rt.start(fast_options());
  ASSERT_TRUE(rt.hosting.listener);
  uint16_t port = rt.hosting.listener->port();
  ASSERT_TRUE(rt.hosting.info);
  EXPECT_EQ(rt.hosting.info->port, port);
  EXPECT_EQ(rt.mappings, 1);
  ASSERT_EQ(rt.runtime_log.size(), 1u);
  EXPECT_EQ(rt.runtime_log[0].first, 2);
  EXPECT_TRUE(rt.runtime_log[0].second.starts_with("direct listener on [::]:" + std::to_string(port) + "; addrs ["))
      << rt.runtime_log[0].second;
  for (const auto& a : rt.hosting.info->addrs) {
    EXPECT_FALSE(a.starts_with("127.")) << a;
    EXPECT_NE(a, "::1");
    EXPECT_FALSE(a.starts_with("fe80")) << a;
  }

  // Path and query do not matter: the listener takes the upgrade on any target.
  auto c = peer.cmd("{\"cmd\":\"client_connect\",\"url\":\"ws://127.0.0.1:" + std::to_string(port) +
                    "/any/path?x=1&y=2\"}");
  ASSERT_TRUE(c.get("id")) << c.dump();
  auto opened = rt.next();
  ASSERT_TRUE(opened && std::holds_alternative<DirectOpened>(*opened));
  auto& o = std::get<DirectOpened>(*opened);
  EXPECT_EQ(o.conn, 1u);
  EXPECT_TRUE(o.peer.starts_with("127.0.0.1:")) << o.peer;
  ASSERT_TRUE(rt.wait_log("direct/1: WebSocket from 127.0.0.1:"));

  // The binary message goes through relay_decode_frame and reaches the runtime as a Frame event.
  peer.cmd(R"({"cmd":"client_send","id":1,"binary_hex":"0102000000096869"})");
  auto ev = rt.next();
  ASSERT_TRUE(ev && std::holds_alternative<DirectEvent>(*ev));
  auto& frame = std::get<RelayEvent::Frame>(std::get<DirectEvent>(*ev).event.v);
  EXPECT_EQ(frame.stream_id, 9u);
  EXPECT_EQ(frame.frame, std::string("\x01\x02\0\0\0\x09hi", 8));

  // The runtime answers through the socket it got.
  o.socket.push(RelayOutgoing::binary(std::string("\x01\x02\0\0\0\x00ok", 8)));
  auto reply = peer.cmd(R"({"cmd":"client_recv","id":1})");
  EXPECT_EQ(*reply.get("binary_hex")->as_string(), "0102000000006f6b");

  peer.cmd(R"({"cmd":"client_close","id":1})");
  auto end = rt.next();
  ASSERT_TRUE(end && std::holds_alternative<DirectEvent>(*end));
  EXPECT_TRUE(std::get<DirectEvent>(*end).event.is_closed());
  rt.hosting.listener->stop_and_join();
}

// A silent peer is logged at level 1 once the 500 ms handshake limit passes; a plain GET without
// upgrade headers is dropped with no reply.
TEST(DirectListener, DropsSilentAndNonWebSocketPeers) {
  Runtime rt;
  rt.start(fast_options());
  uint16_t port = rt.hosting.listener->port();
  int silent = raw_connect(port);
  ASSERT_GE(silent, 0);
  auto line = rt.wait_log("direct/1: handshake from 127.0.0.1:");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->level, 1);
  EXPECT_TRUE(line->text.ends_with(" failed: handshake interrupted")) << line->text;
  EXPECT_TRUE(closed_within(silent, 2s));
  ::close(silent);

  int plain = raw_connect(port);
  std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(plain, get.data(), get.size()), static_cast<ssize_t>(get.size()));
  ASSERT_TRUE(rt.wait_log("direct/2: handshake from"));
  EXPECT_TRUE(closed_within(plain, 2s));  // and no HTTP reply came
  ::close(plain);
}

TEST(DirectListener, ASessionMustSpeakFirstAndBriefly) {
  RelayDouble peer;
  Runtime rt;
  rt.start(fast_options());
  std::string url = "ws://127.0.0.1:" + std::to_string(rt.hosting.listener->port()) + "/";
  // Connected, then silent: dropped at the time-out.
  ASSERT_TRUE(peer.cmd("{\"cmd\":\"client_connect\",\"url\":\"" + url + "\"}").get("id"));
  auto opened = rt.next();  // holding its socket keeps the connection
  ASSERT_TRUE(opened);
  auto end = rt.next();
  ASSERT_TRUE(end && std::holds_alternative<DirectEvent>(*end));
  EXPECT_EQ(std::get<RelayEvent::Closed>(std::get<DirectEvent>(*end).event.v).reason, "handshake interrupted");

  // A first message over 4 KiB ends the connection; one under it is delivered.
  ASSERT_TRUE(peer.cmd("{\"cmd\":\"client_connect\",\"url\":\"" + url + "\"}").get("id"));
  opened = rt.next();
  ASSERT_TRUE(opened);
  // 10000 hex digits make a 5000-byte first message, refused by parse_frame under the lowered
  // limit.
  peer.cmd("{\"cmd\":\"client_send\",\"id\":2,\"binary_hex\":\"" + std::string(2 * 5000, 'a') + "\"}");
  end = rt.next();
  ASSERT_TRUE(end && std::holds_alternative<DirectEvent>(*end));
  EXPECT_EQ(std::get<RelayEvent::Closed>(std::get<DirectEvent>(*end).event.v).reason, "WebSocket: message too large");

  ASSERT_TRUE(peer.cmd("{\"cmd\":\"client_connect\",\"url\":\"" + url + "\"}").get("id"));
  opened = rt.next();
  ASSERT_TRUE(opened);
  // 8012 hex digits make 4006 bytes, just under the first-message limit.
  peer.cmd("{\"cmd\":\"client_send\",\"id\":3,\"binary_hex\":\"01020000000" + std::string(2 * 4000 + 1, 'a') + "\"}");
  auto first = rt.next();
  ASSERT_TRUE(first && std::holds_alternative<DirectEvent>(*first));
  EXPECT_TRUE(std::holds_alternative<RelayEvent::Frame>(std::get<DirectEvent>(*first).event.v));
  // The limit holds for every message until the runtime admits the peer...
  peer.cmd("{\"cmd\":\"client_send\",\"id\":3,\"binary_hex\":\"01020000000" + std::string(2 * 4000 + 1, 'a') + "\"}");
  auto again = rt.next();
  ASSERT_TRUE(again && std::holds_alternative<DirectEvent>(*again));
  EXPECT_TRUE(std::holds_alternative<RelayEvent::Frame>(std::get<DirectEvent>(*again).event.v));
  // Admitted as the runtime does it: the gate opens before the host's
  // answer goes out, and the peer speaks again after that answer.
  std::get<DirectOpened>(*opened).admit();
  std::get<DirectOpened>(*opened).socket.push(RelayOutgoing::binary(std::string("\x01\x02\0\0\0\x00ok", 8)));
  ASSERT_TRUE(peer.cmd(R"({"cmd":"client_recv","id":3})").get("binary_hex"));
  // ...and after that the normal limit does.
  peer.cmd("{\"cmd\":\"client_send\",\"id\":3,\"binary_hex\":\"01020000000" + std::string(2 * 20000 + 1, 'a') + "\"}");
  auto second = rt.next();
  ASSERT_TRUE(second && std::holds_alternative<DirectEvent>(*second));
  EXPECT_TRUE(std::holds_alternative<RelayEvent::Frame>(std::get<DirectEvent>(*second).event.v));
}

// Until admitted, a peer gets session frames through and nothing else, and
// all it sends together stays under four first-message limits.
TEST(DirectListener, BeforeAdmissionOnlyBriefSessionFramesPass) {
  RelayDouble peer;
  Runtime rt;
  auto opt = fast_options();
  opt.handshake_timeout = 20s;
  rt.start(opt);
  std::string url = "ws://127.0.0.1:" + std::to_string(rt.hosting.listener->port()) + "/";
  struct Case {
    std::string send;  // client_send arguments
    int frames;        // how many times it is sent
    std::string reason;
  };
  // 3006 bytes each: a single one passes, but six together exceed the pre-admission byte budget.
  const std::string frame = "\"binary_hex\":\"01020000000" + std::string(2 * 3000 + 1, 'a') + "\"";
  int id = 0;
  // The text message and the two binary messages that are not session-data frames fail the frame
  // gate; the burst of session frames fails the budget.
  for (const Case& c : {Case{"\"text\":\"hello\"", 1, "not a session frame before authentication"},
                        Case{"\"binary_hex\":\"010100000000" + std::string("7b7d") + "\"", 1,
                             "not a session frame before authentication"},
                        Case{"\"binary_hex\":\"61\"", 1, "not a session frame before authentication"},
                        Case{frame, 6, "too much before authentication"}}) {
    ASSERT_TRUE(peer.cmd("{\"cmd\":\"client_connect\",\"url\":\"" + url + "\"}").get("id"));
    ++id;
    auto opened = rt.next();
    ASSERT_TRUE(opened && std::holds_alternative<DirectOpened>(*opened));
    for (int i = 0; i < c.frames; ++i)
      peer.cmd("{\"cmd\":\"client_send\",\"id\":" + std::to_string(id) + "," + c.send + "}");
    std::string reason;
    // Skips the DirectOpened report and earlier frames until this connection's Closed event.
    while (auto m = rt.next()) {
      auto* e = std::get_if<DirectEvent>(&*m);
      if (!e) continue;
      if (auto* closed = std::get_if<RelayEvent::Closed>(&e->event.v)) {
        reason = closed->reason;
        break;
      }
    }
    EXPECT_EQ(reason, c.reason) << c.send.substr(0, 40);
  }
}

// A peer that never opens a sealed frame is gone at the deadline, counted
// from the accept, even while it keeps sending session frames.
TEST(DirectListener, AnUnadmittedPeerEndsAtTheDeadline) {
  // Delivered session frames do not admit the peer; only admit() does, so the 1 s deadline still
  // ends the connection.
  RelayDouble peer;
  Runtime rt;
  auto opt = fast_options();
  opt.handshake_timeout = 1s;
  rt.start(opt);
  std::string url = "ws://127.0.0.1:" + std::to_string(rt.hosting.listener->port()) + "/";
  ASSERT_TRUE(peer.cmd("{\"cmd\":\"client_connect\",\"url\":\"" + url + "\"}").get("id"));
  auto opened = rt.next();
  ASSERT_TRUE(opened);
  peer.cmd(R"({"cmd":"client_send","id":1,"binary_hex":"0102000000006869"})");
  auto first = rt.next();
  ASSERT_TRUE(first && std::holds_alternative<RelayEvent::Frame>(std::get<DirectEvent>(*first).event.v));
  auto end = rt.next();
  ASSERT_TRUE(end && std::holds_alternative<DirectEvent>(*end));
  EXPECT_EQ(std::get<RelayEvent::Closed>(std::get<DirectEvent>(*end).event.v).reason, "handshake interrupted");
}

// Binds the given source address first; on Linux any 127/8 address reaches the loopback listener,
// which gives the test a second peer address.
int raw_connect_from(uint16_t port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

// A full pending table makes room: the oldest entry of the address that
// holds the most slots goes, so a flood from one address never keeps out
// a peer from another.
TEST(DirectListener, AFullPendingTableClosesTheFloodersOldest) {
  Runtime rt;
  auto opt = fast_options();
  opt.handshake_timeout = 20s;
  opt.max_pending = 3;
  rt.start(opt);
  uint16_t port = rt.hosting.listener->port();
  int honest = raw_connect_from(port, "127.0.0.2");
  ASSERT_GE(honest, 0);
  int a = raw_connect(port), b = raw_connect(port);
  ASSERT_GE(b, 0);
  int c = raw_connect(port);  // table full: 127.0.0.1 holds two, its oldest goes
  EXPECT_TRUE(rt.wait_log("direct/4: too many connections waiting for a handshake; closed direct/2"));
  EXPECT_TRUE(closed_within(a, 5s));
  int d = raw_connect(port);  // and then its next oldest
  EXPECT_TRUE(rt.wait_log("direct/5: too many connections waiting for a handshake; closed direct/3"));
  EXPECT_TRUE(closed_within(b, 5s));
  EXPECT_FALSE(closed_within(honest, 200ms));
  // After both evictions the table holds honest, c and d, so c stays open.
  EXPECT_FALSE(closed_within(c, 200ms));
  for (int fd : {honest, a, b, c, d}) ::close(fd);
}

// Every connection counts against the total, admitted or not; with nobody
// pending to close, a new one is turned away.
TEST(DirectListener, TheTotalBoundsAdmittedConnectionsToo) {
  RelayDouble peer;
  Runtime rt;
  auto opt = fast_options();
  opt.handshake_timeout = 20s;
  opt.max_connections = 1;
  rt.start(opt);
  uint16_t port = rt.hosting.listener->port();
  std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(peer.cmd("{\"cmd\":\"client_connect\",\"url\":\"" + url + "\"}").get("id"));
  auto opened = rt.next();
  ASSERT_TRUE(opened && std::holds_alternative<DirectOpened>(*opened));
  // Admission moves the connection out of the pending table but keeps it in the total, which is
  // already at its cap of one.
  std::get<DirectOpened>(*opened).admit();
  int late = raw_connect(port);
  EXPECT_TRUE(rt.wait_log("direct/2: too many connections; closed"));
  EXPECT_TRUE(closed_within(late, 5s));
  ::close(late);
}

TEST(DirectListener, DualStackAndTheIpv4Fallback) {
  Runtime rt;
  rt.start(fast_options());
  ASSERT_TRUE(rt.hosting.listener->dual_stack());
  uint16_t port = rt.hosting.listener->port();
  int v6 = raw_connect(port, AF_INET6);
  ASSERT_GE(v6, 0);
  auto line = rt.wait_log("direct/1: handshake from [::1]:");
  EXPECT_TRUE(line);
  ::close(v6);

  Runtime v4;
  auto opt = fast_options();
  opt.try_ipv6 = false;
  opt.include_loopback = true;
  v4.start(opt);
  ASSERT_TRUE(v4.hosting.listener);
  EXPECT_FALSE(v4.hosting.listener->dual_stack());
  EXPECT_TRUE(v4.runtime_log[0].second.starts_with("direct listener on 0.0.0.0:"));
  for (const auto& a : v4.hosting.info->addrs) EXPECT_EQ(a.find(':'), std::string::npos) << a;
  EXPECT_NE(std::find(v4.hosting.info->addrs.begin(), v4.hosting.info->addrs.end(), "127.0.0.1"),
            v4.hosting.info->addrs.end());
}

// A second start opens a new port, runs the mapping callback again and numbers connections from
// direct/1 again.
TEST(DirectListener, ASecondStartReplacesTheFirstAndNumbersRestart) {
  Runtime rt;
  rt.start(fast_options());
  uint16_t first = rt.hosting.listener->port();
  rt.start(fast_options());
  uint16_t second = rt.hosting.listener->port();
  EXPECT_NE(first, second);
  EXPECT_EQ(rt.mappings, 2);
  // The old accept thread closes its socket once it sees its stop flag.
  bool closed = false;
  // Polls for up to 30 s until a connect to the old port is refused.
  for (auto until = std::chrono::steady_clock::now() + 30s; !closed && std::chrono::steady_clock::now() < until;) {
    int fd = raw_connect(first);
    closed = fd < 0;
    if (!closed) {
      ::close(fd);
      std::this_thread::sleep_for(20ms);
    }
  }
  EXPECT_TRUE(closed);
  int fd = raw_connect(second);
  EXPECT_TRUE(rt.wait_log("direct/1: handshake from"));
  ::close(fd);
}

// A failed bind logs a level-0 line and leaves the running listener and its port in the hosting
// record.
TEST(DirectListener, AFailedBindKeepsTheRunningListener) {
  Runtime rt;
  auto opt = fast_options();
  opt.try_ipv6 = false;
  rt.start(opt);
  uint16_t port = rt.hosting.listener->port();
  opt.port = port;
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)blocker;
  rt.start(opt);  // the port is taken by the running listener itself
  EXPECT_EQ(rt.hosting.listener->port(), port);
  EXPECT_EQ(rt.runtime_log.back().first, 0);
  EXPECT_TRUE(rt.runtime_log.back().second.starts_with("direct listener failed: bind 0.0.0.0:"))
      << rt.runtime_log.back().second;
  ::close(blocker);
}

// Runs with default options in real time: the silent peer must go between 9.5 s and 12 s after
// connecting.
TEST(DirectListenerRealTime, DropsASilentPeerAfterTenSeconds) {
  Runtime rt;
  rt.start(DirectListenerOptions{});
  auto start = std::chrono::steady_clock::now();
  int fd = raw_connect(rt.hosting.listener->port());
  auto line = rt.wait_log("handshake interrupted", 15s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(line);
  EXPECT_GE(took, 9500ms);
  EXPECT_LE(took, 12s);
  ::close(fd);
}

}  // namespace
}  // namespace vorn::yonder_transport
