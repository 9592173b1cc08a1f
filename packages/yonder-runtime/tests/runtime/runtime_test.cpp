// The runtime on the test's own thread: threads it would start are captured,
// yonder-core's body runs here after the messages were queued, and the events
// it hands the daemon are collected.
#include "vorn/yonder_runtime/runtime/loop.hpp"
#include "vorn/yonder_runtime/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "../state/state_fixture.hpp"
#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder_runtime/relay/offline.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TestDir;
using testing::write_file;

// Records each device-name and host-kind call as text, in call order, so tests can check what the
// runtime told the relay.
class FakeRelay final : public OfflineRelayClient {
 public:
  std::vector<std::string> calls;
  void relay_set_device_name(std::string n) override { calls.push_back("name " + n); }
  void relay_set_host_kind(std::string k) override { calls.push_back("kind " + k); }
};

// Opens the runtime in a temporary directory with threads captured by name and never started, a
// single FakeRelay returned for every setup, and events collected for later inspection.
struct Harness {
  TestDir dir;
  ManualClock clock;
  std::shared_ptr<FileSecretStore> secrets = std::make_shared<FileSecretStore>(dir / "yonder-secrets.json");
  std::vector<RuntimeEvent> events;
  // Keyed by name, so a repeated name keeps only its last body; run_core takes the yonder-core
  // entry from here.
  std::map<std::string, std::function<void()>> threads;  // captured, not run
  std::vector<RelaySetup> relays_made;
  std::shared_ptr<FakeRelay> relay = std::make_shared<FakeRelay>();
  // When set, only the start of yonder-core fails, which lets a test see what runtime_open does
  // when its core thread is refused.
  bool fail_core = false;

  RuntimeOptions options() {
    RuntimeOptions o;
    o.device_name = "box";
    o.state_path = dir / "yonder-state.json";
    o.inbox_path = dir / "inbox";
    return o;
  }

  RuntimeDeps deps() {
    RuntimeDeps d;
    d.clock = &clock;
    // Every setup is recorded, but the same FakeRelay is returned, so its calls vector spans all
    // clients made during one test.
    d.relay = [this](const RelaySetup& s) {
      relays_made.push_back(s);
      return relay;
    };
    d.start_thread = [this](std::string name, std::function<void()> body) -> Result<std::thread> {
      if (fail_core && name == "yonder-core") return make_error("no threads left");
      threads[name] = std::move(body);
      return std::thread();
    };
    return d;
  }

  std::variant<std::unique_ptr<RuntimeHandle>, RuntimeError> open(RuntimeOptions o) {
    return runtime_open(
        std::move(o), secrets, [this](RuntimeEvent e) { events.push_back(std::move(e)); }, deps());
  }
  std::unique_ptr<RuntimeHandle> open_ok(RuntimeOptions o) {
    auto r = open(std::move(o));
    if (auto* e = std::get_if<RuntimeError>(&r)) ADD_FAILURE() << runtime_error_display(*e);
    // On failure, the error has already been reported through ADD_FAILURE, so callers only need to
    // check for nullptr.
    return r.index() == 0 ? std::move(std::get<0>(r)) : nullptr;
  }
  std::unique_ptr<RuntimeHandle> open_ok() { return open_ok(options()); }
  // Turns success into "(started)" so that every outcome can be compared as a string.
  std::string open_error(RuntimeOptions o) {
    auto r = open(std::move(o));
    if (r.index() == 0) return "(started)";
    return runtime_error_display(std::get<RuntimeError>(r));
  }

  // Queues Stop behind what was sent, runs yonder-core here, and returns the
  // acknowledgement's arrival.
  bool run_core(RuntimeHandle& h) {
    auto [ack_tx, ack_rx] = make_channel<std::monostate>();
    // Stop goes behind the messages already sent, so the core handles those first. The
    // acknowledgement can only be present after the core body has returned.
    h.sender.send(msg::Stop{std::move(ack_tx)});
    auto core = std::move(threads.at("yonder-core"));
    threads.erase("yonder-core");
    core();
    return ack_rx.try_recv().ok();
  }

  std::vector<ev::Reply> replies() const {
    std::vector<ev::Reply> out;
    for (const auto& e : events)
      if (auto* r = std::get_if<ev::Reply>(&e)) out.push_back(*r);
    return out;
  }
};

