// The relay inbox as the core runs it (generations, stale reports, the
// socket), the account-record fetch, settling effects and the start-up wipe
// steps, on a RuntimeState built in place with captured threads.
#include "vorn/yonder_runtime/runtime/loop.hpp"
#include "vorn/yonder_runtime/shared/relay_link.hpp"

#include <gtest/gtest.h>

#include <map>

#include "../state/state_fixture.hpp"
#include "vorn/yonder_runtime/relay/offline.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {
namespace {

using yonder_transport::RelayOutgoing;

// Adds nothing to OfflineRelayClient beyond being built from a base URL; the counting happens in
// the fixture's relay factory, which records each URL it is asked for in relay_urls.
struct CountingRelay final : OfflineRelayClient {
  explicit CountingRelay(std::string url) : OfflineRelayClient(std::move(url)) {}
};

// Builds a RuntimeState over a JSON store in a temporary directory and wires its dependencies so
// that threads are captured rather than run, relay clients are recorded, and events land in a
// vector the tests can inspect.
struct LinkHarness : ::testing::Test {
  testing::TestDir dir;
  ManualClock clock;
  std::shared_ptr<FileSecretStore> secrets = std::make_shared<FileSecretStore>(dir / "yonder-secrets.json");
  std::unique_ptr<RuntimeState> state;
  std::vector<RuntimeEvent> events;
  // A multimap keeps one entry for every start of the same name, so started() can count how often
  // a worker such as yonder-api was launched.
  std::multimap<std::string, std::function<void()>> threads;  // captured, not run
  std::vector<std::string> relay_urls;
  // Starts as the receiving end of a throwaway channel; SetUp replaces it with the receiver whose
  // sender the state holds, so the tests can read what the runtime posts to itself.
  Receiver<RuntimeMessage> inbox{make_channel<RuntimeMessage>().second};

  void SetUp() override {
    auto store = state_open(dir / "yonder-state.json", StateFormat::Json, secrets, clock);
    ASSERT_TRUE(store.ok());
    state = std::make_unique<RuntimeState>(std::move(*store));
    auto [tx, rx] = make_channel<RuntimeMessage>();
    state->sender = tx;
    inbox = std::move(rx);
    state->deps.clock = &clock;
    // The body is stored and a default-constructed std::thread is returned, so nothing runs and
    // the runtime only sees a successful start.
    state->deps.start_thread = [this](std::string name, std::function<void()> body) -> Result<std::thread> {
      threads.emplace(std::move(name), std::move(body));
      return std::thread();
    };
    state->deps.relay = [this](const RelaySetup& s) {
      relay_urls.push_back(s.base_url);
      return std::make_shared<CountingRelay>(s.base_url);
    };
    // The first client goes through the same factory, so relay_urls begins with one entry and a
    // later Configure that keeps the URL must leave it at one.
    state->relay = state->deps.relay(RelaySetup{"https://one.example", &state->identity, "box", "linux", "0.6.0"});
    state->account = std::make_shared<SharedAccount>();
    state->sink = [this](RuntimeEvent e) { events.push_back(std::move(e)); };
    state->options.relay_url = "https://one.example";
    // The inbox is wanted for the stored account alone, not for hosting.
    Account a;
    a.role = "host";
    a.email = "a@b";
    ASSERT_TRUE(state_put_kv(state->store, kKeyAccount, account_to_json(a)));
    // Tick time starts at the clock's monotonic value; the account-fetch spacing test moves
    // now_mono by hand rather than advancing the clock.
    state->now_mono = clock.monotonic();
  }

  // The runtime's path for one message: handle it, then settle, which flushes the queued effects
  // so the events are visible to the assertions that follow.
  void step(RuntimeMessage m) {
    handle_message(*state, std::move(m));
    settle_pending(*state);
  }

