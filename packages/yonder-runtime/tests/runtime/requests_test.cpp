// The managed-host gate, method matching, the parameter readers, and the
// order of the tick's steps, on a RuntimeState built in place.
#include <gtest/gtest.h>

#include "../state/state_fixture.hpp"
#include "vorn/yonder_runtime/runtime/loop.hpp"
#include "vorn/yonder_runtime/runtime/tick.hpp"
#include "vorn/yonder_runtime/shared/state.hpp"

namespace vorn::yonder_runtime {
namespace {

// Builds a RuntimeState over a JSON store in a temporary directory; events go to a vector and
// started workers are recorded only by name.
struct StateHarness : ::testing::Test {
  testing::TestDir dir;
  ManualClock clock;
  std::shared_ptr<FileSecretStore> secrets = std::make_shared<FileSecretStore>(dir / "yonder-secrets.json");
  std::unique_ptr<RuntimeState> state;
  std::vector<RuntimeEvent> events;
  std::vector<std::string> workers;

  void SetUp() override {
    auto store = state_open(dir / "yonder-state.json", StateFormat::Json, secrets, clock);
    ASSERT_TRUE(store.ok());
    state = std::make_unique<RuntimeState>(std::move(*store));
    state->deps.clock = &clock;
    // Workers are counted, never run.
    state->deps.start_thread = [this](std::string name, std::function<void()>) -> Result<std::thread> {
      workers.push_back(std::move(name));
      return std::thread();
    };
    state->sink = [this](RuntimeEvent e) { events.push_back(std::move(e)); };
  }