// A second open over the same directory must find the stored identity and give back the same
// 43-character device id.
TEST(RuntimeOpen, FirstStartWritesStateAndIdentityAndKeepsTheDeviceId) {
  Harness h;
  std::string first;
  {
    auto handle = h.open_ok();
    ASSERT_TRUE(handle);
    first = handle->device_id;
    EXPECT_EQ(first.size(), 43u);
    EXPECT_TRUE(h.threads.count("yonder-core"));
    EXPECT_TRUE(h.threads.count("yonder-tick"));
    ASSERT_EQ(h.relays_made.size(), 1u);
    EXPECT_EQ(h.relays_made[0].base_url, kDefaultRelayEndpoint);
    // On a first open the relay is told only the host kind; no name call is recorded.
    EXPECT_EQ(h.relay->calls, std::vector<std::string>{"kind daemon"});
    h.threads.clear();
  }
  // Both files are created with mode 0600.
  EXPECT_EQ(file_mode(h.dir / "yonder-state.json"), 0600u);
  EXPECT_EQ(file_mode(h.dir / "yonder-secrets.json"), 0600u);
  auto blob = h.secrets->get("identity");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->size(), yonder::kIdentitySecretSize);
  auto again = h.open_ok();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->device_id, first);
  h.threads.clear();
}

// Two unusable blobs are tried: one byte short, and one with byte 4 changed to 2. Each is refused
// with the same message, stays stored as it was, and no thread is started.
TEST(RuntimeOpen, RefusesAnIdentityItCannotUseAndLeavesItAlone) {
  auto good = yonder::identity_to_secret(*yonder::DeviceIdentity::generate());
  Bytes short_blob(good.begin(), good.end() - 1);
  Bytes v2 = good;
  v2[4] = 2;
  for (const Bytes& stored : {short_blob, v2}) {
    Harness h;
    ASSERT_TRUE(h.secrets->put("identity", ByteView(stored)));
    EXPECT_EQ(h.open_error(h.options()), "identity: identity blob is not a Vorn Yonder key blob");
    EXPECT_EQ(*h.secrets->get("identity"), stored);
    EXPECT_TRUE(h.threads.empty());
  }
}

// Both texts are tried: truncated JSON, and a member that is not base64. Either one fails with an
// identity or secret-store prefix, and the file is left byte for byte as written.
TEST(RuntimeOpen, AnUnreadableSecretFileIsNeverOverwritten) {
  for (std::string text : {std::string("[1,2"), std::string("{\"sign\":\"not base64!\"}\n")}) {
    Harness h;
    write_file(h.dir / "yonder-secrets.json", text);
    std::string err = h.open_error(h.options());
    EXPECT_NE(err, "(started)");
    EXPECT_TRUE(err.rfind("identity: ", 0) == 0 || err.rfind("secret store: ", 0) == 0) << err;
    EXPECT_EQ(read_file(h.dir / "yonder-secrets.json"), text);
  }
}

