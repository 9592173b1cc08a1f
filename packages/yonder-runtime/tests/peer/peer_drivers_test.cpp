// The driver table on one thread: threads it would start are captured by
// name, legs are queues whose far end is a host-role engine, the pair row
// lives in a real state file.
#include "vorn/yonder_runtime/peer/peer_drivers.hpp"

#include <gtest/gtest.h>

#include "../state/state_fixture.hpp"
#include "vorn/base/base64.hpp"
#include "peer_fixture.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {
namespace {

using namespace testing;
namespace yt = yonder_transport;

struct TableFixture : StoreFixture {
  Keys keys;
  PeerDriverTable table;
  // Names passed to start_thread are recorded and the thread body is dropped, so no driver thread
  // ever runs in these tests.
  std::vector<std::string> started;  // thread names
  std::vector<RelayMessage> leg_reports;
  std::vector<DirectAttemptResult> probe_reports;
  // Copied into every runtime that rt() builds; the refusal test sets it per case before
  // connecting.
  bool managed = false;
  // The sender goes into each PeerConnect as the requester's channel, and received() drains the
  // receiver.
  std::pair<Sender<PeerEvent>, Receiver<PeerEvent>> events = make_channel<PeerEvent>();

  // Each call builds a fresh PeerRuntime over the same table, store and recording vectors, so
  // driver state carries across calls within one test.
  PeerRuntime rt() {
    PeerRuntime r{table, *store, keys.device};
    r.managed = managed;
    // Fixed so the pair row's last_seen_at can be checked for exactly 1'700'000'123 after a direct
    // join.
    r.now_unix = 1'700'000'123;
    r.start_thread = [this](std::string name, std::function<void()>) -> Status {
      started.push_back(std::move(name));
      return {};
    };
    // Leg and probe messages are recorded and reported as delivered by returning true.
    r.legs = [this](RelayMessage m) {
      leg_reports.push_back(std::move(m));
      return true;
    };
    r.probes = [this](DirectAttemptResult m) {
      probe_reports.push_back(std::move(m));
      return true;
    };
    return r;
  }

  // An account pair row for the host, with its secret.
  void seed_pair(std::vector<std::string> direct_addrs = {}) {
    PairView v;
    v.pair_id = "p1";
    v.peer_device_id = "host-device";
    v.peer_name = "box";
    v.peer_platform = "linux";
    v.peer_sign_pk = base64url_encode(std::string(keys.host.sign_pk.begin(), keys.host.sign_pk.end()));
    v.peer_kx_pk = base64url_encode(std::string(keys.host.kx_pk.begin(), keys.host.kx_pk.end()));
    v.kind = PairKind::Account;
    v.direct_addrs = std::move(direct_addrs);
    ASSERT_TRUE(state_write_pair_with_secret(*store, v, keys.pair));
  }

  void connect(bool prefer_direct) {
    auto r = rt();
    // Request id 7 is the key driver() later looks up in the table.
    peer_connect(r, PeerConnect{7, {"p1", std::nullopt, prefer_direct}, events.first});
    settle();
  }
  void settle() {
    auto r = rt();
    // peer_settle_drivers returns true while it still did work, so this runs it until a pass
    // changes nothing.
    while (peer_settle_drivers(r)) {
    }
  }
  std::vector<PeerEvent> received() {
    std::vector<PeerEvent> out;
    // Stops at the first failed try_recv, so events sent after this call are left for the next
    // one.
    for (auto got = events.second.try_recv(); got.ok(); got = events.second.try_recv())
      out.push_back(std::move(*got.value));
    return out;
  }
  template <class T>
  std::vector<T> received_of() {
    std::vector<T> out;
    for (auto& e : received())
      if (auto* v = std::get_if<T>(&e)) out.push_back(std::move(*v));
    return out;
  }
  // at() throws when no driver was created for request 7.
  PeerDriver& driver() { return table.drivers.at(7).driver; }
};

TEST_F(TableFixture, RefusesWithACodeAndCreatesNothing) {
  struct Case {
    bool managed;
    bool seed;
    std::string code;
  };
  // Unmanaged with no pair row gives not_paired, and managed with a seeded row gives managed_host.
  // The fixture is shared, so the second case starts where the first left off, with the first
  // case's events already drained.
  for (const Case& c : std::vector<Case>{{false, false, "not_paired"}, {true, true, "managed_host"}}) {
    managed = c.managed;
    if (c.seed) seed_pair();
    connect(false);
    auto failed = received_of<peer_ev::Failed>();
    ASSERT_EQ(failed.size(), 1u) << c.code;
    EXPECT_EQ(failed[0].reason, c.code);
    EXPECT_TRUE(table.drivers.empty());
    EXPECT_TRUE(started.empty());
  }
}

TEST_F(TableFixture, JoinsOverARelayLegThreadAndAcksOnTheTick) {
  seed_pair();
  connect(false);
  // Connecting without prefer_direct starts a single client thread, named after request id 7.
  ASSERT_EQ(started, std::vector<std::string>{"yonder-client-7"});

  FakeHost host = FakeHost::make(keys, {7, 1, 0});
  auto r = rt();
  // Hands the driver the host's socket, as the client leg thread would once it had connected.
  peer_leg_opened(r, PeerLegOpened{host.socket, {7, 1, 0}});
  // Alternates host reads of driver frames with host frames fed back as leg events, until one pass
  // moves nothing and the handshake has finished.
  for (;;) {
    bool moved = host.receive();
    for (const auto& f : host.session.take_outbound()) {
      moved = true;
      peer_leg_event(r, PeerLegEvent{RelayEvent{RelayEvent::Frame{0, text_of(f)}}, {7, 1, 0}});
    }
    if (!moved) break;
  }
  settle();
  auto joined = received_of<peer_ev::Joined>();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].transport, "relay");

  peer_command(r, PeerCommandMessage{7, peer_cmd::Attach{"s1"}}, 1000);
  host.receive();
  ASSERT_TRUE(yonder::e2e_send_attach_ok(host.session, "s1", 80, 24, "", std::nullopt).ok());
  for (const auto& f : host.session.take_outbound())
    peer_leg_event(r, PeerLegEvent{RelayEvent{RelayEvent::Frame{0, text_of(f)}}, {7, 1, 0}});
  peer_command(r, PeerCommandMessage{7, peer_cmd::OutputConsumed{"s1", 100}}, 1000);
  // Cleared so the Ack checks below count only what the ticks send.
  host.events.clear();
  // The bytes were consumed at 1000 ms. A tick at 1499 sends no ACK and a tick at 1500 sends one
  // for 100 bytes, so the ACK waits 500 ms.
  peer_tick(r, 1499);
  host.receive();
  EXPECT_TRUE(host.seen<session_proto::Ack>().empty());
  peer_tick(r, 1500);
  host.receive();
  ASSERT_EQ(host.seen<session_proto::Ack>().size(), 1u);
  EXPECT_EQ(host.seen<session_proto::Ack>()[0].received, 100u);

  // Stopping: BYE "leave", Ended "left", and the driver is gone.
  peer_leave_all(r, 2000);
  settle();
  host.receive();
  EXPECT_EQ(host.byes(), std::vector<std::string>{"leave"});
  auto ended = received_of<peer_ev::Ended>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "left");
  EXPECT_TRUE(table.drivers.empty());
}

