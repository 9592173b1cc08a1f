// This device joins a host on loopback with real threads and sockets: the
// relay leg through the relay double, the host's JOIN_OK offering its direct
// listener on 127.0.0.1, the probe's switch, then a pane over the direct leg.
// The host is a host-role engine served from the test thread.
#include <gtest/gtest.h>

#include <thread>

#include "../relay/fixture.hpp"
#include "../state/state_fixture.hpp"
#include "peer_fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/base/overload.hpp"
#include "vorn/base/thread.hpp"
#include "vorn/yonder_runtime/peer/peer_drivers.hpp"
#include "vorn/yonder_transport/direct/listener.hpp"

namespace vorn::yonder_runtime {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace yt = yonder_transport;

// Base64url of a key's raw bytes, matching how the pair row stores public keys.
std::string b64(const Key32& k) { return base64url_encode(std::string(k.begin(), k.end())); }

// A relay client for the relay double, identified by the given device identity and using the test
// agent options.
std::shared_ptr<HttpsRelayClient> relay_client(const std::string& base, const yonder::DeviceIdentity& id) {
  RelayClientEnv env;
  env.agent = test_agent_options();
  return relay_client_new(base, id, "dev", "linux", "0.6.0", env);
}

// The host: its inbox, its direct listener and one engine per connection.
struct LoopbackHost {
  Keys& keys;
  std::pair<Sender<RelayMessage>, Receiver<RelayMessage>> inbox_ch = make_channel<RelayMessage>();
  std::pair<Sender<yt::DirectMessage>, Receiver<yt::DirectMessage>> direct_ch = make_channel<yt::DirectMessage>();
  // Shared with the inbox thread, and set by the destructor to stop it.
  RelayStopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::thread inbox_thread;
  yt::DirectHosting direct;
  // Set from RelayConnected, and used as the writer for each relay stream that attaches.
  std::optional<RelaySocket> inbox;
  struct Conn {
    std::optional<yonder::E2eSession> session;
    std::optional<RelaySocket> writer;
    std::vector<yonder::E2eEvent> events;
  };
  Conn relay_conn, direct_conn;

  LoopbackHost(Keys& k, const std::string& base) : keys(k) {
    RelayConnectEnv env;
    // A no-op sleep, so the inbox thread's connect waits take no time.
    env.sleep = [](std::chrono::nanoseconds) {};
    inbox_thread = std::thread(
        [tx = inbox_ch.first, client = relay_client(base, keys.host), stop = stop, env]() mutable {
          // Forwards every relay message to inbox_ch for serve_once to read on the test thread.
          relay_inbox_thread([tx](RelayMessage m) mutable { return tx.send(std::move(m)); }, client, stop, 1, env);
        });
    yt::DirectListenerOptions opt;
    opt.include_loopback = true;
    opt.try_ipv6 = false;
    yt::start_direct_listener(
        direct, opt, [tx = direct_ch.first](yt::DirectMessage m) mutable { return tx.send(std::move(m)); },
        [](uint8_t, std::string) {}, [] {});
  }
  // Order matters here. The stop flag is set first and the sockets released, then pending inbox
  // messages are dropped before the join.
  ~LoopbackHost() {
    stop->store(true);
    inbox.reset();
    relay_conn.writer.reset();
    while (inbox_thread.joinable()) {
      while (inbox_ch.second.try_recv().ok()) {
      }
      inbox_thread.join();
    }
  }

  yonder::E2eSession new_session(std::uint32_t frame_id) {
    auto o = host_options();
    o.frame_id = frame_id;
    o.direct = session_proto::DirectInfo{direct.listener->port(), {"127.0.0.1"}, {}};
    return *yonder::e2e_session_new(o, keys.host, keys.device.sign_pk, keys.device.kx_pk, keys.pair);
  }

  static void feed(Conn& c, const std::string& frame) {
    (void)yonder::e2e_receive_frame(*c.session, yonder::bytes_of(frame));
    for (auto& e : c.session->take_events()) c.events.push_back(std::move(e));
  }
  static void flush(Conn& c) {
    if (!c.session || !c.writer) return;
    for (const auto& f : c.session->take_outbound()) c.writer->push(yt::RelayOutgoing::binary(text_of(f)));
  }

