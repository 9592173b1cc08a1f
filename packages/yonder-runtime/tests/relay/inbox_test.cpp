// The inbox thread and peer legs against the relay double: bearer, pings,
// events with their generation, keep-alive, back-off and its log lines,
// stream routing, kicks and refusals.
#include "vorn/yonder_runtime/relay/inbox.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "fixture.hpp"
#include "vorn/base/channel.hpp"

namespace vorn::yonder_runtime {
namespace {

using namespace std::chrono_literals;
using vorn::testing::RelayDouble;
namespace yt = yonder_transport;

// The runtime's side: every message the threads send, in order.
struct Runtime {
  std::pair<Sender<RelayMessage>, Receiver<RelayMessage>> ch = make_channel<RelayMessage>();
  std::vector<LogLine> logs;

  RelaySender sender() {
    auto tx = ch.first;
    return [tx](RelayMessage m) mutable { return tx.send(std::move(m)); };
  }
  // The next message that is not a log line (log lines are kept).
  std::optional<RelayMessage> next(std::chrono::milliseconds wait = 8s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      auto got = ch.second.recv_timeout(until - std::chrono::steady_clock::now());
      if (!got.ok()) return std::nullopt;
      if (auto* l = std::get_if<LogLine>(&*got.value)) {
        logs.push_back(*l);
        continue;
      }
      return std::move(*got.value);
    }
    return std::nullopt;
  }
  template <class T>
  std::optional<T> next_of(std::chrono::milliseconds wait = 8s) {
    auto m = next(wait);
    if (!m || !std::holds_alternative<T>(*m)) return std::nullopt;
    return std::get<T>(std::move(*m));
  }
  // Waits until `n` log lines have arrived.
  bool wait_logs(size_t n, std::chrono::milliseconds wait = 8s) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (logs.size() < n && std::chrono::steady_clock::now() < until) {
      auto got = ch.second.recv_timeout(until - std::chrono::steady_clock::now());
      if (!got.ok()) return false;
      if (auto* l = std::get_if<LogLine>(&*got.value)) logs.push_back(*l);
    }
    return logs.size() >= n;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const auto& l : logs) out.push_back(std::to_string(l.level) + " " + l.text);
    return out;
  }
};

RelayConnectEnv fast_env() {
  RelayConnectEnv env;
  env.sleep = [](std::chrono::nanoseconds) {};
  env.connect_timeout = 3s;
  return env;
}

// The inbox thread as the runtime runs it; on the way out it behaves like a
// stopping runtime: stop flag set, queued sockets released.
struct InboxThread {
  Runtime& rt;
  RelayStopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  InboxThread(Runtime& runtime, std::shared_ptr<RelayClient> client, uint64_t generation, RelayConnectEnv env)
      : rt(runtime) {
    thread = std::thread([sender = rt.sender(), client = std::move(client), stop = stop, generation,
                          env = std::move(env), done = done]() mutable {
      relay_inbox_thread(std::move(sender), std::move(client), std::move(stop), generation, std::move(env));
      done->store(true);
    });
  }
  ~InboxThread() {
    stop->store(true);
    while (!done->load()) {
      while (rt.ch.second.try_recv().ok()) {
      }
      std::this_thread::sleep_for(10ms);
    }
    thread.join();
  }
};

std::string closed_text(const RelayEnded& e) { return e.reason; }

// Asks `probe` until it is true; the relay double records what it reads on
// its own thread, after the client has sent it. The limit only guards
// against a hang.
template <class Probe>
bool eventually(Probe probe) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!probe()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The relay double's record of the newest inbox connection.
JsonValue newest_conn(RelayDouble& relay) {
  auto list = relay.cmd(R"({"cmd":"ws_list"})");
  const auto* conns = list.get("conns")->as_array();
  return conns->empty() ? JsonValue::object() : conns->back();
}

size_t pings_received(RelayDouble& relay) {
  auto conn = newest_conn(relay);
  const JsonValue* received = conn.get("received");
  size_t n = 0;
  if (received && received->as_array())
    for (const auto& r : *received->as_array())
      if (r.get("text") && *r.get("text")->as_string() == R"({"t":"ping"})") ++n;
  return n;
}

