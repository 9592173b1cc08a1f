/*
 * Exercises check_remote_approval and the helpers that build, seal and address relayed approval
 * messages. The fixture adds one trusted controller and a pending approval for request 7, whose
 * expiry is 60 seconds past the test clock. answer() builds the inner JSON a controller sends.
 * outer() seals that JSON with a key into a remote.approval envelope. check() runs the verifier
 * against the store, the host id, the fixed clock and the pending table. The tests change one
 * inner or outer field at a time and expect either a decision or a rejection.
 */
#include "vorn/yonder_runtime/approval/relayed_approval.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "../state/account_fixture.hpp"
#include "vorn/yonder/notification.hpp"

namespace vorn::yonder_runtime {
namespace {

// Fixed time passed to the verifier as now; every expiry in these tests is an offset from it.
constexpr std::int64_t kNow = 1'700'000'000;
// A 43-character token; the forgery list rejects 42 and 44 characters, so the length is part of
// what the verifier checks.
const std::string kToken(43, 'T');

struct RelayedApprovalTest : testing::AccountFixture {
  testing::AccountDevice ctl;
  // Pending approvals keyed by request id, each holding the token, the allowed recipients and the
  // expiry.
  RelayedApprovals relayed;

  void SetUp() override {
    AccountFixture::SetUp();
    // The last argument true makes the device a controller; test 132 shows a device added with
    // false is refused as not a controller.
    ctl = add_device("macos", "device", true);
    // Request 7 is pending, only ctl may answer it, and its expiry equals the one answer() writes,
    // so a genuine answer matches on every field.
    relayed[7] = RelayedApproval{kToken, {ctl.id}, kNow + 60};
  }

