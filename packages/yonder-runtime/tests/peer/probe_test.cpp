// Direct probes against a host-role engine behind the real direct listener
// on 127.0.0.1, and against a socket that accepts but never answers.
#include "vorn/yonder_runtime/peer/probe.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <thread>

#include "vorn/base/channel.hpp"
#include "vorn/base/unique_fd.hpp"
#include "vorn/yonder/session/outbound.hpp"
#include "vorn/yonder_transport/direct/listener.hpp"

namespace vorn::yonder_runtime {
namespace {

namespace yt = yonder_transport;
using namespace std::chrono_literals;

// Builds a key whose bytes count upward from `start`, wrapping through the uint8_t cast. For
// example, fill(0x81) begins 0x81, 0x82, 0x83. Each caller passes a different start, so the device
// keys, host keys and pair secret all differ.
Key32 fill(std::uint8_t start) {
  Key32 k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

// Holds the two fixed identities of one pairing. The driver built here names the host's public
// keys and the pair secret. LoopbackHost builds the mirror image: the host identity, the device's
// public keys and the same secret. That is why the two sessions can complete a join with each
// other.
struct Ends {
  yonder::DeviceIdentity device = *yonder::DeviceIdentity::from_keys(fill(0x01), fill(0x21));
  yonder::DeviceIdentity host = *yonder::DeviceIdentity::from_keys(fill(0x41), fill(0x61));
  Key32 pair = fill(0x81);

  PeerDriver driver(std::optional<std::string> pin = std::nullopt) {
    PairKeys k;
    k.peer_sign_pk = host.sign_pk;
    k.peer_kx_pk = host.kx_pk;
    k.pair_secret = pair;
    return peer_driver_new(device, k, {"p1", std::move(pin), true});
  }
};

// A host engine served from the direct listener's reports on the test thread.
struct LoopbackHost {
  // Carries the listener's reports from its callback to the test thread, so serve() handles every
  // socket and frame on a single thread.
  std::pair<Sender<yt::DirectMessage>, Receiver<yt::DirectMessage>> ch = make_channel<yt::DirectMessage>();
  yt::DirectHosting hosting;
  std::optional<yonder::E2eSession> session;
  std::optional<RelaySocket> writer;
  yonder::E2eOptions options;

  // Starts the listener with its report callback forwarding into the channel and its other two
  // callbacks doing nothing. It then builds the host-side session. EXPECT is used rather than
  // ASSERT because a constructor cannot return early.
  LoopbackHost(const Ends& e, yonder::E2eOptions o) : options(std::move(o)) {
    auto tx = ch.first;
    yt::DirectListenerOptions opt;
    opt.include_loopback = true;
    opt.try_ipv6 = false;
    yt::start_direct_listener(
        hosting, opt, [tx](yt::DirectMessage m) mutable { return tx.send(std::move(m)); }, [](uint8_t, std::string) {},
        [] {});
    auto s = yonder::e2e_session_new(options, e.host, e.device.sign_pk, e.device.kx_pk, e.pair);
    EXPECT_TRUE(s.ok());
    session = std::move(s).value();
  }
  // Returns 0 when the listener did not come up; the first test asserts against this.
  uint16_t port() const { return hosting.listener ? hosting.listener->port() : 0; }

  // Serves frames until `done` says stop or 10 s pass.
  void serve(const std::function<bool()>& done) {
    // The deadline stops a probe that never reports from hanging the test. `done` is checked
    // before each round.
    auto until = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < until) {
      // The 20 ms poll lets `done` be rechecked often even when no frames arrive.
      auto got = ch.second.recv_timeout(20ms);
      if (!got.ok()) continue;
      // Replies go to the most recently opened socket.
      if (auto* o = std::get_if<yt::DirectOpened>(&*got.value)) writer = o->socket;
      if (auto* ev = std::get_if<yt::DirectEvent>(&*got.value)) {
        if (auto* f = std::get_if<RelayEvent::Frame>(&ev->event.v))
          (void)yonder::e2e_receive_frame(*session, yonder::bytes_of(f->frame));
      }
      // Runs after every round, including empty ones. take_outbound removes the frames, so any
      // produced while no socket is open are not sent.
      for (const auto& frame : session->take_outbound())
        if (writer) writer->push(yt::RelayOutgoing::binary(std::string(frame.begin(), frame.end())));
    }
  }
};

// The host name "box" is what the first test later expects to find in the join result.
yonder::E2eOptions host_options() {
  yonder::E2eOptions o;
  o.role = yonder::E2eRole::Host;
  o.host_name = "box";
  return o;
}

// Runs direct_probe_thread on its own thread. The final attempt result comes back on `results`,
// and traffic on the connected leg comes back on `legs`.
struct Probe {
  std::pair<Sender<DirectAttemptResult>, Receiver<DirectAttemptResult>> results = make_channel<DirectAttemptResult>();
  std::pair<Sender<RelayMessage>, Receiver<RelayMessage>> legs = make_channel<RelayMessage>();
  std::thread thread;