// Steps the clock one ping interval at a time until the relay has read
// `n` keep-alive pings. A step the loop has not seen yet adds no ping (it
// pings once per interval it observes), so stepping again is harmless.
bool step_until_pings(ManualClock& clock, RelayDouble& relay, size_t n) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (pings_received(relay) < n) {
    if (std::chrono::steady_clock::now() > until) return false;
    clock.advance(30s);
    for (int i = 0; i < 20 && pings_received(relay) < n; ++i) std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(RelayInbox, ConnectsWithTheBearerAndCarriesItsGeneration) {
  RelayDouble relay;
  auto client = client_for(relay.base_url());
  Runtime rt;
  InboxThread inbox(rt, client, 7, fast_env());
  auto connected = rt.next_of<RelayConnected>();
  ASSERT_TRUE(connected);
  EXPECT_EQ(connected->generation, 7u);
  ASSERT_EQ(rt.texts(), (std::vector<std::string>{"2 relay: connected /v1/relay?as=self"}));
  auto upgrade = relay.last_request();
  EXPECT_EQ(*upgrade.get("path")->as_string(), "/v1/relay?as=self");
  EXPECT_TRUE(upgrade.get("headers")->get("authorization")->as_string()->starts_with("Bearer "));

  // WebSocket pings are answered by the connection itself.
  relay.cmd(R"({"cmd":"ws_ping"})");
  relay.cmd(R"({"cmd":"ws_send","control":{"t":"hello","n":1}})");
  auto control = rt.next_of<RelayInbox>();
  ASSERT_TRUE(control);
  EXPECT_EQ(control->generation, 7u);
  EXPECT_EQ(std::get<RelayEvent::Control>(control->event.v).value.dump(), R"({"n":1,"t":"hello"})");
  EXPECT_TRUE(eventually([&] { return *newest_conn(relay).get("pongs")->as_u64() == 1; }));

  for (uint64_t stream : {0ull, 4294967295ull, 4294967296ull + 5}) {
    relay.cmd("{\"cmd\":\"ws_send\",\"frame\":{\"stream\":" + std::to_string(stream) + ",\"payload_hex\":\"ab\"}}");
    auto frame = rt.next_of<RelayInbox>();
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::get<RelayEvent::Frame>(frame->event.v).stream_id, static_cast<uint32_t>(stream));
  }
  relay.cmd(R"({"cmd":"ws_send","text":"not a pong"})");
  auto text = rt.next_of<RelayInbox>();
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<RelayEvent::Text>(text->event.v).text, "not a pong");

  // The host writes on the socket it was given.
  yt::relay_send_control(connected->socket, {yt::ControlMessage::Kick{3, false}});
  JsonValue kicks;
  EXPECT_TRUE(eventually([&] {
    kicks = relay.cmd(R"({"cmd":"kicks"})");
    return !kicks.get("kicks")->as_array()->empty();
  }));
  ASSERT_EQ(kicks.get("kicks")->as_array()->size(), 1u);
  EXPECT_EQ(kicks.get("kicks")->as_array()->at(0).dump(), R"({"stream_id":3,"t":"kick"})");

  // Closes with and without a code, and an abrupt drop: each ends the
  // connection and the thread reconnects after 1 s.
  struct Case {
    const char* command;
    const char* reason;
  } cases[] = {{R"({"cmd":"ws_close","code":1008,"reason":"x"})", "(1008) x"},
               {R"({"cmd":"ws_close"})", "peer closed"},
               {R"({"cmd":"ws_drop"})", ""}};
  for (const auto& c : cases) {
    rt.logs.clear();
    relay.cmd(c.command);
    auto ended = rt.next_of<RelayEnded>();
    ASSERT_TRUE(ended) << c.command;
    EXPECT_EQ(ended->generation, 7u);
    if (*c.reason) {
      EXPECT_EQ(closed_text(*ended), c.reason);
    }
    auto again = rt.next_of<RelayConnected>();
    ASSERT_TRUE(again) << c.command;
    EXPECT_EQ(rt.texts(),
              (std::vector<std::string>{"1 relay: reconnecting in 1s", "2 relay: connected /v1/relay?as=self"}));
  }
}