  // Sends one RemoteRequest with reply id 5 and settles. Exactly one event is expected, and it
  // must be a Reply carrying id 5; otherwise an empty JsonValue comes back and the EXPECTs report
  // the failure.
  JsonValue call(std::string_view method, JsonValue params = JsonValue::object()) {
    events.clear();
    handle_message(*state, msg::RemoteRequest{std::string(method), std::move(params), 5});
    settle_pending(*state);
    EXPECT_EQ(events.size(), 1u) << method;
    if (events.empty() || !std::holds_alternative<ev::Reply>(events[0])) return JsonValue();
    EXPECT_EQ(std::get<ev::Reply>(events[0]).reply_id, 5u);
    return std::get<ev::Reply>(events[0]).value;
  }
};

// Gives the reply's "error" member when it is a string, and "" for a success reply or a non-string
// error.
std::string code_of(const JsonValue& v) {
  const JsonValue* e = v.get("error");
  return e && e->as_string() ? *e->as_string() : "";
}

// A managed host refuses every remote.* name, including unknown and miscased ones, except
// remote.account.refresh, which falls through to unsupported, and devices.setPermission, which
// reaches validation. Unmanaged, method names must match exactly: case and a trailing space both
// count.
TEST_F(StateHarness, TheManagedGateAndExactMethodNames) {
  const std::string refused =
      R"({"error":"managed_host","message":"Managed hosts cannot control devices or administer the account."})";
  struct Case {
    bool managed;
    const char* method;
    std::string expect;  // the whole reply, or an error code
  };
  const Case cases[] = {
      {true, "remote.setEnabled", refused},
      {true, "remote.security.status", refused},
      {true, "remote.nonsense", refused},
      {true, "remote.Status", refused},
      {true, "remote.account.refresh",
       R"({"error":"unsupported","message":"Unknown command: remote.account.refresh"})"},
      {false, "remote.Status", R"({"error":"unsupported","message":"Unknown command: remote.Status"})"},
      {false, "remote.status ", R"({"error":"unsupported","message":"Unknown command: remote.status "})"},
      {true, "remote.devices.setPermission", "validation_failed"},
      {false, "remote.setEnabled", R"({"config":{"remote-access":false}})"},
  };
  for (const auto& c : cases) {
    state->options.managed = c.managed;
    JsonValue reply = call(c.method);
    // An expectation starting with '{' is a whole reply compared by its dump; anything else is
    // just an error code.
    if (c.expect.front() == '{')
      EXPECT_EQ(reply.dump(), c.expect) << c.method;
    else
      EXPECT_EQ(code_of(reply), c.expect) << c.method << " " << reply.dump();
  }
}

// Only a non-negative integer is accepted as the requestId: 7, "7" or "+7". The rejected inputs
// are a sign with no digits, a minus sign, trailing letters, a fraction, non-object params, and
// "18446744073709551616", which is 2^64 and so overflows 64 bits. Accepted ids reach the lookup
// and get not_found, because nothing is waiting.
TEST_F(StateHarness, PaneOpenedReadsItsRequestId) {
  const char* missing = R"({"error":"validation_failed","message":"requestId is required"})";
  const char* gone = R"({"error":"not_found","message":"That request is no longer waiting."})";
  for (const char* params : {R"({"requestId":7})", R"({"requestId":"7"})", R"({"requestId":"+7"})"})
    EXPECT_EQ(call("remote.pane.opened", *JsonValue::parse(params)).dump(), gone) << params;
  for (const char* params :
       {R"({"requestId":"-7"})", R"({"requestId":"7a"})", R"({"requestId":7.5})", R"({"requestId":-7})", "[]", "null",
        R"({"requestId":"+"})", R"({"requestId":"18446744073709551616"})"})
    EXPECT_EQ(call("remote.pane.opened", *JsonValue::parse(params)).dump(), missing) << params;
}

// param_text trims whitespace, including no-break and em spaces, and gives nullopt for a blank
// value, a non-string, an absent key, or non-object params. flexible_bool accepts a padded "true"
// in any case and a real bool, but not "yes" or null.
TEST(RemoteParams, TextAndBooleanReaders) {
  auto p = *JsonValue::parse(
      "{\"blank\":\" \\u00a0\\t\",\"padded\":\"\\u2003 x y \\n\",\"num\":3,"
      "\"t\":\" TrUe \",\"f\":false,\"no\":\"yes\",\"n\":null}");
  EXPECT_EQ(param_text(p, "blank"), std::nullopt);
  EXPECT_EQ(param_text(p, "padded"), "x y");
  EXPECT_EQ(param_text(p, "num"), std::nullopt);
  EXPECT_EQ(param_text(p, "absent"), std::nullopt);
  EXPECT_EQ(flexible_bool(p.get("t")), true);
  EXPECT_EQ(flexible_bool(p.get("f")), false);
  EXPECT_EQ(flexible_bool(p.get("no")), std::nullopt);
  EXPECT_EQ(flexible_bool(p.get("n")), std::nullopt);
  EXPECT_EQ(flexible_bool(p.get("absent")), std::nullopt);
  EXPECT_EQ(param_text(JsonValue::array(), "padded"), std::nullopt);
}

TEST_F(StateHarness, StatusShowsTheOptionsAndChangesNothing) {
  state->device_id = std::string(43, 'A');
  state->options.device_name = "box";
  state->options.enabled = true;
  state->options.takeover = Takeover::Always;
  state->account = std::make_shared<SharedAccount>();
  state->relay_socket = yonder_transport::relay_outbox_new().first;
  std::string before = testing::read_file(dir / "yonder-state.json");
  JsonValue s = call("remote.status");
  EXPECT_EQ(*s.get("takeover")->as_string(), "always");
  EXPECT_EQ(s.get("enabled")->as_bool(), true);
  EXPECT_EQ(*s.get("device")->get("hostKind")->as_string(), "daemon");
  EXPECT_EQ(testing::read_file(dir / "yonder-state.json"), before);
}

// Runs n ticks, the i-th with unix time 1'700'000'000 + i and i seconds of monotonic time. The
// trace is cleared each time, so only the last tick's steps are returned. tick_trace is unset
// afterwards so later ticks do not write into the local vector.
std::vector<std::string> tick(RuntimeState& state, int n) {
  std::vector<std::string> trace;
  state.tick_trace = &trace;
  for (int i = 0; i < n; ++i) {
    trace.clear();
    runtime_tick(state, msg::Tick{1'700'000'000u + static_cast<unsigned>(i), MonotonicTime(std::chrono::seconds(i))});
  }
  state.tick_trace = nullptr;
  return trace;
}

TEST_F(StateHarness, TickStepsRunInOrderWithTheirPeriods) {
  const std::vector<std::string> every = {
      "clocks",          "keep_deadlines",       "output_progress", "attach_approvals",        "pane_requests",
      "grace_deadlines", "connection_deadlines", "pane_sizes",      "expired_sealed_requests", "resolved_requests",
      "tunnel_windows",  "joined_sessions",      "pair_work",       "pending_unpairs",         "publish_pane_list"};
  EXPECT_EQ(tick(*state, 1), every);
  EXPECT_EQ(state->tick_count, 1u);
  EXPECT_EQ(state->now_unix, 1'700'000'000u);

  // Builds the expected trace for a tick with extra periodic steps: idle_limit goes before
  // expired_sealed_requests, pairs_poll before pair_work, and share_sweep then trust_refresh
  // before publish_pane_list.
  auto with = [&](std::vector<std::string> steps) {
    std::vector<std::string> out;
    for (const auto& s : every) {
      if (s == "expired_sealed_requests" && std::count(steps.begin(), steps.end(), "idle_limit"))
        out.push_back("idle_limit");
      if (s == "pair_work" && std::count(steps.begin(), steps.end(), "pairs_poll")) out.push_back("pairs_poll");
      if (s == "publish_pane_list") {
        if (std::count(steps.begin(), steps.end(), "share_sweep")) out.push_back("share_sweep");
        if (std::count(steps.begin(), steps.end(), "trust_refresh")) out.push_back("trust_refresh");
      }
      out.push_back(s);
    }
    return out;
  };
  // Ticks 2..5: the fifth polls pairs.
  EXPECT_EQ(tick(*state, 4), with({"pairs_poll"}));
  // Tick 30 without hosting, idle limit or relay: only the pairs poll is due.
  EXPECT_EQ(tick(*state, 25), with({"pairs_poll"}));
  state->hosting = true;
  state->options.session_timeout_minutes = 1;
  // With hosting and a one-minute timeout, tick 60 (30 + 30) runs the idle limit, the pairs poll
  // and the share sweep.
  EXPECT_EQ(tick(*state, 30), with({"idle_limit", "pairs_poll", "share_sweep"}));
  // Tick 600 with the inbox stopped skips the trust refresh; tick 1200 with it running does not.
  EXPECT_EQ(tick(*state, 540), with({"idle_limit", "pairs_poll", "share_sweep"}));
  state->relay_thread.running = true;
  // Tick 1199 (600 + 599) has no periodic step due; the next call brings the count to 1200.
  EXPECT_EQ(tick(*state, 599), with({}));
  EXPECT_EQ(tick(*state, 1), with({"idle_limit", "pairs_poll", "share_sweep", "trust_refresh"}));
  EXPECT_EQ(state->tick_count, 1200u);
  EXPECT_EQ(workers, std::vector<std::string>{"yonder-api"});  // the forced account fetch
}

// A 32-bit maximum plus one tick comes back to 0.
TEST_F(StateHarness, TheTickCounterWraps) {
  state->tick_count = 0xffffffffu;
  tick(*state, 1);
  EXPECT_EQ(state->tick_count, 0u);
}

}  // namespace
}  // namespace vorn::yonder_runtime