  // One round of the host's work; false when nothing came.
  bool serve_once() {
    bool any = false;
    for (auto m = inbox_ch.second.try_recv(); m.ok(); m = inbox_ch.second.try_recv()) {
      any = true;
      // The inbox socket is the one relay frames are written back through.
      if (auto* c = std::get_if<RelayConnected>(&*m.value)) inbox = c->socket;
      auto* in = std::get_if<RelayInbox>(&*m.value);
      if (!in) continue;
      if (auto* ctl = std::get_if<RelayEvent::Control>(&in->event.v)) {
        const JsonValue* t = ctl->value.get("t");
        // A client.attached control starts a new engine for that stream, with the stream id as its
        // frame id. Frames that came before it are not fed.
        if (t && *t->as_string() == "client.attached") {
          auto sid = static_cast<std::uint32_t>(*ctl->value.get("stream_id")->as_u64());
          relay_conn.session = new_session(sid);
          relay_conn.writer = inbox;
        }
      }
      if (auto* f = std::get_if<RelayEvent::Frame>(&in->event.v); f && relay_conn.session) feed(relay_conn, f->frame);
    }
    for (auto m = direct_ch.second.try_recv(); m.ok(); m = direct_ch.second.try_recv()) {
      any = true;
      // Each direct connection replaces the direct engine with a fresh one that uses frame id 0.
      if (auto* o = std::get_if<yt::DirectOpened>(&*m.value)) {
        direct_conn.writer = o->socket;
        direct_conn.session = new_session(0);
      }
      if (auto* ev = std::get_if<yt::DirectEvent>(&*m.value))
        if (auto* f = std::get_if<RelayEvent::Frame>(&ev->event.v)) feed(direct_conn, f->frame);
    }
    // Whatever the engines queued this round is written to their sockets; a conn with no session
    // or no writer is skipped.
    flush(relay_conn);
    flush(direct_conn);
    return any;
  }
};

// This device's yonder-core: the driver table fed from its channels.
struct PeerLoopback : StoreFixture {
  Keys keys;
  PeerDriverTable table;
  // The runtime's legs and probes callbacks send into these channels, and step() drains them on
  // the test thread.
  std::pair<Sender<RelayMessage>, Receiver<RelayMessage>> legs = make_channel<RelayMessage>();
  std::pair<Sender<DirectAttemptResult>, Receiver<DirectAttemptResult>> probes = make_channel<DirectAttemptResult>();
  std::pair<Sender<PeerEvent>, Receiver<PeerEvent>> events = make_channel<PeerEvent>();
  std::vector<PeerEvent> seen;
  std::shared_ptr<RelayClient> relay;

  PeerRuntime rt() {
    PeerRuntime r{table, *store, keys.device};
    r.managed = false;
    r.now_unix = 1'700'000'000;
    r.relay = relay;
    // Runs each body on a real named thread and detaches it; a spawn failure is returned as the
    // error.
    r.start_thread = [](std::string name, std::function<void()> body) -> Status {
      auto t = spawn_named_thread(std::move(name), std::move(body));
      if (!t.ok()) return std::move(t).error();
      t->detach();
      return {};
    };
    r.legs = [tx = legs.first](RelayMessage m) mutable { return tx.send(std::move(m)); };
    r.probes = [tx = probes.first](DirectAttemptResult m) mutable { return tx.send(std::move(m)); };
    return r;
  }