TEST(RelayInbox, BacksOffFromOneToThirtySeconds) {
  RelayDouble relay;
  relay.cmd(R"({"cmd":"script","rules":[{"path":"/v1/relay?as=self","status":503,"body":" busy \n","times":8}]})");
  auto client = client_for(relay.base_url());
  Runtime rt;
  std::vector<std::chrono::nanoseconds> slept;
  std::mutex mu;
  auto env = fast_env();
  env.sleep = [&](std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    slept.push_back(d);
  };
  InboxThread inbox(rt, client, 1, env);
  ASSERT_TRUE(rt.next_of<RelayConnected>(20s)) << ::testing::PrintToString(rt.texts());
  std::vector<std::string> notices, failures;
  for (const auto& l : rt.logs) {
    if (l.level == 1) notices.push_back(l.text);
    if (l.level == 0) failures.push_back(l.text);
  }
  EXPECT_EQ(notices, (std::vector<std::string>{"relay: reconnecting in 1s", "relay: reconnecting in 2s",
                                               "relay: reconnecting in 4s", "relay: reconnecting in 8s",
                                               "relay: reconnecting in 16s", "relay: reconnecting in 30s",
                                               "relay: reconnecting in 30s", "relay: reconnecting in 30s"}));
  ASSERT_EQ(failures.size(), 8u);
  EXPECT_EQ(failures[0], "relay: connect failed: HTTP 503 upgrade_failed: busy");
  {
    std::lock_guard lock(mu);
    // Slept in 200 ms steps: 1+2+4+8+16+30+30+30 s.
    EXPECT_EQ(slept.size(), 121u * 5);
  }
  // A connection that opened resets the delay.
  rt.logs.clear();
  relay.cmd(R"({"cmd":"ws_drop"})");
  ASSERT_TRUE(rt.next_of<RelayEnded>());
  ASSERT_TRUE(rt.next_of<RelayConnected>());
  EXPECT_EQ(rt.logs.at(0).text, "relay: reconnecting in 1s");
}

TEST(RelayInbox, AuthenticationFailuresAreReportedAndRetried) {
  RelayDouble relay;
  relay.cmd(
      R"({"cmd":"script","rules":[{"path":"/v1/device/register","status":500,"json":{"error":"down","message":"maintenance"}}]})");
  Runtime rt;
  InboxThread inbox(rt, client_for(relay.base_url()), 1, fast_env());
  ASSERT_TRUE(rt.next_of<RelayConnected>());
  EXPECT_EQ(rt.texts().at(0), "0 relay: connect failed: HTTP 500 down: maintenance");
  // Nothing listening at all.
  Runtime gone;
  auto slow = fast_env();
  slow.sleep = [](std::chrono::nanoseconds) { std::this_thread::sleep_for(1ms); };
  InboxThread none(gone, client_for("http://127.0.0.1:1"), 1, slow);
  ASSERT_TRUE(gone.wait_logs(2));
  EXPECT_TRUE(gone.logs[0].text.starts_with("relay: connect failed: HTTP 0 network: ")) << gone.logs[0].text;
}

TEST(RelayInbox, EndsAfterTheKeepAliveLimit) {
  RelayDouble relay;
  relay.cmd(R"({"cmd":"set","answer_pings":false})");
  ManualClock clock;
  auto env = fast_env();
  env.loop.clock = &clock;
  Runtime rt;
  InboxThread inbox(rt, client_for(relay.base_url()), 3, env);
  auto connected = rt.next_of<RelayConnected>();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(step_until_pings(clock, relay, 2));
  // The third interval ends it; steps until the loop has seen one.
  std::optional<RelayEnded> ended;
  for (int i = 0; i < 30 && !ended; ++i) {
    clock.advance(30s);
    ended = rt.next_of<RelayEnded>(1s);
  }
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->reason, "2 keepalive pings unanswered");
  auto received = *relay.cmd(R"({"cmd":"ws_list"})").get("conns")->as_array()->at(0).get("received")->as_array();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(*received[0].get("text")->as_string(), R"({"t":"ping"})");
  // With pongs the connection stays.
  relay.cmd(R"({"cmd":"set","answer_pings":true})");
  auto second = rt.next_of<RelayConnected>();
  ASSERT_TRUE(second);
  ASSERT_TRUE(eventually([&] { return pings_received(relay) == 0; }));  // the new connection is listed
  for (size_t n = 1; n <= 4; ++n) {
    ASSERT_TRUE(step_until_pings(clock, relay, n));
    EXPECT_FALSE(rt.next_of<RelayEnded>(100ms)) << "after ping " << n;
  }
}