  JsonValue answer(bool allow = true) {
    JsonValue m = JsonValue::object();
    m["v"] = 1;
    m["type"] = "answer";
    m["fromDeviceId"] = ctl.id;
    m["hostDeviceId"] = host_id;
    m["requestId"] = 7;
    m["token"] = kToken;
    m["expiresAt"] = kNow + 60;
    m["allow"] = allow;
    return m;
  }
  // from is taken from ctl.id at call time, so a test that reassigns ctl changes the sender named
  // in the envelope. The inner JSON travels as the notification body, sealed with key.
  JsonValue outer(const JsonValue& inner, const Key32& key) {
    JsonValue o = JsonValue::object();
    o["t"] = "remote.approval";
    o["from"] = ctl.id;
    o["type"] = "answer";
    o["from_role"] = "device";
    yonder::NotificationPayload carrier;
    carrier.title = "Vorn remote approval";
    carrier.body = inner.dump();
    o["payload"] = *yonder::seal_notification(key, carrier);
    return o;
  }
  // Every check uses the same clock and pending table, so a test only changes the message or the
  // relayed entry.
  std::optional<ApprovalAnswer> check(const JsonValue& o) {
    return check_remote_approval(*store, o, host_id, kNow, relayed);
  }
};

TEST_F(RelayedApprovalTest, GenuineAnswerDecides) {
  auto a = check(outer(answer(true), ctl.secret));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->request_id, 7u);
  EXPECT_TRUE(a->allow);
  // A deny answer is accepted as well; only the allow field of the result differs.
  EXPECT_FALSE(check(outer(answer(false), ctl.secret))->allow);
  // 65 seconds ahead is still inside the window.
  relayed[7].expires_at = kNow + 65;
  // The inner expiry must match the pending record, so both move to kNow + 65; kNow + 66 is
  // rejected as too far ahead in the forgery list.
  auto in = answer();
  in["expiresAt"] = kNow + 65;
  EXPECT_TRUE(check(outer(in, ctl.secret)));
}

TEST_F(RelayedApprovalTest, EveryForgedVariantIsDropped) {
  auto stranger = *yonder::DeviceIdentity::generate();
  // Used to seal a payload under a key other than the sender's.
  Key32 wrong_key{};
  wrong_key[0] = 1;
  struct Forgery {
    const char* what;
    std::function<void(JsonValue& inner, JsonValue& outer)> change;
    // true when the change touches the inner message or the envelope headers, so the payload is
    // sealed again from the changed inner; false when the change already replaced the payload,
    // which must stay as written.
    bool reseal = true;
  };
  const Forgery forgeries[] = {
      {"sender without trusted keys", [&](JsonValue&, JsonValue& o) { o["from"] = stranger.device_id(); }},
      {"sender missing", [&](JsonValue&, JsonValue& o) { o.as_object()->erase("from"); }},
      {"payload not sealed", [&](JsonValue&, JsonValue& o) { o["payload"] = R"({"v":1})"; }, false},
      {"payload sealed under another key",
       [&](JsonValue& i, JsonValue& o) {
         yonder::NotificationPayload c;
         c.body = i.dump();
         o["payload"] = *yonder::seal_notification(wrong_key, c);
       },
       false},
      {"payload too long", [&](JsonValue&, JsonValue& o) { o["payload"] = std::string(4097, 'A'); }, false},
      {"inner sender differs", [&](JsonValue& i, JsonValue&) { i["fromDeviceId"] = stranger.device_id(); }},
      {"version 2", [&](JsonValue& i, JsonValue&) { i["v"] = 2; }},
      {"token of 42 characters", [&](JsonValue& i, JsonValue&) { i["token"] = std::string(42, 'T'); }},
      {"token of 44 characters", [&](JsonValue& i, JsonValue&) { i["token"] = std::string(44, 'T'); }},
      {"other token", [&](JsonValue& i, JsonValue&) { i["token"] = std::string(43, 'U'); }},
      {"expired", [&](JsonValue& i, JsonValue&) { i["expiresAt"] = kNow; }},
      {"too far ahead", [&](JsonValue& i, JsonValue&) { i["expiresAt"] = kNow + 66; }},
      {"expiry of another request", [&](JsonValue& i, JsonValue&) { i["expiresAt"] = kNow + 59; }},
      {"fractional expiry", [&](JsonValue& i, JsonValue&) { i["expiresAt"] = 1'700'000'060.5; }},
      {"negative request id", [&](JsonValue& i, JsonValue&) { i["requestId"] = -7; }},
      {"unknown request", [&](JsonValue& i, JsonValue&) { i["requestId"] = 8; }},
      {"another host", [&](JsonValue& i, JsonValue&) { i["hostDeviceId"] = stranger.device_id(); }},
      {"outer type differs", [&](JsonValue&, JsonValue& o) { o["type"] = "request"; }},
      {"outer type missing", [&](JsonValue&, JsonValue& o) { o.as_object()->erase("type"); }},
      {"inner type resolved",
       [&](JsonValue& i, JsonValue& o) {
         i["type"] = "resolved";
         o["type"] = "resolved";
       }},
      {"claimed role differs", [&](JsonValue&, JsonValue& o) { o["from_role"] = "host"; }},
      {"claimed role missing", [&](JsonValue&, JsonValue& o) { o.as_object()->erase("from_role"); }},
      {"allow not a boolean", [&](JsonValue& i, JsonValue&) { i["allow"] = "true"; }},
      {"allow missing", [&](JsonValue& i, JsonValue&) { i.as_object()->erase("allow"); }},
  };
  for (const auto& f : forgeries) {
    JsonValue inner = answer();
    JsonValue o = outer(inner, ctl.secret);
    f.change(inner, o);
    if (f.reseal) {
      // outer() rewrites from, type and from_role, so the changed headers are saved first and
      // copied back afterwards. A header the change erased is erased again, so the resealed
      // envelope keeps the forgery.
      const JsonValue keep = o;
      o = outer(inner, ctl.secret);
      for (const char* k : {"from", "type", "from_role"}) {
        if (const JsonValue* v = keep.get(k))
          o[k] = *v;
        else
          o.as_object()->erase(k);
      }
    }
    // what names the forgery in the failure message when one is accepted.
    EXPECT_FALSE(check(o)) << f.what;
  }
}

// Each device is tried with a sealed, otherwise genuine answer, so only its controller flag, its
// claimed role or its recipient status can cause the rejection.
TEST_F(RelayedApprovalTest, SenderMustBeAControllerWithRoleDeviceAndARecipient) {
  auto not_ctl = add_device("ios", "device", false);
  relayed[7].recipients.insert(not_ctl.id);
  auto hosty = add_device("linux", "host", true);
  relayed[7].recipients.insert(hosty.id);
  // Trusted and a controller, but never added to recipients, so it fails only the recipient check.
  auto absent = add_device("macos", "device", true);  // never asked

  auto from = [&](const testing::AccountDevice& d, std::string role) {
    auto in = answer();
    in["fromDeviceId"] = d.id;
    // outer() names ctl as the sender, so ctl is reassigned to d; this stays in effect for the
    // rest of the test.
    ctl = d;
    auto o = outer(in, d.secret);
    o["from_role"] = role;
    return o;
  };
  EXPECT_FALSE(check(from(not_ctl, "device"))) << "not a controller";
  EXPECT_FALSE(check(from(hosty, "host"))) << "role host";
  EXPECT_FALSE(check(from(absent, "device"))) << "not among the recipients";
}

TEST_F(RelayedApprovalTest, UntrustedOwnAccountTrustsNoOne) {
  // With the account set to pending, trusted_device_keys yields nothing even for the controller,
  // so a correctly sealed answer is rejected.
  set_account("pending", "host");
  EXPECT_FALSE(trusted_device_keys(*store, ctl.id));
  EXPECT_FALSE(check(outer(answer(), ctl.secret)));
}

TEST_F(RelayedApprovalTest, RecipientsAreTrustedControllersOtherThanTheAsker) {
  auto asker = add_device("ios", "device", true, 2);
  auto plain = add_device("ios", "device", false, 3);
  // The asker is excluded although it is a trusted controller, and plain is excluded as a
  // non-controller, which leaves only ctl.
  auto r = approval_recipients(*store, asker.id, host_id);
  EXPECT_EQ(r, std::vector<std::string>{ctl.id});
  (void)plain;
}

TEST_F(RelayedApprovalTest, MessagesAndCarrier) {
  ApprovalAsk ask{5, "dev", "Phone", "ios", "pair-x", "p1", "shell"};
  auto req = approval_request_message(*store, ask, host_id, "desk", kToken, kNow + 60);
  // The expected text lists keys in sorted order, and both fromDeviceId and hostDeviceId carry the
  // host's id.
  EXPECT_EQ(req.dump(),
            "{\"deviceId\":\"dev\",\"deviceName\":\"Phone\",\"expiresAt\":1700000060,\"fromDeviceId\":\"" + host_id +
                "\",\"hostDeviceId\":\"" + host_id +
                "\",\"hostName\":\"desk\",\"paneId\":\"p1\",\"paneTitle\":\"shell\",\"permission\":\"view\","
                "\"platform\":\"ios\",\"requestId\":5,\"token\":\"" +
                kToken + "\",\"type\":\"request\",\"v\":1}");
  // Sealed with the recipient controller's key, which is the key open_notification needs below.
  auto sealed = seal_approval_message(ctl.secret, req, "desk", kNow);
  ASSERT_TRUE(sealed.ok());
  auto opened = yonder::open_notification(ctl.secret, sealed.value());
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value().title, "Vorn remote approval");
  EXPECT_EQ(opened.value().body, req.dump());
  EXPECT_EQ(opened.value().pane_id, "p1");
  // The carrier timestamp is in milliseconds: kNow 1,700,000,000 becomes 1,700,000,000,000.
  EXPECT_EQ(opened.value().ts, kNow * 1000);

  auto resolved = approval_resolved_message(5, host_id, RelayedApproval{kToken, {}, kNow + 60}, "timeout");
  EXPECT_EQ(*resolved.get("outcome")->as_string(), "timeout");
  // The post body copies the message's type field; a message without one yields type null, as the
  // next check shows.
  EXPECT_EQ(approval_post_body("d", "s", resolved).dump(), R"({"payload":"s","to_device_id":"d","type":"resolved"})");
  EXPECT_EQ(approval_post_body("d", "s", JsonValue::object()).dump(),
            R"({"payload":"s","to_device_id":"d","type":null})");
}

}  // namespace
}  // namespace vorn::yonder_runtime