// An identity is missing while a pairing still refers to it, shown once by a pair secret and twice
// by a stored pair row. In each case the open is refused, no identity is created, and any secret
// file is left as it was.
TEST(RuntimeOpen, ALostIdentityIsNotReplacedWhilePairingsRemain) {
  const std::string row =
      R"({"pairs":[{"pair_id":"p1","peer_device_id":"d","peer_name":"n","peer_platform":"x","peer_sign_pk":"s",)"
      R"("peer_kx_pk":"k","permission":"view","notify":true,"direct_addrs":[],"created_at":7,"kind":"pair"}],"kv":{}})";
  struct Case {
    const char* what;
    const char* state;    // yonder-state.json, or none
    const char* secrets;  // yonder-secrets.json, or none
  } cases[] = {
      {"a pair secret, no sign member", nullptr, "{\n  \"pair:p1\": \"AAAA\"\n}\n"},
      {"a pair row, no secret file", row.c_str(), nullptr},
      {"a pair row, an empty secret file", row.c_str(), "{}\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    if (c.state) write_file(h.dir / "yonder-state.json", c.state);
    if (c.secrets) write_file(h.dir / "yonder-secrets.json", c.secrets);
    EXPECT_EQ(h.open_error(h.options()),
              "identity: " + (h.dir / "yonder-secrets.json") +
                  " holds no identity while pairings made with it remain; not making a new one, which would void them")
        << c.what;
    EXPECT_EQ(h.secrets->lookup("identity").state, SecretState::Absent) << c.what;
    if (c.secrets) {
      EXPECT_EQ(read_file(h.dir / "yonder-secrets.json"), c.secrets) << c.what;
    }
    EXPECT_TRUE(h.threads.empty()) << c.what;
  }
  // Other secrets without any pairing: a first start all the same.
  Harness h;
  // A share PIN secret with no pairing does not block a first start: a new identity is written
  // next to it.
  write_file(h.dir / "yonder-secrets.json", "{\n  \"share-pin:C\": \"MTIz\"\n}\n");
  EXPECT_TRUE(h.open_ok());
  EXPECT_TRUE(h.secrets->get("identity"));
  h.threads.clear();
}

// The error names the secret file's path but must not repeat any of the stored text.
TEST(RuntimeOpen, AnUnreadableSecretFileIsNamedInTheError) {
  Harness h;
  write_file(h.dir / "yonder-secrets.json", "{\"sign\": \"c2VjcmV0");
  const std::string err = h.open_error(h.options());
  EXPECT_EQ(err.rfind("secret store: could not read the identity: " + (h.dir / "yonder-secrets.json") +
                          " is not an object of secrets",
                      0),
            0u)
      << err;
  EXPECT_EQ(err.find("c2VjcmV0"), std::string::npos) << err;
}

// Three failures are covered: SQLite state requested where it is unavailable, a state file that is
// not JSON, and a refused yonder-core thread. The last reports "runtime is stopped" and never
// starts yonder-tick.
TEST(RuntimeOpen, StateFailuresAndThreadFailures) {
  {
    Harness h;
    auto o = h.options();
    o.state_json = false;
    EXPECT_EQ(h.open_error(o), "state: this build has no SQLite; set state_format = \"json\"");
  }
  {
    Harness h;
    write_file(h.dir / "yonder-state.json", "{not json");
    EXPECT_EQ(h.open_error(h.options()).rfind("state: " + (h.dir / "yonder-state.json") + ": ", 0), 0u);
  }
  {
    Harness h;
    h.fail_core = true;
    EXPECT_EQ(h.open_error(h.options()), "runtime is stopped");
    EXPECT_FALSE(h.threads.count("yonder-tick"));
  }
}

// A stored account whose role is device is dropped when opening: yonder.account is removed from
// the file, and yonder.controllers is written in its place.
TEST(RuntimeOpen, AnAccountOfTheOtherRoleIsDropped) {
  Harness h;
  write_file(
      h.dir / "yonder-state.json",
      R"({"pairs":[],"kv":{"yonder.account":"{\"role\":\"device\",\"email\":\"a@b\",\"tier\":\"free\",\"trust\":\"trusted\"}"}})");
  auto handle = h.open_ok();
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->account->get());
  std::string text = read_file(h.dir / "yonder-state.json");
  EXPECT_EQ(text.find("yonder.account\""), std::string::npos) << text;
  EXPECT_NE(text.find("yonder.controllers"), std::string::npos) << text;
  h.threads.clear();
}

// Request 1 is queued before Stop and gets a real status. Requests 2 and 3 come after Stop and are
// answered with stopped_reply. Once the core has returned, runtime_send_request reports that it
// could not send.
TEST(RuntimeLoop, StatusAnswersWithTheRecordAndStopAnswersWhatWaitsBehindIt) {
  Harness h;
  auto handle = h.open_ok();
  ASSERT_TRUE(handle);
  ASSERT_TRUE(runtime_send_request(*handle, 1, "remote.status", JsonValue::object()));
  auto [ack_tx, ack_rx] = make_channel<std::monostate>();
  handle->sender.send(msg::Stop{std::move(ack_tx)});
  ASSERT_TRUE(runtime_send_request(*handle, 2, "remote.status", JsonValue::object()));
  ASSERT_TRUE(runtime_send_request(*handle, 3, "remote.devices.list", JsonValue::object()));
  {
    auto core = std::move(h.threads.at("yonder-core"));
    h.threads.erase("yonder-core");
    core();
  }
  EXPECT_TRUE(ack_rx.try_recv().ok());

  auto replies = h.replies();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].reply_id, 1u);
  const JsonValue& status = replies[0].value;
  ASSERT_TRUE(status.get("device"));
  EXPECT_EQ(*status.get("device")->get("hostKind")->as_string(), "daemon");
  EXPECT_EQ(*status.get("device")->get("id")->as_string(), handle->device_id);
  EXPECT_EQ(*status.get("device")->get("name")->as_string(), "box");
  EXPECT_EQ(replies[1].reply_id, 2u);
  EXPECT_EQ(replies[1].value, stopped_reply());
  EXPECT_EQ(replies[2].reply_id, 3u);
  EXPECT_EQ(replies[2].value, stopped_reply());
  // Once the loop is gone, nothing is accepted.
  EXPECT_FALSE(runtime_send_request(*handle, 4, "remote.status", JsonValue::object()));
}