  // Keeps only the Log events' texts, in the order they were emitted.
  std::vector<std::string> logs() const {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (auto* l = std::get_if<ev::Log>(&e)) out.push_back(l->text);
    return out;
  }
  std::size_t started(const std::string& name) const { return threads.count(name); }
};

// What the far end of a socket was sent: true when it was told to close.
bool closed(yonder_transport::RelayOutbox& outbox) {
  // Drains the whole outbox and stops at the first Close. Items read here are consumed, so a
  // second call sees only what was sent afterwards.
  for (auto item = outbox.rx.try_recv(); item.ok(); item = outbox.rx.try_recv())
    if (item.value->kind == RelayOutgoing::Kind::Close) return true;
  return false;
}

// The generation is compared rather than the thread, because a new endpoint must make reports from
// the old thread recognisable as stale.
TEST_F(LinkHarness, TheInboxRunsWhileWantedAndANewEndpointStartsANewGeneration) {
  runtime_sync_relay_inbox(*state);
  settle_pending(*state);
  ASSERT_TRUE(state->relay_thread.running);
  EXPECT_EQ(started("yonder-relay"), 1u);
  const auto first = state->relay_thread.current_generation;
  EXPECT_EQ(logs(), std::vector<std::string>{"relay inbox starting"});

  // The same base URL with trailing slashes keeps client and thread.
  RuntimeOptions same = state->options;
  // Trailing slashes are ignored when comparing base URLs, so no second client is made and the
  // generation does not change.
  same.relay_url = "https://one.example//";
  step(msg::Configure{same});
  EXPECT_EQ(relay_urls.size(), 1u);
  EXPECT_EQ(state->relay_thread.current_generation, first);

  RuntimeOptions moved = state->options;
  moved.relay_url = "https://two.example";
  step(msg::Configure{moved});
  ASSERT_EQ(relay_urls.size(), 2u);
  EXPECT_EQ(relay_urls[1], "https://two.example");
  EXPECT_EQ(started("yonder-relay"), 2u);
  EXPECT_NE(state->relay_thread.current_generation, first);
  EXPECT_EQ(state->relay->relay_client_base_url(), "https://two.example");

  // The old thread's reports are stale: its socket is shut, its events dropped.
  auto [old_socket, old_outbox] = yonder_transport::relay_outbox_new();
  // A RelayConnected that carries the old generation gets its socket told to close, and the socket
  // is not kept as the current relay_socket.
  step(msg::RelayConnected{old_socket, first});
  EXPECT_TRUE(closed(old_outbox));
  EXPECT_FALSE(state->relay_socket);
  events.clear();
  step(msg::RelayEnded{"(1000) bye", first});
  EXPECT_TRUE(events.empty());

  // Turning everything off stops the inbox.
  RuntimeOptions off = state->options;
  // The stored host account still wants the inbox, so this step shows that keep_relay = false is
  // enough to stop it; stopping also clears the stop handle.
  off.keep_relay = false;
  step(msg::Configure{off});
  EXPECT_FALSE(state->relay_thread.running);
  ASSERT_TRUE(state->relay_thread.stop == nullptr);
}

// Drives the current generation through connect and end, then checks that a connect arriving after
// stop_relay is closed even though its generation matches.
TEST_F(LinkHarness, ConnectedAndEndedOfTheCurrentGeneration) {
  start_relay(*state);
  settle_pending(*state);
  const auto gen = state->relay_thread.current_generation;
  auto [socket, outbox] = yonder_transport::relay_outbox_new();
  events.clear();
  step(msg::RelayConnected{socket, gen});
  ASSERT_TRUE(state->relay_socket);
  EXPECT_FALSE(closed(outbox));
  EXPECT_EQ(started("yonder-api"), 2u);  // the account record, unforced, and the roster
  EXPECT_TRUE(state->account_fetch_in_flight);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(std::holds_alternative<ev::StatusUpdated>(events.back()));

  events.clear();
  // The close reason is copied into a Warning-level log line. relay_thread.running stays true
  // because the runtime does not stop the thread when the connection ends.
  step(msg::RelayEnded{"(1001) going away", gen});
  EXPECT_FALSE(state->relay_socket);
  EXPECT_EQ(logs(), std::vector<std::string>{"relay: connection ended: (1001) going away"});
  EXPECT_EQ(std::get<ev::Log>(events[0]).level, LogLevel::Warning);
  EXPECT_TRUE(state->relay_thread.running);  // reconnecting is the thread's business

  // Stopped, a late connect of the same generation is shut too.
  stop_relay(*state);
  auto [late, late_outbox] = yonder_transport::relay_outbox_new();
  step(msg::RelayConnected{late, gen});
  EXPECT_TRUE(closed(late_outbox));
}

// Thread reports come out as messages in the order they were sent. The level-1 LogLine arrives as
// a WorkerLog at LogLevel::Warning, RelayDrained as OutputDrained, and RelayEnded keeps its
// generation, 7.
TEST_F(LinkHarness, RelaySenderTurnsThreadReportsIntoMessages) {
  auto send = runtime_relay_sender(state->sender);
  ASSERT_TRUE(send(LogLine{1, "relay: reconnecting in 2s"}));
  ASSERT_TRUE(send(yonder_transport::RelayDrained{}));
  ASSERT_TRUE(send(RelayEnded{"bye", 7}));
  auto a = inbox.try_recv();
  ASSERT_TRUE(a.ok());
  auto* log = std::get_if<msg::WorkerLog>(&*a.value);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->level, LogLevel::Warning);
  EXPECT_TRUE(std::holds_alternative<msg::OutputDrained>(*inbox.try_recv().value));
  EXPECT_EQ(std::get<msg::RelayEnded>(*inbox.try_recv().value).generation, 7u);
}