TEST(RelayInbox, StoppingDuringAWaitEndsWithinAStep) {
  RelayDouble relay;
  relay.cmd(R"({"cmd":"script","rules":[{"path":"/v1/relay?as=self","status":503,"times":5}]})");
  Runtime rt;
  auto env = fast_env();
  env.sleep = {};  // real 200 ms steps
  env.first_delay = 30s;
  auto inbox = std::make_unique<InboxThread>(rt, client_for(relay.base_url()), 1, env);
  ASSERT_TRUE(rt.wait_logs(2));
  EXPECT_EQ(rt.logs[1].text, "relay: reconnecting in 30s");
  auto start = std::chrono::steady_clock::now();
  inbox.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // far below the 30 s wait
  EXPECT_FALSE(rt.wait_logs(3, 100ms));
}

TEST(RelayInboxRealTime, WaitsOneThenTwoSeconds) {
  RelayDouble relay;
  relay.cmd(R"({"cmd":"script","rules":[{"path":"/v1/relay?as=self","status":503,"times":3}]})");
  Runtime rt;
  auto env = fast_env();
  env.sleep = {};
  auto start = std::chrono::steady_clock::now();
  InboxThread inbox(rt, client_for(relay.base_url()), 1, env);
  ASSERT_TRUE(rt.wait_logs(3));  // failed, notice 1s, failed
  auto second_failure = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(rt.wait_logs(5));
  auto third_failure = std::chrono::steady_clock::now() - start;
  EXPECT_GE(second_failure, 1s);
  // The second failure is timed when its log line is seen, which may be late;
  // the start is exact, so the sum of both waits is the strict bound.
  EXPECT_GE(third_failure, 3s);
  EXPECT_GE(third_failure - second_failure, 1800ms);
  EXPECT_LT(third_failure, 20s);  // only against a hang: the waits are checked above
}

TEST(RelayThread, StartAndStopAreIdempotentAndGenerationsGrow) {
  RelayDouble relay;
  Runtime rt;
  std::vector<std::string> daemon_log;
  int persisted = 0, lost = 0;
  RelayThreadHooks hooks{rt.sender(),
                         client_for(relay.base_url()),
                         [&](uint8_t level, std::string t) { daemon_log.push_back(std::to_string(level) + " " + t); },
                         [&] { ++persisted; },
                         [&] { ++lost; },
                         fast_env()};
  RelayThreadState state;
  ASSERT_TRUE(start_relay_thread(state, hooks).ok());
  ASSERT_TRUE(start_relay_thread(state, hooks).ok());
  EXPECT_EQ(state.current_generation, 1u);
  EXPECT_TRUE(state.status_changed);
  auto first = rt.next_of<RelayConnected>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->generation, 1u);
  stop_relay_thread(state, hooks);
  stop_relay_thread(state, hooks);
  EXPECT_EQ(daemon_log, (std::vector<std::string>{"2 relay inbox starting", "2 relay inbox stopped"}));
  EXPECT_EQ(persisted, 1);
  EXPECT_EQ(lost, 1);
  // The runtime drops its socket; the loop closes and the thread ends
  // without a reconnect notice.
  first.reset();
  auto ended = rt.next_of<RelayEnded>();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->generation, 1u);
  ASSERT_TRUE(start_relay_thread(state, hooks).ok());
  auto second = rt.next_of<RelayConnected>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->generation, 2u);
  for (const auto& l : rt.logs) EXPECT_NE(l.text.find("reconnecting"), 0u) << l.text;
  stop_relay_thread(state, hooks);
}

