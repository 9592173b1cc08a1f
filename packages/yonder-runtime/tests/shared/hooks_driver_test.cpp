// The driver table inside the runtime: PeerConnect and commands through
// handle_message, leg reports as runtime messages, the tick's ACKs and the
// stop step, on a RuntimeState built in place with captured threads.
#include <gtest/gtest.h>

#include <map>

#include "../state/state_fixture.hpp"
#include "../peer/peer_fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/relay/offline.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {
namespace {

using namespace std::chrono_literals;
namespace yt = yonder_transport;
using testing::FakeHost;
using testing::Keys;

// Base64url text of all 32 key bytes, the form the pair row below stores for the host's id and
// public keys.
std::string b64(const Key32& k) { return base64url_encode(std::string(k.begin(), k.end())); }

// Builds a RuntimeState from a real store in a temporary directory, driven by a manual clock, with
// threads captured by name instead of run, so every step happens only when a test calls it.
struct DriverHarness : ::testing::Test {
  testing::TestDir dir;
  ManualClock clock;
  Keys keys;
  std::shared_ptr<FileSecretStore> secrets = std::make_shared<FileSecretStore>(dir / "yonder-secrets.json");
  std::unique_ptr<RuntimeState> state;
  // Thread bodies keyed by thread name; a test checks, for example, that connection 5 started
  // exactly one named yonder-client-5.
  std::multimap<std::string, std::function<void()>> threads;  // captured, not run
  // The sender goes into each PeerConnect; received drains the receiver.
  std::pair<Sender<PeerEvent>, Receiver<PeerEvent>> events = make_channel<PeerEvent>();
  // Starts with the receiver of a throwaway channel and is replaced in SetUp by the one paired
  // with state->sender.
  Receiver<RuntimeMessage> inbox{make_channel<RuntimeMessage>().second};

  void SetUp() override {
    clock.set_wall_unix_secs(1'700'000'000);
    auto store = state_open(dir / "yonder-state.json", StateFormat::Json, secrets, clock);
    ASSERT_TRUE(store.ok());
    state = std::make_unique<RuntimeState>(std::move(*store));
    auto [tx, rx] = make_channel<RuntimeMessage>();
    state->sender = tx;
    inbox = std::move(rx);
    state->identity = keys.device;
    state->deps.clock = &clock;
    // A default-constructed std::thread is not joinable, so no real thread exists for the runtime
    // to wait on.
    state->deps.start_thread = [this](std::string name, std::function<void()> body) -> Result<std::thread> {
      threads.emplace(std::move(name), std::move(body));
      return std::thread();
    };
    state->relay = std::make_shared<OfflineRelayClient>("https://one.example");
    state->account = std::make_shared<SharedAccount>();
    state->sink = [](RuntimeEvent) {};
    state->options.managed = false;
    state->now_mono = clock.monotonic();

    // Pair p1 for the host keys, stored with keys.pair as its secret; every PeerConnect below
    // names p1.
    PairView v;
    v.pair_id = "p1";
    v.peer_device_id = b64(keys.host.sign_pk);
    v.peer_name = "box";
    v.peer_platform = "linux";
    v.peer_sign_pk = b64(keys.host.sign_pk);
    v.peer_kx_pk = b64(keys.host.kx_pk);
    v.kind = PairKind::Account;
    ASSERT_TRUE(state_write_pair_with_secret(state->store, v, keys.pair));
  }

  // Settling after each message lets a test check the effects of one message before sending the
  // next.
  void step(RuntimeMessage m) {
    handle_message(*state, std::move(m));
    settle_pending(*state);
  }
  void tick() { step(msg::Tick{unix_secs(clock.wall()), clock.monotonic()}); }
  // Frames both ways between the host engine and the runtime's driver.
  void pump(FakeHost& h) {
    // Loops until a round where the fake host received nothing and had no outbound frames; each
    // frame reaches the runtime as a leg event tagged with the host's leg key.
    for (;;) {
      bool moved = h.receive();
      for (const auto& f : h.session.take_outbound()) {
        moved = true;
        step(msg::PeerLegEvent{RelayEvent{RelayEvent::Frame{0, testing::text_of(f)}}, h.key});
      }
      if (!moved) return;
    }
  }
  // Drains every pending peer event and keeps only those of type T, so events of other types are
  // lost to later calls.
  template <class T>
  std::vector<T> received() {
    std::vector<T> out;
    for (auto e = events.second.try_recv(); e.ok(); e = events.second.try_recv())
      if (auto* v = std::get_if<T>(&*e.value)) out.push_back(std::move(*v));
    return out;
  }
};

// On a managed host, PeerConnect answers with a managed_host failure and neither starts a thread
// nor keeps a driver.
TEST_F(DriverHarness, AManagedHostRefusesToActAsADevice) {
  state->options.managed = true;
  step(msg::PeerConnect{5, {"p1", std::nullopt, false}, events.first});
  auto failed = received<peer_ev::Failed>();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].reason, "managed_host");
  EXPECT_TRUE(threads.empty());
  EXPECT_TRUE(state->peer_drivers.drivers.empty());
}