  // One round of the device. Leg messages are dispatched by kind and probe results are applied,
  // then drivers are settled. The requester's events are moved into seen, and now_ms is not used.
  bool step(std::uint64_t now_ms) {
    auto r = rt();
    bool any = false;
    for (auto m = legs.second.try_recv(); m.ok(); m = legs.second.try_recv()) {
      any = true;
      std::visit(Overload{
                     [&](PeerLegOpened& o) { peer_leg_opened(r, std::move(o)); },
                     [&](PeerLegFailed& f) { peer_leg_failed(r, f); },
                     [&](PeerLegEvent& e) { peer_leg_event(r, std::move(e)); },
                     [&](auto&) {},
                 },
                 *m.value);
    }
    for (auto m = probes.second.try_recv(); m.ok(); m = probes.second.try_recv()) {
      any = true;
      peer_direct_attempt(r, std::move(*m.value));
    }
    while (peer_settle_drivers(r)) any = true;
    for (auto e = events.second.try_recv(); e.ok(); e = events.second.try_recv()) seen.push_back(std::move(*e.value));
    (void)now_ms;
    return any;
  }
  template <class T>
  std::vector<T> seen_of() const {
    std::vector<T> out;
    for (const auto& e : seen)
      if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
    return out;
  }
};

TEST_F(PeerLoopback, JoinsThroughTheRelayAndSwitchesToTheLoopbackListener) {
  vorn::testing::RelayDouble double_;
  LoopbackHost host(keys, double_.base_url());
  relay = relay_client(double_.base_url(), keys.device);
  ASSERT_TRUE(host.direct.listener);
  // The host's inbox must be up before a peer leg can reach it.
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!host.inbox && std::chrono::steady_clock::now() < until) {
    host.serve_once();
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(host.inbox);

  PairView v;
  v.pair_id = "p1";
  // The row names the host by the base64url of its signing key.
  v.peer_device_id = b64(keys.host.sign_pk);
  v.peer_name = "box";
  v.peer_platform = "linux";
  v.peer_sign_pk = b64(keys.host.sign_pk);
  v.peer_kx_pk = b64(keys.host.kx_pk);
  v.kind = PairKind::Account;
  ASSERT_TRUE(state_write_pair_with_secret(*store, v, keys.pair));

  auto r = rt();
  // Request 3 prefers direct, but the row has no cached address, so any direct leg must come from
  // what the host offers.
  peer_connect(r, PeerConnect{3, {"p1", std::nullopt, true}, events.first});
  const std::string want_addr = "127.0.0.1:" + std::to_string(host.direct.listener->port());
  // Alternates host and device rounds until done() holds or 15 s pass, sleeping 2 ms only when
  // neither side moved, and returns done() at the end.
  auto run_until = [&](const std::function<bool()>& done) {
    auto limit = std::chrono::steady_clock::now() + 15s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      bool a = host.serve_once();
      bool b = step(0);
      if (!a && !b) std::this_thread::sleep_for(2ms);
    }
    return done();
  };
  // Stops on Failed as well, so a failed connect ends the wait at once rather than running to the
  // time limit.
  ASSERT_TRUE(run_until([&] { return !seen_of<peer_ev::Joined>().empty() || !seen_of<peer_ev::Failed>().empty(); }));
  auto joined = seen_of<peer_ev::Joined>();
  ASSERT_EQ(joined.size(), 1u);
  // The switch to the direct leg finished before Joined was reported.
  EXPECT_EQ(joined[0].transport, "direct");
  EXPECT_EQ(joined[0].host_name, "box");

  // Exactly one BYE "switched" reached the host on the relay stream, and the
  // address is the pair row's only cached one.
  ASSERT_TRUE(run_until([&] {
    for (const auto& e : host.relay_conn.events)
      if (std::holds_alternative<yonder::ev::Bye>(e)) return true;
    return false;
  }));
  std::vector<std::string> byes;
  for (const auto& e : host.relay_conn.events)
    if (auto* b = std::get_if<yonder::ev::Bye>(&e)) byes.push_back(b->reason);
  EXPECT_EQ(byes, std::vector<std::string>{"switched"});
  // The listener address is now the row's only cached address.
  EXPECT_EQ(state_get_pair(*store, "p1")->direct_addrs, std::vector<std::string>{want_addr});

  // A pane over the direct leg, and the ACK that paces it.
  auto rt2 = rt();
  // The attach goes over the direct leg, so the host sees it on direct_conn.
  peer_command(rt2, PeerCommandMessage{3, peer_cmd::Attach{"s1"}}, 0);
  ASSERT_TRUE(run_until([&] {
    for (const auto& e : host.direct_conn.events)
      if (std::holds_alternative<yonder::ev::Attach>(e)) return true;
    return false;
  }));
  ASSERT_TRUE(yonder::e2e_send_attach_ok(*host.direct_conn.session, "s1", 80, 24, "", std::nullopt).ok());
  // 70000 bytes of output, which the host counts as unacked until an ACK arrives.
  ASSERT_TRUE(yonder::e2e_send_output(*host.direct_conn.session, "s1", std::string(70000, 'o')).ok());
  ASSERT_TRUE(run_until([&] { return !seen_of<peer_ev::Output>().empty(); }));
  EXPECT_EQ(seen_of<peer_ev::Output>()[0].bytes.size(), 70000u);
  // Consuming all 70000 bytes at 10 ms leads to an ACK, which the host receives on its direct
  // conn.
  peer_command(rt2, PeerCommandMessage{3, peer_cmd::OutputConsumed{"s1", 70000}}, 10);
  ASSERT_TRUE(run_until([&] {
    for (const auto& e : host.direct_conn.events)
      if (auto* a = std::get_if<session_proto::Ack>(&e)) return a->received == 70000;
    return false;
  }));
  EXPECT_EQ(host.direct_conn.session->unacked_bytes("s1"), 0u);

  // Leaving at 20 ms; a single step settles the drivers and collects the Ended event.
  peer_leave_all(rt2, 20);
  step(0);
  EXPECT_TRUE(table.drivers.empty());
  auto ended = seen_of<peer_ev::Ended>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "left");
}

}  // namespace
}  // namespace vorn::yonder_runtime
