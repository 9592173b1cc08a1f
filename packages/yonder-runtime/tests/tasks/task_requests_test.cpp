// The settings, approval-answer, account and security methods of an
// unmanaged runtime, on a RuntimeState built in place; relay calls go to a
// scripted relay and workers run inline.
#include <gtest/gtest.h>

#include "../account/fake_relay.hpp"
#include "../state/account_fixture.hpp"
#include "vorn/yonder/notification.hpp"
#include "vorn/yonder_runtime/shared/hooks.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/tasks/tasks.hpp"
#include "vorn/yonder_transport/relay/socket.hpp"

namespace vorn::yonder_runtime {
namespace {

// Test texts must be valid JSON, since the parse result is unwrapped with value() without a check.
JsonValue J(std::string_view text) { return JsonValue::parse(text).value(); }

// Moves the AccountFixture's store into a fresh RuntimeState. Requests then go through
// handle_message as if from a remote caller, and replies come back as events.
struct TaskRequests : testing::AccountFixture {
  std::unique_ptr<RuntimeState> state;
  std::shared_ptr<testing::FakeRelay> relay = std::make_shared<testing::FakeRelay>();
  // Receives the messages the inline workers send through state->sender. call drains it after each
  // request.
  Receiver<RuntimeMessage> inbox;
  std::vector<RuntimeEvent> events;

  void SetUp() override {
    AccountFixture::SetUp();
    // db is pointed at the runtime's store, so the fixture helpers such as add_device and
    // set_account write to the store the requests read rather than the moved-from one.
    state = std::make_unique<RuntimeState>(std::move(*store));
    db = &state->store;
    state->identity = host;
    state->device_id = host_id;
    state->options.managed = false;
    state->options.device_name = "desk";
    // Matches the wall clock the store fixture sets. RemoteAnswer's expiry of 1'700'000'030 is 30
    // s after it.
    state->now_unix = 1'700'000'000;
    state->relay = relay;
    state->deps.clock = &clock;
    // Relay calls run inline; nothing else (the inbox) starts.
    state->deps.start_thread = [](std::string name, std::function<void()> body) -> Result<std::thread> {
      if (name != "yonder-api") return Error{"not in this test"};
      body();
      return std::thread();
    };
    auto [tx, rx] = make_channel<RuntimeMessage>();
    state->sender = std::move(tx);
    inbox = std::move(rx);
    // The sink only appends; call clears events first, so each call sees only its own events.
    state->sink = [this](RuntimeEvent e) { events.push_back(std::move(e)); };
  }