// After OutputConsumed reports 100 for s1, a tick at 499 ms of the manual clock sends no ACK and
// one at 500 ms sends it with received 100; stopping the relay then says leave, closes the host
// and ends the driver with reason left.
TEST_F(DriverHarness, JoinsAcksOnTheTickAndLeavesWhenTheRuntimeStops) {
  step(msg::PeerConnect{5, {"p1", std::nullopt, false}, events.first});
  ASSERT_EQ(threads.count("yonder-client-5"), 1u);
  FakeHost host = FakeHost::make(keys, {5, 1, 0});
  step(msg::PeerLegOpened{host.socket, {5, 1, 0}});
  pump(host);
  ASSERT_EQ(received<peer_ev::Joined>().size(), 1u);

  step(msg::PeerCommandMessage{5, peer_cmd::Attach{"s1"}});
  host.receive();
  ASSERT_TRUE(yonder::e2e_send_attach_ok(host.session, "s1", 80, 24, "", std::nullopt).ok());
  pump(host);
  step(msg::PeerCommandMessage{5, peer_cmd::OutputConsumed{"s1", 100}});
  // Cleared so the ACK checks below count only what the ticks send.
  host.events.clear();
  clock.advance(499ms);
  tick();
  host.receive();
  EXPECT_TRUE(host.seen<session_proto::Ack>().empty());
  clock.advance(1ms);
  tick();
  host.receive();
  ASSERT_EQ(host.seen<session_proto::Ack>().size(), 1u);
  EXPECT_EQ(host.seen<session_proto::Ack>()[0].received, 100u);

  stop_relay(*state);
  settle_pending(*state);
  host.receive();
  EXPECT_EQ(host.byes(), std::vector<std::string>{"leave"});
  EXPECT_TRUE(host.closed);
  auto ended = received<peer_ev::Ended>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, "left");
  EXPECT_TRUE(state->peer_drivers.drivers.empty());
}

// A leg opened for connection 77, which has no driver, gets a Close queued on its outbox; a
// command for 77 is dropped and creates no driver.
TEST_F(DriverHarness, ReportsForNoDriverShutTheirSockets) {
  auto [socket, outbox] = yt::relay_outbox_new();
  step(msg::PeerLegOpened{socket, {77, 1, 0}});
  auto item = outbox.rx.try_recv();
  ASSERT_TRUE(item.ok());
  EXPECT_EQ(item.value->kind, yt::RelayOutgoing::Kind::Close);
  step(msg::PeerCommandMessage{77, peer_cmd::Leave{}});  // dropped
  EXPECT_TRUE(state->peer_drivers.drivers.empty());
}

}  // namespace
}  // namespace vorn::yonder_runtime
