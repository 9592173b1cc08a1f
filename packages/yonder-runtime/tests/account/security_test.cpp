/*
 * Tests for the account security helpers. They parse method parameters into actions or validation
 * errors, normalize codes, turn timestamps into JSON, reshape account request rows, and run
 * security calls against the scripted FakeRelay. Parameter tests feed JSON into
 * security_action_from and check either the action or the error message. Call tests script relay
 * replies and then check both the JSON result and the exact recorded call sequence, including
 * where the token is forgotten.
 */
#include "vorn/yonder_runtime/account/security.hpp"

#include <gtest/gtest.h>

#include "fake_relay.hpp"

namespace vorn::yonder_runtime {
namespace {

JsonValue J(std::string_view text) { return JsonValue::parse(text).value(); }

// Returns the message of a validation error, or an empty string when the parameters produced an
// action.
std::string action_error(std::string_view method, std::string_view params) {
  auto r = security_action_from(method, J(params));
  if (auto* e = std::get_if<JsonValue>(&r)) return *e->get("message")->as_string();
  return "";
}

TEST(SecurityParamsTest, ValidationErrors) {
  struct Case {
    std::string_view method, params, message;
  } cases[] = {
      {"remote.security.totp.enable", "{}", "code is required"},
      {"remote.security.totp.enable", R"({"code":7})", "code is required"},
      {"remote.security.totp.disable", R"({"code":" - -\u3000"})", "code is required"},
      {"remote.security.recovery.regenerate", R"({"code":""})", "code is required"},
      {"remote.security.setVerify", R"({"on":0})", "on must be true or false"},
      {"remote.security.setVerify", R"({"on":"no"})", "on must be true or false"},
      {"remote.security.setVerify", "{}", "on must be true or false"},
      {"remote.security.decide", R"({"approve":true})", "requestId is required"},
      {"remote.security.decide", R"({"requestId":"  ","approve":true})", "requestId is required"},
      {"remote.security.decide", R"({"requestId":"r1","approve":null})", "approve is required"},
      {"remote.security.decide", R"({"requestId":"r1"})", "approve is required"},
      {"remote.security.verify", R"({"code":"123456","method":"TOTP"})", "method must be totp or recovery"},
      {"remote.security.verify", R"({})", "code is required"},
  };
  // Every case must also carry the "validation_failed" error kind.
  for (const auto& c : cases) {
    EXPECT_EQ(action_error(c.method, c.params), c.message) << c.method << " " << c.params;
    auto r = security_action_from(c.method, J(c.params));
    EXPECT_EQ(*std::get<JsonValue>(r).get("error")->as_string(), "validation_failed");
  }
}

TEST(SecurityParamsTest, ActionsFromParams) {
  // A six-digit code with a space becomes totp with the space removed. A code with letters becomes
  // recovery, upper-cased and with its dash removed.
  auto verify = std::get<SecurityAction>(security_action_from("remote.security.verify", J(R"({"code":"123 456"})")));
  EXPECT_EQ(std::get<security::Verify>(verify).method, "totp");
  EXPECT_EQ(std::get<security::Verify>(verify).code, "123456");
  auto rec = std::get<SecurityAction>(security_action_from("remote.security.verify", J(R"({"code":"ab-cd9"})")));
  EXPECT_EQ(std::get<security::Verify>(rec).method, "recovery");
  EXPECT_EQ(std::get<security::Verify>(rec).code, "ABCD9");

  // A string "False " with a trailing space reads as false, and no code is set.
  auto off = std::get<SecurityAction>(security_action_from("remote.security.setVerify", J(R"({"on":"False "})")));
  EXPECT_FALSE(std::get<security::SetVerify>(off).on);
  EXPECT_FALSE(std::get<security::SetVerify>(off).code);

  // The request id is trimmed, and an approve string other than true reads as a denial. A missing
  // or null approve is a validation error instead.
  auto deny = std::get<SecurityAction>(
      security_action_from("remote.security.decide", J(R"({"requestId":" r1 ","approve":"maybe"})")));
  EXPECT_EQ(std::get<security::Decide>(deny).request_id, "r1");
  EXPECT_FALSE(std::get<security::Decide>(deny).approve);

  EXPECT_EQ(normalize_code(" ab-c\u00a0d\u1680e "), "ABCDE");
  // Only six plain digits were shown to infer totp; letters or a seventh digit give recovery.
  EXPECT_EQ(infer_verify_method("12345a"), "recovery");
  EXPECT_EQ(infer_verify_method("1234567"), "recovery");
}

// Values up to 100000000000 read as seconds and larger ones as milliseconds, so 1700000000999
// lands on the same second as 1700000000. Strings pass through unless empty. Zero, negatives,
// fractions, booleans and one past the largest signed 64-bit value give null.
TEST(SecurityParamsTest, Timestamps) {
  struct Case {
    std::string_view json, want;
  } cases[] = {
      {"1700000000", "\"2023-11-14T22:13:20Z\""},
      {"1700000000999", "\"2023-11-14T22:13:20Z\""},
      {"100000000000", "\"5138-11-16T09:46:40Z\""},
      {"100000000001", "\"1973-03-03T09:46:40Z\""},
      {"\"whenever\"", "\"whenever\""},
      {"\"\"", "null"},
      {"0", "null"},
      {"-5", "null"},
      {"1.5", "null"},
      {"9223372036854775808", "null"},
      {"true", "null"},
  };
  for (const auto& c : cases) {
    auto v = J(c.json);
    EXPECT_EQ(timestamp_json(&v).dump(), c.want) << c.json;
  }
  EXPECT_TRUE(timestamp_json(nullptr).is_null());
}

TEST(SecurityParamsTest, AccountRequestRows) {
  // Both snake_case rows with a nested subject and flat subject_kind/subject_id rows are accepted.
  // A non-object entry still yields a row, with null fields and kind "device".
  auto rows = parse_account_requests(J(R"({"requests":[
    {"request_id":"r1","subject":{"kind":"device","device_id":"d1","name":"Phone","platform":"ios","ip_hint":"1.2.3.4"},
     "created_at":1700000000,"expires_at":1700000060000,"wait_until":5,"failed_codes":0},
    {"requestId":7,"subject_kind":"device","subject_id":"d2","failed_codes":2},
    "junk"]})"));
  ASSERT_EQ(rows.as_array()->size(), 3u);
  const auto& a = (*rows.as_array())[0];
  // expires_at is in milliseconds and wait_until in seconds. A failed_codes of 0 is left out of
  // the row.
  EXPECT_EQ(a.dump(), R"({"createdAt":"2023-11-14T22:13:20Z","deviceId":"d1","expiresAt":"2023-11-14T22:14:20Z",)"
                      R"("ipHint":"1.2.3.4","kind":"device","name":"Phone","platform":"ios","requestId":"r1",)"
                      R"("waitUntil":"1970-01-01T00:00:05Z"})");
  const auto& b = (*rows.as_array())[1];
  // A numeric requestId is not accepted as an id and becomes null.
  EXPECT_TRUE(b.get("requestId")->is_null());
  EXPECT_EQ(*b.get("deviceId")->as_string(), "d2");
  EXPECT_EQ(b.get("failedCodes")->as_u64(), 2u);
  EXPECT_EQ((*rows.as_array())[2].dump(),
            R"({"createdAt":null,"deviceId":null,"expiresAt":null,"ipHint":null,"kind":"device","name":null,)"
            R"("platform":null,"requestId":null})");
  // Input that is not an object gives an empty array.
  EXPECT_TRUE(parse_account_requests(J("5")).as_array()->empty());
}

TEST(SecurityCallTest, PendingDeviceSkipsTheSecurityCalls) {
  testing::FakeRelay relay;
  // With trust "pending" only GET /me is made, and the result lists the four verification methods
  // with the other fields null.
  relay.replies.emplace("GET /me", J(R"({"account":{"trust":"pending"},"verification":{"request_id":"v1"}})"));
  auto r = account_security_call(relay, security::Status{});
  EXPECT_EQ(r.result.dump(),
            R"({"recoveryCodesLeft":null,"requests":[],"thisDevice":{"trust":"pending","verification":)"
            R"({"expiresAt":null,"methods":["device","totp","recovery","wait"],"requestId":"v1"}},)"
            R"("totp":{"enabled":null},"verifyNewDevices":null})");
  EXPECT_EQ(relay.calls, std::vector<std::string>{"GET /me"});
  EXPECT_FALSE(r.account_changed);
}

TEST(SecurityCallTest, StatusFromTolerantReplies) {
  testing::FakeRelay relay;
  // A reply without trust reads as trusted. verify_new_devices of -3 gives true, a totp enabled of
  // 2.5 gives false, and a string recovery count passes through unchanged.
  relay.replies.emplace("GET /me", J(R"({"account":{}})"));
  relay.replies.emplace("GET /account/security",
                        J(R"({"verify_new_devices":-3,"totp":{"enabled":2.5},"recovery_codes_left":"x"})"));
  relay.replies.emplace("GET /account/requests", J(R"([{"request_id":"r"}])"));
  auto status = security_status_json(relay);
  EXPECT_EQ(*status.get("thisDevice")->get("trust")->as_string(), "trusted");
  EXPECT_EQ(status.get("verifyNewDevices")->as_bool(), true);
  EXPECT_EQ(status.get("totp")->get("enabled")->as_bool(), false);
  EXPECT_EQ(*status.get("recoveryCodesLeft")->as_string(), "x");
  EXPECT_EQ(status.get("requests")->as_array()->size(), 1u);

  // An account of null gives not_signed_in.
  relay.replies.insert_or_assign("GET /me", J(R"({"account":null})"));
  EXPECT_EQ(*security_status_json(relay).get("error")->as_string(), "not_signed_in");
}

TEST(SecurityCallTest, ActionsPostTheNormalizedCodes) {
  testing::FakeRelay relay;
  relay.replies.emplace("GET /me", J(R"({"account":{"trust":"trusted"}})"));
  relay.replies.emplace("GET /account/security", J("{}"));
  relay.replies.emplace("GET /account/requests", J("[]"));
  relay.replies.emplace("POST /account/verify", J("{}"));
  relay.replies.emplace("POST /account/totp/enable", J(R"({"recovery_codes":null})"));
  relay.replies.emplace("POST /account/requests/a%2Fb", J("{}"));

  auto v = account_security_call(relay, security::Verify{"totp", "123456"});
  EXPECT_TRUE(v.account_changed);
  EXPECT_TRUE(v.refresh_account);
  // The verify posts the normalized code and method, then forgets the token before the status call
  // authenticates again.
  EXPECT_EQ(relay.calls[0], R"(POST /account/verify {"code":"123456","method":"totp"})");
  EXPECT_EQ(relay.calls[1], "forget");  // before the status authenticates again

  auto e = account_security_call(relay, security::TotpEnable{"654321"});
  // The totp reply's field comes back in camelCase, still null.
  EXPECT_EQ(e.result.dump(), R"({"recoveryCodes":null})");

  relay.calls.clear();
  account_security_call(relay, security::Decide{"a/b", true});
  // The request id is percent-encoded in the path, so "a/b" stays one path segment.
  EXPECT_EQ(relay.calls[0], R"(POST /account/requests/a%2Fb {"approve":true})");

  // TotpDisable has no scripted reply, so the fake's network failure surfaces as the "network"
  // error and the account is not marked changed.
  auto failed = account_security_call(relay, security::TotpDisable{"1"});
  EXPECT_EQ(*failed.result.get("error")->as_string(), "network");
  EXPECT_FALSE(failed.account_changed);
}

TEST(SecurityParamsTest, SignOutAndRemoveDevice) {
  // The string "TRUE" counts as true, and either spelling of the key set to true wins. A number 1
  // does not count.
  EXPECT_TRUE(sign_out_wipe_flag(J(R"({"wipe_backups":"TRUE"})")));
  EXPECT_TRUE(sign_out_wipe_flag(J(R"({"wipe_backups":false,"wipeBackups":true})")));
  EXPECT_FALSE(sign_out_wipe_flag(J(R"({"wipe_backups":1})")));
  // The space and the slash in the device id are percent-encoded, and the wipe flag becomes a
  // query parameter.
  EXPECT_EQ(remove_device_path("a b/c", true), "/account/devices/a%20b%2Fc?wipe=true");
}

}  // namespace
}  // namespace vorn::yonder_runtime