  // The reply to one request, after the workers' messages were handled.
  JsonValue call(std::string_view method, JsonValue params = JsonValue::object()) {
    // The request id is always 5. Replies may come straight from the handler or only after worker
    // messages are handled, so the inbox is drained until try_recv fails, settling after each
    // message.
    events.clear();
    handle_message(*state, msg::RemoteRequest{std::string(method), std::move(params), 5});
    settle_pending(*state);
    for (auto next = inbox.try_recv(); next.ok(); next = inbox.try_recv()) {
      handle_message(*state, std::move(*next.value));
      settle_pending(*state);
    }
    // Only the first Reply counts. With none, the failure is non-fatal and a null JSON is
    // returned.
    for (auto& e : events)
      if (auto* r = std::get_if<ev::Reply>(&e)) return r->value;
    ADD_FAILURE() << "no reply to " << method;
    return nullptr;
  }
  // Falls back to the whole reply dump when there is no string "message", so an unexpected success
  // still shows in the mismatch.
  std::string message_of(std::string_view method, std::string_view params = "{}") {
    JsonValue r = call(method, J(params));
    const JsonValue* m = r.get("message");
    return m && m->as_string() ? *m->as_string() : r.dump();
  }
};

// Each case checks the config value to be stored. enabled " TRUE " is trimmed and case-folded to
// true, while the number 1 gives false. A missing mode means "ask", and an unknown mode is a
// validation error. Minutes that are negative, non-numeric or fractional store 0, while "+15" is
// read as 15.
TEST_F(TaskRequests, SettingsAnswerWhatToStore) {
  struct Case {
    std::string_view method, params, reply;
  } cases[] = {
      {"remote.setEnabled", R"({"enabled":" TRUE "})", R"({"config":{"remote-access":true}})"},
      {"remote.setEnabled", R"({"enabled":1})", R"({"config":{"remote-access":false}})"},
      {"remote.setTakeover", R"({"mode":"ASK"})", R"({"config":{"remote-access-takeover":"ask"}})"},
      {"remote.setTakeover", "{}", R"({"config":{"remote-access-takeover":"ask"}})"},
      {"remote.setTakeover", R"({"mode":" Always "})", R"({"config":{"remote-access-takeover":"always"}})"},
      {"remote.setTakeover", R"({"mode":"sometimes"})",
       R"({"error":"validation_failed","message":"takeover must be off, ask or always"})"},
      {"remote.setSessionTimeout", R"({"minutes":-5})", R"({"config":{"remote-access-session-timeout":0}})"},
      {"remote.setSessionTimeout", R"({"minutes":"abc"})", R"({"config":{"remote-access-session-timeout":0}})"},
      {"remote.setSessionTimeout", R"({"minutes":2.5})", R"({"config":{"remote-access-session-timeout":0}})"},
      {"remote.setSessionTimeout", R"({"minutes":"+15"})", R"({"config":{"remote-access-session-timeout":15}})"},
      {"remote.setSessionTimeout", R"({"minutes":"-15"})", R"({"config":{"remote-access-session-timeout":0}})"},
      {"remote.setSessionTimeout", R"({"minutes":30})", R"({"config":{"remote-access-session-timeout":30}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.method, J(c.params)).dump(), c.reply) << c.method << c.params;
}

// Checks the happy path first, so the blocked calls below fail only because of the save.
TEST_F(TaskRequests, FailedSavesAreNotReportedAsDone) {
  EXPECT_EQ(call("remote.intro.dismiss", J(R"({"choice":"later"})")).dump(), "{}");
  EXPECT_EQ(state_get_kv(state->store, kKeyIntroShown), "later");
  EXPECT_EQ(call("remote.account.recordWipe").dump(), R"({"ok":true})");
  EXPECT_TRUE(state->tasks.wipe_recorded);

  state->tasks.wipe_recorded = false;
  ASSERT_TRUE(state_put_kv(state->store, kKeyWipePending, std::nullopt).ok());
  for (const char* method : {"remote.intro.dismiss", "remote.account.recordWipe", "remote.account.wipeAck"}) {
    // block_saves runs on every loop pass because a failed save undoes the block.
    block_saves();  // a failed save clears the block again
    EXPECT_EQ(call(method).get("error")->dump(), "\"save_failed\"") << method;
  }
  // A failed save leaves the in-memory flag untouched, and the stored intro choice keeps its
  // earlier "later".
  EXPECT_FALSE(state->tasks.wipe_recorded);
  EXPECT_EQ(state_get_kv(state->store, kKeyIntroShown), "later");
}

// The choice "verify" turns into one relay POST with verify_new_devices true, and an
// AccountChanged event is emitted.
TEST_F(TaskRequests, IntroChoiceTurnsVerificationOnThroughTheRelay) {
  relay->replies.emplace("POST /account/security", J("{}"));
  EXPECT_EQ(call("remote.intro.dismiss", J(R"({"choice":"verify"})")).dump(), "{}");
  EXPECT_EQ(relay->calls, std::vector<std::string>{R"(POST /account/security {"verify_new_devices":true})"});
  bool changed = false;
  for (auto& e : events) changed |= std::holds_alternative<ev::AccountChanged>(e);
  EXPECT_TRUE(changed);
}

// A code of only space and dash counts as missing and is refused before any relay call. The setup
// reply is passed through with its keys sorted. The unscripted GET /me error text from the fake
// relay becomes the reply message.
TEST_F(TaskRequests, SecurityMethods) {
  EXPECT_EQ(message_of("remote.security.totp.enable", R"({"code":" - "})"), "code is required");
  EXPECT_TRUE(relay->calls.empty());
  relay->replies.emplace("POST /account/totp/setup", J(R"({"secret":"S","otpauthUrl":"otpauth://x"})"));
  EXPECT_EQ(call("remote.security.totp.setup").dump(), R"({"otpauthUrl":"otpauth://x","secret":"S"})");
  EXPECT_EQ(message_of("remote.security.status"), "no reply scripted for GET /me");

  // With no stored account, status and verify both answer with the sign-in message, before any
  // relay call.
  ASSERT_TRUE(state_put_kv(state->store, kKeyAccount, std::nullopt).ok());
  EXPECT_EQ(message_of("remote.security.status"), "Sign in to use your account's devices.");
  EXPECT_EQ(message_of("remote.security.verify", R"({"code":"123456"})"), "Sign in to use your account's devices.");
}

// Both checks are local: a missing deviceId and this device's own id are refused without a relay
// call.
TEST_F(TaskRequests, RemoveDeviceChecks) {
  EXPECT_EQ(message_of("remote.account.removeDevice"), "deviceId is required");
  EXPECT_EQ(message_of("remote.account.removeDevice", R"({"deviceId":")" + host_id + R"("})"),
            "That is this device. Sign out instead of removing it.");
  EXPECT_TRUE(relay->calls.empty());
}

// Each case fails on input or lookup checks. A requestId of "-1" counts as missing. Unknown
// request ids 3 and 4 are "no longer waiting", and a pair id that matches no paired device is
// named in the message.
TEST_F(TaskRequests, SessionMethodChecks) {
  struct Case {
    std::string_view method, params, message;
  } cases[] = {
      {"remote.attach.answer", "{}", "requestId is required"},
      {"remote.attach.answer", R"({"requestId":4,"allow":true})", "That request is no longer waiting."},
      {"remote.pane.opened", R"({"requestId":"-1"})", "requestId is required"},
      {"remote.pane.opened", R"({"requestId":3,"paneId":"p"})", "That request is no longer waiting."},
      {"remote.pane.size", "{}", "paneId is required"},
      {"remote.handover", R"({"paneId":"p"})", "paneId and pairId are required"},
      {"remote.handover", R"({"paneId":"p","pairId":"nope"})", "No paired device nope"},
      {"remote.sessions.disconnect", "{}", "pairId is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of(c.method, c.params), c.message) << c.method << c.params;

  // A device added with the last argument false is refused as a handover target.
  auto plain = add_device("ios", "device", false);
  EXPECT_EQ(message_of("remote.handover", R"({"paneId":"p","pairId":")" + plain.pair_id + R"("})"),
            "Only a trusted GUI device can receive a handover.");
  auto direct = add_device("ios", "device", false);
  auto row = *state_get_pair(state->store, direct.pair_id);
  row.kind = PairKind::Pair;  // paired by a link, not listed as a controller
  ASSERT_TRUE(state_upsert_pair(state->store, row).ok());
  EXPECT_EQ(message_of("remote.handover", R"({"paneId":"p","pairId":")" + direct.pair_id + R"("})"),
            "Only a trusted GUI device can receive a handover.");
  // The third device passes the device checks, so the next refusal comes from hosting being off.
  auto ctl = add_device("macos", "device", true);
  EXPECT_EQ(message_of("remote.handover", R"({"paneId":"p","pairId":")" + ctl.pair_id + R"("})"),
            "Remote Access is off, so that device could not open the pane.");
  // With hosting on, the refusal moves to the relay step, because there is no relay socket.
  state->hosting = true;
  EXPECT_EQ(message_of("remote.handover", R"({"paneId":"p","pairId":")" + ctl.pair_id + R"("})"),
            "Not connected to the relay.");
  EXPECT_EQ(state->tasks.handovers.size(), 1u);  // recorded before the post
  // The inbox connection is still listed but its loop has gone (the relay
  // dropped it a moment ago): that is no failure to seal.
  state->relay_socket = yonder_transport::relay_outbox_new().first;
  EXPECT_EQ(message_of("remote.handover", R"({"paneId":"p","pairId":")" + ctl.pair_id + R"("})"),
            "Not connected to the relay.");
  // With the loop there, the same handover is posted.
  auto [socket, outbox] = yonder_transport::relay_outbox_new();
  state->relay_socket = socket;
  JsonValue posted = call("remote.handover", J(R"({"paneId":"p","pairId":")" + ctl.pair_id + R"("})"));
  EXPECT_EQ(posted.dump(), R"({"ok":true})");
  EXPECT_TRUE(outbox.rx.try_recv().ok());
}

// The published pane is 100x30, and device_name "desk" from SetUp becomes the claimant. extend as
// the string "true" gives "extended" by desk. Leaving extend out gives "host" with no "by". A pane
// not published gives a null size and taken false.
TEST_F(TaskRequests, PaneSizeClaimOfThePublishedPane) {
  session_proto::PaneInfo pane;
  pane.pane_id = "p1";
  pane.cols = 100;
  pane.rows = 30;
  state->published_panes = {pane};
  runtime_apply_host_settings(*state);  // the size table learns the host's name
  EXPECT_EQ(call("remote.pane.size", J(R"({"paneId":"p1","extend":"true"})")).dump(),
            R"({"size":{"by":"desk","cols":100,"mode":"extended","pane_id":"p1","rows":30},"taken":true})");
  EXPECT_EQ(call("remote.pane.size", J(R"({"paneId":"p1"})")).dump(),
            R"({"size":{"cols":100,"mode":"host","pane_id":"p1","rows":30},"taken":true})");
  EXPECT_EQ(call("remote.pane.size", J(R"({"paneId":"other","extend":true})")).dump(),
            R"({"size":null,"taken":false})");
}

// Adds a second host device and one sealed request waiting for it. The request is keyed by
// format_colon_triple(host id, 9, token) and expires 30 s after now_unix.
struct RemoteAnswer : TaskRequests {
  testing::AccountDevice other_host;
  const std::string token = std::string(43, 'k');
  void SetUp() override {
    TaskRequests::SetUp();
    other_host = add_device("linux", "host", false);
    JsonValue pending = JsonValue::object();
    pending["expiresAt"] = 1'700'000'030;
    state->tasks.sealed_requests[format_colon_triple(other_host.id, 9, token)] = pending;
  }
  // requestId is sent as the string "9" while the key was built from the number 9, so the string
  // form must match it.
  JsonValue params(bool allow = true) {
    JsonValue p = JsonValue::object();
    p["hostDeviceId"] = other_host.id;
    p["requestId"] = "9";
    p["token"] = token;
    p["allow"] = allow;
    return p;
  }
};

// A wrong token builds a different key and finds nothing. At now_unix equal to expiresAt the
// request already counts as expired.
TEST_F(RemoteAnswer, Checks) {
  EXPECT_EQ(message_of("remote.attach.remoteAnswer", R"({"requestId":9})"),
            "hostDeviceId, requestId and token are required");
  JsonValue p = params();
  p["token"] = std::string(43, 'x');
  EXPECT_EQ(*call("remote.attach.remoteAnswer", p).get("message")->as_string(), "That request is no longer waiting.");
  state->now_unix = 1'700'000'030;
  EXPECT_EQ(*call("remote.attach.remoteAnswer", params()).get("message")->as_string(), "That request expired.");
}

// The relay call is recorded as "POST path body", so the body is parsed from its first '{'. The
// payload must open with the other host's secret and carry this device's id, the answer and the
// original expiresAt.
TEST_F(RemoteAnswer, DeliveredAnswerResolvesTheRequest) {
  relay->replies.emplace("POST /account/approval-message", J(R"({"delivered":true})"));
  EXPECT_EQ(call("remote.attach.remoteAnswer", params(true)).dump(), "{}");
  ASSERT_EQ(relay->calls.size(), 1u);
  auto body = J(relay->calls[0].substr(relay->calls[0].find('{')));
  EXPECT_EQ(*body.get("to_device_id")->as_string(), other_host.id);
  EXPECT_EQ(*body.get("type")->as_string(), "answer");
  auto opened = yonder::open_notification(other_host.secret, *body.get("payload")->as_string());
  ASSERT_TRUE(opened.ok());
  auto inner = J(opened.value().body);
  EXPECT_EQ(*inner.get("fromDeviceId")->as_string(), host_id);
  EXPECT_EQ(inner.get("allow")->as_bool(), true);
  EXPECT_EQ(inner.get("expiresAt")->as_i64(), 1'700'000'030);
  EXPECT_TRUE(state->tasks.sealed_requests.empty());
  bool resolved = false;
  for (auto& e : events)
    if (auto* r = std::get_if<ev::RequestResolved>(&e)) resolved = r->outcome == "allowed" && r->request_id == 9;
  EXPECT_TRUE(resolved);
}

// A reply that says queued instead of delivered is host_offline and keeps the request waiting. An
// account whose trust is pending is refused as not_trusted before the relay is called.
TEST_F(RemoteAnswer, UndeliveredOrUntrusted) {
  relay->replies.emplace("POST /account/approval-message", J(R"({"queued":true})"));
  EXPECT_EQ(*call("remote.attach.remoteAnswer", params()).get("error")->as_string(), "host_offline");
  EXPECT_EQ(state->tasks.sealed_requests.size(), 1u);

  set_account("pending", "host");
  relay->calls.clear();
  EXPECT_EQ(*call("remote.attach.remoteAnswer", params()).get("error")->as_string(), "not_trusted");
  EXPECT_TRUE(relay->calls.empty());
}

}  // namespace
}  // namespace vorn::yonder_runtime