  // The session moves into the inputs, and the inputs move into the thread, so the test no longer
  // holds that session.
  void start(yonder::E2eSession session, std::string addr, std::chrono::nanoseconds limit, LegKey key) {
    ProbeInputs in{std::move(session),
                   [tx = results.first](DirectAttemptResult r) mutable { return tx.send(std::move(r)); },
                   [tx = legs.first](RelayMessage m) mutable { return tx.send(std::move(m)); },
                   std::move(addr),
                   limit,
                   key};
    thread = std::thread([in = std::move(in)]() mutable { direct_probe_thread(std::move(in)); });
  }
  // Joining here means each test waits until the probe thread ends, whether by timeout, by failure
  // or by the connection closing.
  ~Probe() {
    if (thread.joinable()) thread.join();
  }
};

TEST(DirectProbe, JoinsAndThenCarriesTheLegUnderItsOwnKey) {
  Ends e;
  auto o = host_options();
  LoopbackHost host(e, o);
  ASSERT_NE(host.port(), 0);
  PeerDriver d = e.driver();
  Probe probe;
  // The 3 s limit bounds the attempt. The key {9, 4, 2} is checked on the result and on every leg
  // event that follows.
  probe.start(*peer_session_new(d, false), "127.0.0.1:" + std::to_string(host.port()), 3s, {9, 4, 2});
  std::optional<DirectAttemptResult> result;
  // Keeps answering the host's side of the handshake while polling for the probe's result, and
  // stops as soon as one arrives.
  host.serve([&] {
    if (auto r = probe.results.second.try_recv(); r.ok()) result = std::move(*r.value);
    return result.has_value();
  });
  ASSERT_TRUE(result);
  EXPECT_EQ(result->key, (LegKey{9, 4, 2}));
  auto* connected = std::get_if<DirectProbeConnected>(&result->result.outcome);
  // On failure the outcome holds the error text, and it is streamed into the assertion message.
  ASSERT_TRUE(connected) << std::get<std::string>(result->result.outcome);
  EXPECT_TRUE(connected->session.joined());
  EXPECT_TRUE(connected->session.peer_authenticated);
  EXPECT_EQ(connected->session.join_ok->host_name, "box");

  // Frames after the join arrive as leg events with the probe's key; closing
  // the socket ends the connection with a last Closed.
  ASSERT_TRUE(yonder::e2e_send_message(*host.session, session_proto::PaneList{}).ok());
  host.serve([] { return true; });
  // Pushes the PaneList frames straight onto the socket the host last saw opened.
  for (const auto& f : host.session->take_outbound())
    host.writer->push(yt::RelayOutgoing::binary(std::string(f.begin(), f.end())));
  // After the first frame arrives, the test closes its end of the probe's socket. It then waits
  // for an event that reports the leg closed, and each event must carry the probe's key.
  bool frame = false, closed = false;
  auto until = std::chrono::steady_clock::now() + 5s;
  while (!closed && std::chrono::steady_clock::now() < until) {
    auto m = probe.legs.second.recv_timeout(50ms);
    if (!m.ok()) continue;
    auto* ev = std::get_if<PeerLegEvent>(&*m.value);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->key, (LegKey{9, 4, 2}));
    if (std::holds_alternative<RelayEvent::Frame>(ev->event.v) && !frame) {
      frame = true;
      connected->socket.push(yt::RelayOutgoing::close());
    }
    closed = ev->event.is_closed();
  }
  EXPECT_TRUE(frame);
  EXPECT_TRUE(closed);
}

// The host requires "1234" while the driver offers "9999". The failure comes back as the join-fail
// text, including the tries left.
TEST(DirectProbe, AWrongPinFailsWithTheJoinFailText) {
  Ends e;
  auto o = host_options();
  o.pin_required = true;
  o.pin = "1234";
  LoopbackHost host(e, o);
  PeerDriver d = e.driver("9999");
  Probe probe;
  probe.start(*peer_session_new(d, false), "127.0.0.1:" + std::to_string(host.port()), 3s, {1, 1, 1});
  std::optional<DirectAttemptResult> result;
  host.serve([&] {
    if (auto r = probe.results.second.try_recv(); r.ok()) result = std::move(*r.value);
    return result.has_value();
  });
  ASSERT_TRUE(result);
  auto* failed = std::get_if<std::string>(&result->result.outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "JOIN_FAIL pin (tries_left Some(2))");
}

// The socket listens but is never accepted or read, so the TCP connect completes through the
// backlog while no handshake reply ever comes. The probe must give up on its own 1 s limit.
TEST(DirectProbe, ASilentPeerTimesOutWithinTheLimit) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // sin_port stays 0 from the zeroing, so bind picks a free port, and getsockname reads it back.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd.get(), 4), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  Ends e;
  PeerDriver d = e.driver();
  Probe probe;
  auto started = std::chrono::steady_clock::now();
  probe.start(*peer_session_new(d, false), "127.0.0.1:" + std::to_string(ntohs(a.sin_port)), 1s, {1, 1, 1});
  // Waits well past the 1 s limit, so a slow probe shows up in the elapsed-time check instead of
  // as a missing result.
  auto r = probe.results.second.recv_timeout(10s);
  ASSERT_TRUE(r.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  auto* failed = std::get_if<std::string>(&r.value->result.outcome);
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, "timed out");
}

TEST(DirectProbe, OnlyAddressesWithAPortAreProbed) {
  struct Case {
    std::string addr;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"127.0.0.1:7000", true},
                                         {"[::1]:7000", true},
                                         {"[fe80::2]:7000", true},
                                         {"localhost:7000", false},
                                         {"relay.example:7000", false},
                                         {"127.0.0.1", false},
                                         {"127.0.0.1:7000/x", false},
                                         {"u@127.0.0.1:7000", false}}) {
    auto url = probe_url(c.addr);
    EXPECT_EQ(url.ok(), c.ok) << c.addr;
    if (c.ok) {
      EXPECT_EQ(*url, "ws://" + c.addr + "/");
    }
  }
  Ends e;
  PeerDriver d = e.driver();
  Probe probe;
  // A refused address comes back as the probe's failure text, which names the address.
  probe.start(*peer_session_new(d, false), "localhost:7000", 1s, {1, 1, 1});
  auto r = probe.results.second.recv_timeout(5s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<std::string>(r.value->result.outcome), "not an address with a port: localhost:7000");
}

}  // namespace
}  // namespace vorn::yonder_runtime
