/*
 * Tests publish_step, which decides when to build a PUT job whose body maps each recipient device
 * to a sealed pane snapshot. It also tests publish_apply_reply, which records the outcome so later
 * steps wait or resend. The fixture holds the account, one pane "p1", a start time t0 and the
 * captured log lines. Jobs are compared by fingerprint. A job in flight blocks new ones, a change
 * within 15 s waits, and a failed reply imposes a backoff that depends on the reply.
 */
#include "vorn/yonder_runtime/publish/publish.hpp"

#include <gtest/gtest.h>

#include "../state/account_fixture.hpp"
#include "vorn/base/base64.hpp"

namespace vorn::yonder_runtime {
namespace {

using namespace std::chrono_literals;

session_proto::PaneInfo pane(std::string id, std::string tab_title = "shell") {
  session_proto::PaneInfo p;
  p.pane_id = std::move(id);
  p.tab_title = std::move(tab_title);
  p.title = "t";
  p.cols = 80;
  p.rows = 24;
  return p;
}

struct PublishTest : testing::AccountFixture {
  PublishState st;
  std::vector<session_proto::PaneInfo> panes{pane("p1")};
  MonotonicTime t0 = MonotonicTime{} + 100s;
  std::vector<std::string> logs;

  PublishInputs in(MonotonicTime now, bool hosting = true) {
    PublishInputs i;
    i.relay_running = true;
    i.hosting = hosting;
    i.enabled = true;
    i.host_name = "desk";
    i.now = now;
    i.wall_ms = 1'700'000'000'000;
    i.panes = &panes;
    i.log = [this](LogLevel, std::string t) { logs.push_back(std::move(t)); };
    return i;
  }
  std::optional<PublishJob> step(MonotonicTime now, bool hosting = true) {
    return publish_step(st, *store, in(now, hosting));
  }
  // Reports success for the job's fingerprint with no log sink.
  void succeed(const PublishJob& job, MonotonicTime now) {
    publish_apply_reply(st, job.fingerprint, true, "", std::nullopt, now, {});
  }
};

TEST_F(PublishTest, EmptyMapWhenNotHostingThenOnlyOnChanges) {
  // When not hosting, the body is still built, with an empty payloads map. After a success nothing
  // more is sent until the panes change; the tab title change at t0 + 20 s produces a new job.
  auto job = step(t0, false);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->body.dump(), R"({"payloads":{}})");
  EXPECT_FALSE(step(t0 + 1s, false));  // in flight
  succeed(*job, t0 + 1s);
  EXPECT_FALSE(step(t0 + 20s, false));
  panes[0].tab_title = "vim";
  auto again = step(t0 + 20s, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body.dump(), R"({"payloads":{}})");
}

TEST_F(PublishTest, IosDevicesWithRoleDeviceAreRecipients) {
  // Only platform "ios", matched without regard to case, with role "device" is a recipient. The
  // macOS device, the host-role device and the device with no role are left out.
  auto phone = add_device("iOS", "device", false, 1);
  add_device("macos", "device", false, 2);
  add_device("ios", "host", false, 3);
  add_device("ios", std::nullopt, false, 4);
  auto job = step(t0);
  ASSERT_TRUE(job);
  const auto& payloads = *job->body.get("payloads")->as_object();
  ASSERT_EQ(payloads.size(), 1u);
  const std::string sealed = *payloads.at(phone.id).as_string();
  // The sealed value decodes to a 12-byte nonce followed by ciphertext. The ciphertext opens with
  // the key that pane_snapshot_key derives from the device secret, using empty associated data.
  auto raw = base64_decode(sealed).value();
  ASSERT_GT(raw.size(), 28u);
  yonder::Nonce12 nonce{};
  std::copy(raw.begin(), raw.begin() + 12, nonce.begin());
  auto key = pane_snapshot_key(phone.secret).value();
  auto opened = yonder::aead_open(key, nonce, {}, yonder::bytes_of(std::string_view(raw).substr(12)));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()),
            R"({"v":1,"ts":1700000000000,"host_name":"desk","panes":[{"pane_id":"p1","tab_index":0,)"
            R"("tab_title":"shell","title":"t","cols":80,"rows":24,"agent":null,"shareable":false}]})");
  // The fingerprint begins with each recipient ID followed by a newline.
  EXPECT_EQ(job->fingerprint.substr(0, phone.id.size() + 1), phone.id + "\n");
}