TEST_F(TableFixture, ACachedAddressThatAnswersIsRememberedAlone) {
  seed_pair({"192.0.2.1:7000", "127.0.0.1:7000"});
  connect(true);
  // With two cached addresses, two probe threads start, and both carry the same name.
  EXPECT_EQ(started, (std::vector<std::string>{"yonder-probe-7-1", "yonder-probe-7-1"}));

  auto r = rt();
  peer_direct_attempt(r, DirectAttemptResult{{std::string("timed out")}, {7, 1, 1}});
  JoinedProbe probe = joined_probe(keys, driver(), {7, 1, 2}, "127.0.0.1:7000");
  peer_direct_attempt(r, DirectAttemptResult{{std::move(probe.connected)}, {7, 1, 2}});
  settle();
  auto joined = received_of<peer_ev::Joined>();
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].transport, "direct");
  auto row = state_get_pair(*store, "p1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->direct_addrs, std::vector<std::string>{"127.0.0.1:7000"});
  EXPECT_EQ(row->last_seen_at, 1'700'000'123);
  // The file holds it too.
  EXPECT_NE(read_file(state_path).find("127.0.0.1:7000"), std::string::npos);

  // A late probe of a driver that is gone is closed.
  table.drivers.clear();
  auto [socket, outbox] = yt::relay_outbox_new();
  // A session from a fresh driver, built only so the result carries a session to discard.
  auto late = peer_session_new(peer_driver_new(keys.device, keys.pair_keys(), {}), false);
  peer_direct_attempt(r, DirectAttemptResult{{DirectProbeConnected{std::move(late).value(), socket, "x"}}, {7, 1, 3}});
  // The orphaned probe is answered by a Close on its own socket.
  auto item = outbox.rx.try_recv();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item.value->kind, yt::RelayOutgoing::Kind::Close);
}

TEST_F(TableFixture, AThreadThatCannotStartEndsTheDriver) {
  seed_pair();
  auto r = rt();
  // A failing start_thread turns the connect into Failed "internal" and leaves no driver behind.
  r.start_thread = [](std::string, std::function<void()>) -> Status { return make_error("no threads"); };
  peer_connect(r, PeerConnect{7, {"p1", std::nullopt, false}, events.first});
  while (peer_settle_drivers(r)) {
  }
  auto failed = received_of<peer_ev::Failed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "internal");
  EXPECT_TRUE(table.drivers.empty());
}

TEST_F(TableFixture, ALegForAnUnknownDriverIsClosed) {
  auto r = rt();
  auto [socket, outbox] = yt::relay_outbox_new();
  // Request 99 was never connected, so the leg's socket gets a Close.
  peer_leg_opened(r, PeerLegOpened{socket, {99, 1, 0}});
  auto item = outbox.rx.try_recv();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item.value->kind, yt::RelayOutgoing::Kind::Close);
}

}  // namespace
}  // namespace vorn::yonder_runtime