// While a fetch is in flight, unforced requests are dropped and forced requests collapse into a
// single pending rerun. That is why two forced calls lead to only one extra start.
TEST_F(LinkHarness, AccountFetchSpacingAndTheForcedRerun) {
  spawn_api_worker(*state, false);
  EXPECT_EQ(started("yonder-api"), 1u);
  // In flight: unforced asks are dropped, a forced one is remembered once.
  spawn_api_worker(*state, false);
  spawn_api_worker(*state, true);
  spawn_api_worker(*state, true);
  EXPECT_EQ(started("yonder-api"), 1u);
  // The first reply ends the fetch, and the remembered forced rerun starts at once, making two
  // starts.
  step(msg::ApiReply{api::AccountFetched{network_error("down")}});
  EXPECT_EQ(started("yonder-api"), 2u);
  // No rerun is pending after the second reply, so the in-flight mark clears and no third start
  // happens.
  step(msg::ApiReply{api::AccountFetched{network_error("down")}});
  EXPECT_FALSE(state->account_fetch_in_flight);
  EXPECT_EQ(started("yonder-api"), 2u);

  // Unforced: 29 seconds of tick time after the last start is too soon, 30 is not.
  state->now_mono += std::chrono::seconds(29);
  spawn_api_worker(*state, false);
  EXPECT_EQ(started("yonder-api"), 2u);
  state->now_mono += std::chrono::seconds(1);
  spawn_api_worker(*state, false);
  EXPECT_EQ(started("yonder-api"), 3u);
}

// When the thread cannot be started, the in-flight mark is cleared straight away, so a later fetch
// is not blocked. The failure reaches the events only as a log when settling.
TEST_F(LinkHarness, AnAccountWorkerThatCannotStartLeavesNoMark) {
  state->deps.start_thread = [](std::string, std::function<void()>) -> Result<std::thread> {
    return make_error("EAGAIN");
  };
  spawn_api_worker(*state, true);
  EXPECT_FALSE(state->account_fetch_in_flight);
  settle_pending(*state);
  EXPECT_EQ(logs(), std::vector<std::string>{"could not start yonder-api: EAGAIN"});
}

// Strikes below the limit are written to the stored share and produce exactly one StatusUpdated
// event, with no log.
TEST_F(LinkHarness, PinStrikesMarkTheStatusThenRevoke) {
  Share share;
  share.code = "ABC";
  share.pane_id = "p1";
  ASSERT_TRUE(state_put_shares(state->store, {share}).ok());
  state->effects.push_back(effect::SharePinStrikes{"ABC", 2});
  settle_pending(*state);
  EXPECT_EQ(state_find_share(state->store, "ABC")->pin_strikes, 2u);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ev::StatusUpdated>(events[0]));

  events.clear();
  // 0xffffffff strikes make the share go away and produce the revocation log shown below. The
  // unknown code NOPE is queued in the same batch.
  state->effects.push_back(effect::SharePinStrikes{"ABC", 0xffffffffu});
  state->effects.push_back(effect::SharePinStrikes{"NOPE", 5});
  settle_pending(*state);
  // The code is a bearer secret: the audit log gets its first characters only.
  EXPECT_FALSE(state_find_share(state->store, "ABC"));
  EXPECT_EQ(logs().at(0), "share ABC…: 4294967295 wrong PINs — revoking the link");
}

// The status was marked twice, yet only one StatusUpdated event comes out, and it is last. The log
// queued earlier and the log queued while applying the settings are both emitted ahead of it.
TEST_F(LinkHarness, EffectsQueuedWhileSettlingRunBeforeTheOneStatusEvent) {
  runtime_mark_status_changed(*state);
  queue_log(*state, LogLevel::Error, "first");
  state->settings_dirty = true;  // applying the settings starts the inbox and logs
  runtime_mark_status_changed(*state);
  settle_pending(*state);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(std::get<ev::Log>(events[0]).text, "first");
  EXPECT_EQ(std::get<ev::Log>(events[1]).text, "relay inbox starting");
  EXPECT_TRUE(std::holds_alternative<ev::StatusUpdated>(events[2]));
  EXPECT_FALSE(state->settings_dirty);
}

TEST_F(LinkHarness, APendingWipeIsDroppedWhenTheDeviceIsBackOnItsAccount) {
  struct Case {
    const char* role;
    bool dropped;
  };
  // A trusted host account drops the pending wipe and logs that it did; an owner account keeps the
  // wipe key and logs nothing about it.
  for (Case c : {Case{"host", true}, Case{"owner", false}}) {
    events.clear();
    Account a;
    a.role = c.role;
    a.email = "a@b";
    a.trust = "trusted";
    ASSERT_TRUE(state_put_kv(state->store, kKeyAccount, account_to_json(a)));
    ASSERT_TRUE(state_put_kv(state->store, kKeyWipePending, "1"));
    auto [tx, rx] = make_channel<RuntimeMessage>();
    auto [ack_tx, ack_rx] = make_channel<std::monostate>();
    // Stop is queued before the loop starts, so runtime_main_loop performs its start-up steps,
    // including the wipe check, and then returns.
    tx.send(msg::Stop{std::move(ack_tx)});
    runtime_main_loop(*state, rx);
    auto found = logs();
    // The count of that exact line, turned into a bool, must match whether the case expects the
    // wipe to be dropped.
    bool logged = std::count(found.begin(), found.end(), "dropping a pending wipe: this device is back on its account");
    EXPECT_EQ(logged, c.dropped) << c.role;
    EXPECT_EQ(state_get_kv(state->store, kKeyWipePending).has_value(), !c.dropped) << c.role;
  }
}

}  // namespace
}  // namespace vorn::yonder_runtime