TEST_F(PublishTest, ChangeWithinFifteenSecondsWaits) {
  auto job = step(t0);
  succeed(*job, t0 + 1s);
  panes[0].tab_title = "changed";
  // Counted from t0, the change at 14 s waits and the one at 15 s goes out.
  EXPECT_FALSE(step(t0 + 14s));
  EXPECT_TRUE(step(t0 + 15s));
}

TEST_F(PublishTest, FailuresBackOffAndForgetTheFingerprint) {
  auto job = step(t0);
  // A 404 failure logs the code and holds off for 1800 s after the reply at t0 + 1 s.
  publish_apply_reply(st, job->fingerprint, false, "not_found", 404, t0 + 1s, in(t0).log);
  EXPECT_EQ(logs.back(), "pane snapshot PUT failed: not_found");
  EXPECT_FALSE(step(t0 + 1s + 1799s));
  EXPECT_TRUE(step(t0 + 1s + 1800s));

  st = {};
  job = step(t0);
  // A failure with no status waits 60 s after the reply. The fingerprint is forgotten, so the same
  // content is sent again.
  publish_apply_reply(st, job->fingerprint, false, "network", std::nullopt, t0 + 1s, {});
  EXPECT_FALSE(step(t0 + 60s));
  auto same = step(t0 + 61s);
  ASSERT_TRUE(same);  // the same content again
  EXPECT_EQ(same->fingerprint, job->fingerprint);
}

TEST_F(PublishTest, NothingWithoutATrustedAccountOrRelay) {
  // Publishing needs a trusted account with role "device" and a running relay. Each missing part
  // on its own yields no job.
  set_account("pending", "host");
  EXPECT_FALSE(step(t0));
  set_account("trusted", "unknown");
  EXPECT_FALSE(step(t0));
  set_account("trusted", "device");
  auto i = in(t0);
  i.relay_running = false;
  EXPECT_FALSE(publish_step(st, *store, i));
  EXPECT_TRUE(step(t0));
}

TEST_F(PublishTest, SealingFailureLeavesTheDeviceOut) {
  add_device("ios", "device", false);
  auto i = in(t0);
  // When sealing fails, that device is left out and one log line is written, but the job still
  // goes out.
  i.random = [](std::span<std::uint8_t>) -> Status { return Error{"no randomness"}; };
  auto job = publish_step(st, *store, i);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->body.dump(), R"({"payloads":{}})");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("sealing the pane snapshot: ", 0), 0u);
  succeed(*job, t0);
  EXPECT_FALSE(step(t0 + 30s));  // still in the fingerprint: not sent again
}

// Optional members appear only when set. cwd and sidebar come between title and cols. Unset
// members inside sidebar, agent and activity are left out, and "shareable" comes last.
TEST(PublishedPaneTest, OptionalMembers) {
  session_proto::PaneInfo p = pane("p");
  p.cwd = "/home";
  p.sidebar = session_proto::PaneSidebar{"s", {{"m", "k", "T"}}, {}};
  p.agent = session_proto::AgentInfo{"claude", session_proto::AgentState::AwaitingInput, std::nullopt};
  p.activity = session_proto::PaneActivity{std::nullopt, "prompt", session_proto::TaskCount{1, 3}, std::nullopt,
                                           std::nullopt};
  p.shareable = true;
  std::string out;
  JsonWriter w(out);
  write_published_pane(w, p);
  EXPECT_EQ(out, R"({"pane_id":"p","tab_index":0,"tab_title":"shell","title":"t","cwd":"/home",)"
                 R"("sidebar":{"section_id":"s","markers":[{"id":"m","kind":"k","title":"T"}]},"cols":80,"rows":24,)"
                 R"("agent":{"name":"claude","state":"awaiting-input"},"activity":{"prompt":"prompt",)"
                 R"("tasks":{"done":1,"total":3}},"shareable":true})");
}

}  // namespace
}  // namespace vorn::yonder_runtime