TEST(PeerLeg, OpensRoutesStreamsAndIsKicked) {
  RelayDouble relay;
  relay.cmd(R"({"cmd":"set","next_stream":4294967301})");
  auto host = client_for(relay.base_url());
  auto device = client_for(relay.base_url());
  Runtime host_rt, device_rt;
  InboxThread inbox(host_rt, host, 1, fast_env());
  auto host_socket = host_rt.next_of<RelayConnected>();
  ASSERT_TRUE(host_socket);
  std::string host_id = *relay.cmd(R"({"cmd":"ws_list"})").get("conns")->as_array()->at(0).get("device")->as_string();

  LegKey key{42, 3};
  ASSERT_TRUE(spawn_peer_leg(device_rt.sender(), host_id, device, key, fast_env()).ok());
  auto opened = device_rt.next_of<PeerLegOpened>();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->key, key);
  EXPECT_TRUE(device_rt.logs.empty());  // a peer leg writes no log line
  auto attached = host_rt.next_of<RelayInbox>();
  ASSERT_TRUE(attached);
  auto& value = std::get<RelayEvent::Control>(attached->event.v).value;
  EXPECT_EQ(*value.get("t")->as_string(), "client.attached");
  EXPECT_EQ(*value.get("stream_id")->as_u64(), 4294967301u);

  // The device's frame reaches the host on its stream, and back.
  opened->socket.push(yt::RelayOutgoing::binary(std::string("\x01\x02\0\0\0\0hi", 8)));
  auto at_host = host_rt.next_of<RelayInbox>();
  ASSERT_TRUE(at_host);
  auto& frame = std::get<RelayEvent::Frame>(at_host->event.v);
  EXPECT_EQ(frame.stream_id, 5u);
  EXPECT_EQ(frame.frame.substr(6), "hi");
  host_socket->socket.push(yt::RelayOutgoing::binary(std::string("\x01\x02\0\0\0\x05yo", 8)));
  auto at_device = device_rt.next_of<PeerLegEvent>();
  ASSERT_TRUE(at_device);
  EXPECT_EQ(at_device->key, key);
  EXPECT_EQ(std::get<RelayEvent::Frame>(at_device->event.v).frame.substr(6), "yo");

  // The host kicks the stream: the leg ends with the relay's close.
  yt::relay_send_control(host_socket->socket, {yt::ControlMessage::Kick{5, false}});
  auto closed = device_rt.next_of<PeerLegEvent>();
  ASSERT_TRUE(closed);
  auto& c = std::get<RelayEvent::Closed>(closed->event.v);
  EXPECT_EQ(c.code, 4000);
  EXPECT_EQ(c.reason, "kicked");
}

TEST(PeerLeg, FailuresSayWhy) {
  RelayDouble relay;
  auto device = client_for(relay.base_url());
  Runtime rt;
  LegKey key{1, 1};
  open_peer_leg(rt.sender(), "no such/device here", device, key, fast_env());
  auto failed = rt.next_of<PeerLegFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, "peer_offline");
  EXPECT_EQ(failed->message, "the peer is not connected");
  EXPECT_EQ(failed->key, key);
  EXPECT_EQ(*relay.last_request().get("path")->as_string(), "/v1/relay?peer=no%20such%2Fdevice%20here");

  open_peer_leg(rt.sender(), "x", client_for("http://127.0.0.1:1"), key, fast_env());
  failed = rt.next_of<PeerLegFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, "network");

  relay.cmd(R"({"cmd":"revoke_tokens"})");
  relay.cmd(
      R"({"cmd":"script","rules":[{"path":"/v1/device/challenge","status":403,"json":{"error":"not_trusted","message":"revoked"}}]})");
  open_peer_leg(rt.sender(), "x", client_for(relay.base_url()), key, fast_env());
  failed = rt.next_of<PeerLegFailed>();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->code, "not_trusted");
  EXPECT_EQ(failed->message, "revoked");
}

}  // namespace
}  // namespace vorn::yonder_runtime
