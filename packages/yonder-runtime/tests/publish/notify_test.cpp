/*
 * Tests post_notify, which seals a notification for an account device and queues it as a control
 * frame on the relay socket. The fixture adds one phone device and creates a relay socket together
 * with its outbox, whose receiver shows what was queued. env() supplies the store, host name, a
 * millisecond timestamp, the current time in seconds and a pointer to the socket, and it captures
 * log lines. The cases cover a posted frame, rows that cannot receive, no socket, a refused send,
 * and a failing random source.
 */
#include "vorn/yonder_runtime/publish/notify.hpp"

#include <gtest/gtest.h>

#include "../state/account_fixture.hpp"
#include "vorn/yonder/notification.hpp"

namespace vorn::yonder_runtime {
namespace {

struct NotifyTest : testing::AccountFixture {
  testing::AccountDevice phone;
  // Both ends are kept optional so a test can drop the socket (no relay) or the outbox (the send
  // gets refused).
  std::optional<yonder_transport::RelaySocket> socket;
  std::optional<yonder_transport::RelayOutbox> outbox;
  std::vector<std::pair<LogLevel, std::string>> logs;

  void SetUp() override {
    AccountFixture::SetUp();
    phone = add_device("ios", "device", true);
    auto [s, o] = yonder_transport::relay_outbox_new();
    socket = std::move(s);
    outbox = std::move(o);
  }
  NotifyEnv env() {
    // The socket is passed by pointer to the optional, so resetting it in a test shows up as no
    // connection.
    NotifyEnv e{*store, "desk", 1'700'000'000'123, 1'700'000'000, &socket};
    e.log = [this](LogLevel l, std::string t) { logs.emplace_back(l, std::move(t)); };
    return e;
  }
  NotifyRequest handover(std::string pair) {
    return {"handover", "desk", "A pane was handed to this device", "p1", std::move(pair)};
  }
  // Pops one queued frame, checks that its first six bytes equal a fixed header, and parses the
  // rest as JSON. When nothing is queued it returns JSON null after the EXPECT has recorded the
  // failure.
  JsonValue sent() {
    auto got = outbox->rx.try_recv();
    EXPECT_TRUE(got.ok());
    if (!got.ok()) return nullptr;
    const std::string& f = got.value->data;
    EXPECT_EQ(f.substr(0, 6), std::string("\x01\x01\x00\x00\x00\x00", 6));
    return JsonValue::parse(f.substr(6)).value();
  }
};

TEST_F(NotifyTest, SealsForTheTargetDeviceAndPostsOneControlFrame) {
  EXPECT_EQ(post_notify(env(), handover(phone.pair_id)), NotifyPost::Posted);
  auto m = sent();
  EXPECT_EQ(*m.get("t")->as_string(), "notify");
  EXPECT_EQ(*m.get("kind")->as_string(), "handover");
  EXPECT_EQ(*m.get("pane_id")->as_string(), "p1");
  // 1'700'000'900 is the seconds time 1'700'000'000 plus 900.
  EXPECT_EQ(m.get("expires_at")->as_i64(), 1'700'000'900);
  const std::string event_id = *m.get("event_id")->as_string();
  EXPECT_EQ(event_id.size(), 43u);
  ASSERT_EQ(m.get("payloads")->as_object()->size(), 1u);
  // Payloads are keyed by device ID, and each one opens with that device's secret. The sealed body
  // repeats the outer event ID and expiry.
  auto opened = yonder::open_notification(phone.secret, *m.get("payloads")->get(phone.id)->as_string());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value().body, "A pane was handed to this device");
  EXPECT_EQ(opened.value().host_name, "desk");
  EXPECT_EQ(opened.value().ts, 1'700'000'000'123);
  EXPECT_EQ(opened.value().event_id, event_id);
  EXPECT_EQ(opened.value().expires_at, 1'700'000'900);
  EXPECT_EQ(opened.value().kind, "handover");
  EXPECT_FALSE(opened.value().event_type);
  EXPECT_EQ(logs.back(), std::make_pair(LogLevel::Info, std::string("CONTROL → notify kind=handover to 1 device(s)")));

  post_notify(env(), handover(phone.pair_id));
  EXPECT_NE(*sent().get("event_id")->as_string(), event_id);
}

// Three rows give NotSealed: a pair ID the account does not hold, a device listed as unreachable,
// and a pair whose secret was removed. None of them logs or queues anything.
TEST_F(NotifyTest, NothingForRowsThatCannotReceive) {
  EXPECT_EQ(post_notify(env(), handover("acct:someone-else")), NotifyPost::NotSealed);
  ASSERT_TRUE(state_put_string_list(*store, kKeyAccountUnreachable, {phone.id}).ok());
  EXPECT_EQ(post_notify(env(), handover(phone.pair_id)), NotifyPost::NotSealed);
  ASSERT_TRUE(state_put_string_list(*store, kKeyAccountUnreachable, {}).ok());
  ASSERT_TRUE(secrets->put(pair_secret_name(phone.pair_id), std::nullopt));
  EXPECT_EQ(post_notify(env(), handover(phone.pair_id)), NotifyPost::NotSealed);
  EXPECT_TRUE(logs.empty());
  EXPECT_EQ(outbox->rx.try_recv().status, RecvStatus::Empty);
}

TEST_F(NotifyTest, NoRelayConnection) {
  socket.reset();
  EXPECT_EQ(post_notify(env(), handover(phone.pair_id)), NotifyPost::Offline);
  EXPECT_EQ(logs.back(), std::make_pair(LogLevel::Warning, std::string("notify: no relay connection to post it on")));
}

TEST_F(NotifyTest, RefusedSendResetsThePendingCount) {
  // 500 stands in for earlier unsent frames. After the refused send, the count must read 0.
  socket->in_flight_counter()->store(500);
  outbox.reset();  // the loop is gone
  EXPECT_EQ(post_notify(env(), handover(phone.pair_id)), NotifyPost::Offline);
  EXPECT_EQ(socket->in_flight(), 0u);
  EXPECT_EQ(logs.back().first, LogLevel::Warning);
}

TEST_F(NotifyTest, RandomFailure) {
  auto e = env();
  // When the random source fails, no event ID can be made, so nothing is sealed and an Error is
  // logged.
  e.random = [](std::span<std::uint8_t>) -> Status { return Error{"no"}; };
  EXPECT_EQ(post_notify(e, handover(phone.pair_id)), NotifyPost::NotSealed);
  EXPECT_EQ(logs.back(), std::make_pair(LogLevel::Error,
                                        std::string("notification ID: could not read 32 random bytes from the OS")));
}

}  // namespace
}  // namespace vorn::yonder_runtime