// After Configure the relay is told the new name and the kind again. The first event is
// StatusUpdated and the worker's log follows as the second event.
TEST(RuntimeLoop, WorkerLogsGoAheadOfQueuedEffectsAndConfigureKeepsManaged) {
  Harness h;
  auto o = h.options();
  o.relay_url = "https://relay.example/";
  auto handle = h.open_ok(o);
  ASSERT_TRUE(handle);
  o.managed = false;
  o.device_name = "renamed";
  o.relay_url = "https://relay.example///";
  handle->sender.send(msg::Configure{o});
  handle->sender.send(msg::WorkerLog{"from a worker", LogLevel::Warning});
  ASSERT_TRUE(h.run_core(*handle));
  // The two URLs differ only in trailing slashes, so no second client is made.
  EXPECT_EQ(h.relays_made.size(), 1u);  // same base URL: same client
  EXPECT_EQ(h.relay->calls, (std::vector<std::string>{"kind daemon", "name renamed", "kind daemon"}));
  ASSERT_GE(h.events.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<ev::StatusUpdated>(h.events[0]));
  ASSERT_TRUE(std::holds_alternative<ev::Log>(h.events[1]));
  EXPECT_EQ(std::get<ev::Log>(h.events[1]).text, "from a worker");
}

// A different base URL produces a second setup carrying the new URL.
TEST(RuntimeLoop, ANewRelayEndpointGetsANewClient) {
  Harness h;
  auto handle = h.open_ok();
  ASSERT_TRUE(handle);
  auto o = h.options();
  o.relay_url = "http://127.0.0.1:9";
  handle->sender.send(msg::Configure{o});
  ASSERT_TRUE(h.run_core(*handle));
  ASSERT_EQ(h.relays_made.size(), 2u);
  EXPECT_EQ(h.relays_made[1].base_url, "http://127.0.0.1:9");
}

// When the start fails, runtime_spawn_worker returns false and runs the failure callback, which
// clears the mark and queues a reply. Settling emits a Warning log first and then reply 9.
TEST(RuntimeLoop, AWorkerThatCannotStartClearsItsMarkAndAnswers) {
  Harness h;
  auto store = state_open(h.dir / "yonder-state.json", StateFormat::Json, h.secrets, h.clock);
  ASSERT_TRUE(store.ok());
  RuntimeState state(std::move(*store));
  state.deps.start_thread = [](std::string, std::function<void()>) -> Result<std::thread> {
    return make_error("EAGAIN");
  };
  state.sink = [&](RuntimeEvent e) { h.events.push_back(std::move(e)); };
  state.account_fetch_in_flight = true;
  bool started = runtime_spawn_worker(
      state, "yonder-api", [] {},
      [&] {
        state.account_fetch_in_flight = false;
        queue_reply(state, 9, error_reply("stopped", "could not start the worker"));
      });
  settle_pending(state);
  EXPECT_FALSE(started);
  EXPECT_FALSE(state.account_fetch_in_flight);
  ASSERT_EQ(h.replies().size(), 1u);
  EXPECT_EQ(h.replies()[0].reply_id, 9u);
  ASSERT_TRUE(std::holds_alternative<ev::Log>(h.events[0]));
  EXPECT_EQ(std::get<ev::Log>(h.events[0]).level, LogLevel::Warning);
}

// Each sleep lasts one second, and each tick carries the wall time read after that sleep. Traced:
// a sleep moves the clock to 001, tick 001 is sent, then drained before the next sleep; after
// three ticks the fourth sleep drops the receiver, the next send fails, and the ticker returns.
TEST(RuntimeTicker, SendsOneTickASecondUntilTheLoopIsGone) {
  ManualClock clock;
  clock.set_wall_unix_secs(1'700'000'000);
  auto [tx, rx] = make_channel<RuntimeMessage>();
  std::vector<std::chrono::nanoseconds> slept;
  auto rx_holder = std::make_unique<Receiver<RuntimeMessage>>(std::move(rx));
  int ticks = 0;
  Sleeper sleep = [&](std::chrono::nanoseconds d) {
    slept.push_back(d);
    clock.advance(d);
    if (ticks == 3) rx_holder.reset();  // the loop ended
  };
  std::vector<std::uint64_t> seen;
  // Read what arrived after each sleep by draining between sends.
  Sleeper counting = [&](std::chrono::nanoseconds d) {
    if (rx_holder)
      for (auto r = rx_holder->try_recv(); r.ok(); r = rx_holder->try_recv()) {
        seen.push_back(std::get<msg::Tick>(*r.value).unix_secs);
        ++ticks;
      }
    sleep(d);
  };
  runtime_ticker(std::move(tx), clock, counting);
  // Only three ticks are seen, because the tick sent after the receiver was dropped never arrives.
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{1'700'000'001, 1'700'000'002, 1'700'000'003}));
  for (auto d : slept) EXPECT_EQ(d, std::chrono::seconds(1));
}

}  // namespace
}  // namespace vorn::yonder_runtime
