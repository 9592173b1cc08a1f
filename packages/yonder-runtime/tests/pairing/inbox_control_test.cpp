// Relay inbox control messages as a daemon host takes them.
#include "vorn/yonder_runtime/pairing/inbox_control.hpp"

#include "pairing_fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::PairingFixture;

// The shared pairing fixture; control feeds one raw message text to the inbox.
struct InboxControl : PairingFixture {};

TEST_F(InboxControl, PongIsSilentEverythingElseIsLoggedAndGuiOnlyTypesIgnored) {
  control(R"({"t":"pong"})");
  EXPECT_TRUE(events.empty());
  // A missing or non-string t, types handled only by a GUI host, pair.claimed and unknown types
  // each give exactly one log line with the message re-dumped in key order, and no relay calls.
  for (const char* m : {R"({"x":1})", R"({"t":5})", R"({"t":"sync.sealed_request"})",
                        R"({"t":"account.trust_request"})", R"({"t":"pair.claimed","kind":"pair","code":"C"})",
                        R"({"t":"pair.claimed","kind":"share","code":"C"})", R"({"t":"no.such.type"})"}) {
    events.clear();
    control(m);
    EXPECT_EQ(logs(), std::vector<std::string>{"CONTROL ← " + JsonValue::parse(m)->dump()}) << m;
  }
  EXPECT_TRUE(relay->calls.empty());
}

TEST_F(InboxControl, RelayBlockedNamesItsReason) {
  control(R"({"t":"relay.blocked"})");
  // A missing reason is written as a question mark.
  EXPECT_TRUE(logged("the relay refused this session: ?", LogLevel::Warning));
  control(R"({"t":"relay.blocked","reason":"quota"})");
  EXPECT_TRUE(logged("the relay refused this session: quota", LogLevel::Warning));
}

TEST_F(InboxControl, SignInResultsRefreshTheAccount) {
  sign_in();
  control(R"({"t":"device-code.resolved","status":"denied"})");
  // A denied sign-in makes no relay calls.
  EXPECT_TRUE(relay->calls.empty());
  hold_workers = true;
  control(R"({"t":"device-code.resolved","status":"approved"})");
  // Approval counts one forget on the relay and queues two jobs, which stay held.
  EXPECT_EQ(relay->forgets, 1);
  EXPECT_EQ(held.size(), 2u);  // the account record and the roster
  held.clear();
  // The held jobs never ran, so the in-flight flag is reset by hand before account.linked, which
  // forgets again and queues one job.
  state->account_fetch_in_flight = false;
  control(R"({"t":"account.linked"})");
  EXPECT_EQ(relay->forgets, 2);
  EXPECT_EQ(held.size(), 1u);
}

TEST_F(InboxControl, StreamsNotificationsAndApprovalsGoToTheirHandlers) {
  std::vector<std::string> seen;
  auto hook = [&](std::string name) {
    return [&seen, name](RuntimeState&, const JsonValue& m) { seen.push_back(name + " " + m.dump()); };
  };
  state->pairing.hooks.client_attached = hook("attached");
  state->pairing.hooks.client_detached = hook("detached");
  state->pairing.hooks.notify = hook("notify");
  state->pairing.hooks.remote_approval = hook("approval");
  control(R"({"t":"client.attached","stream_id":1})");
  control(R"({"t":"client.detached"})");
  control(R"({"t":"notify"})");
  control(R"({"t":"remote.approval"})");
  // Each handler gets the whole message, shown in dump's key order.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(attached {"stream_id":1,"t":"client.attached"})",
                                            R"(detached {"t":"client.detached"})", R"(notify {"t":"notify"})",
                                            R"(approval {"t":"remote.approval"})"}));
}

}  // namespace
}  // namespace vorn::yonder_runtime
