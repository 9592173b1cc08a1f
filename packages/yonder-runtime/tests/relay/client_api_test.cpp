// Each relay API call: the exact method, percent-encoded path and body it
// sends, and the record it reads from the reply.
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"

namespace vorn::yonder_runtime {
namespace {

using vorn::testing::RelayDouble;

// What the relay double recorded for one request. has_content_type notes whether a content-type
// header was present.
struct Sent {
  std::string method, path, body;
  bool has_content_type = false;
};

// Reads the double's record of the most recent request; the fields are dereferenced as always
// present.
Sent last_sent(RelayDouble& relay) {
  auto r = relay.last_request();
  return {*r.get("method")->as_string(), *r.get("path")->as_string(), *r.get("body")->as_string(),
          r.get("headers")->get("content-type") != nullptr};
}

// Paths gain the "/v1" prefix, and each path segment is percent-encoded: space is %20, "/" is %2F,
// "?" is %3F, ":" is %3A and the UTF-8 é is %C3%A9. POSTs without a body send "{}" with a content
// type, while GET and DELETE send no body and no content type.
TEST(RelayApi, EachCallSendsItsMethodPathAndBody) {
  RelayDouble relay;
  auto c = client_for(relay.base_url());
  struct Case {
    std::function<bool()> call;
    Sent sent;
  } cases[] = {
      {[&] { return c->relay_get_me().ok(); }, {"GET", "/v1/me", ""}},
      {[&] { return c->relay_pair_new(std::nullopt).ok(); }, {"POST", "/v1/pair/new", "{}", true}},
      {[&] { return c->relay_pair_new(ShareRequest{}).ok(); },
       {"POST", "/v1/pair/new", R"({"kind":"share","ttl_seconds":null})", true}},
      {[&] { return c->relay_pair_new(ShareRequest{600}).ok(); },
       {"POST", "/v1/pair/new", R"({"kind":"share","ttl_seconds":600})", true}},
      {[&] { return c->relay_pair_claim("a b/c").ok(); }, {"POST", "/v1/pair/a%20b%2Fc/claim", "{}", true}},
      {[&] { return c->relay_pair_claim_account_only("K-1").ok(); },
       {"POST", "/v1/pair/K-1/claim", R"({"account_only":true})", true}},
      {[&] { return c->relay_pair_confirm("K?1", std::nullopt).ok(); }, {"POST", "/v1/pair/K%3F1/confirm", "{}", true}},
      {[&] { return c->relay_pair_confirm("K1", "p 9").ok(); },
       {"POST", "/v1/pair/K1/confirm", R"({"pair_id":"p 9"})", true}},
      {[&] { return c->relay_pair_revoke("K\xc3\xa9").ok(); }, {"POST", "/v1/pair/K%C3%A9/revoke", "{}", true}},
      {[&] { return c->relay_list_pairs().ok(); }, {"GET", "/v1/pairs", ""}},
      {[&] { return c->relay_delete_pair("acct:x/y").ok(); }, {"DELETE", "/v1/pair/acct%3Ax%2Fy", ""}},
      {[&] { return c->relay_auth_link_code().ok(); }, {"POST", "/v1/auth/link_code", "{}", true}},
      {[&] { return c->relay_auth_logout().ok(); }, {"POST", "/v1/auth/logout", "{}", true}},
      {[&] { return c->relay_logout_wipe(true).ok(); }, {"POST", "/v1/auth/logout", R"({"wipe_backups":true})", true}},
      {[&] {
         // The generic call keeps the query string as given and writes the JSON with its keys
         // sorted, so "b","a" becomes "a","b".
         return c->relay_call_generic("PUT", "/account/devices/x?wipe=1", *JsonValue::parse(R"({"b":1,"a":2})")).ok();
       },
       {"PUT", "/v1/account/devices/x?wipe=1", R"({"a":2,"b":1})", true}},
      {[&] { return c->relay_call_generic("GET", "/device-code/poll", std::nullopt).ok(); },
       {"GET", "/v1/device-code/poll", ""}},
  };
  // Each call must succeed against the double's default replies before its request is compared.
  for (const auto& k : cases) {
    EXPECT_TRUE(k.call()) << k.sent.path;
    Sent s = last_sent(relay);
    EXPECT_EQ(s.method, k.sent.method);
    EXPECT_EQ(s.path, k.sent.path);
    EXPECT_EQ(s.body, k.sent.body) << k.sent.path;
    EXPECT_EQ(s.has_content_type, k.sent.has_content_type) << k.sent.path;
  }
}

TEST(RelayApi, RepliesAreReadIntoTheirRecords) {
  RelayDouble relay;
  auto c = client_for(relay.base_url());
  // Replies come in two forms, an object with named fields or an array whose order stands for the
  // fields. A missing optional field reads as empty, and a missing peer name reads as "".
  relay.cmd(R"({"cmd":"set","replies":{
    "/v1/pair/new":{"code":"C1","other":true},
    "/v1/pair/C1/claim":{"host":{"device_id":"h","name":"Host"},"pair_id":"p1","kind":"guest","account_linked":true},
    "/v1/pair/C1/confirm":["p2",null,{"device_id":"d","platform":"ios","sign_pk":"s","kx_pk":"k"}],
    "/v1/pairs":[{"pair_id":"p1","peer":{"device_id":"a"}},["p2",["b","B","linux",null,null],"account"]]}})");
  auto pn = c->relay_pair_new(std::nullopt);
  ASSERT_TRUE(pn.ok());
  EXPECT_EQ(pn->code, "C1");
  EXPECT_FALSE(pn->kind);
  EXPECT_FALSE(pn->expires_at);
  auto claim = c->relay_pair_claim("C1");
  ASSERT_TRUE(claim.ok()) << claim.error().message;
  EXPECT_EQ(claim->host.device_id, "h");
  EXPECT_EQ(claim->host.name, "Host");
  EXPECT_EQ(*claim->kind, "guest");
  EXPECT_TRUE(claim->account_linked);
  EXPECT_FALSE(claim->account_on_confirm);
  auto confirm = c->relay_pair_confirm("C1", std::nullopt);
  ASSERT_TRUE(confirm.ok()) << confirm.error().message;
  EXPECT_EQ(confirm->pair_id, "p2");
  EXPECT_EQ(confirm->peer.platform, "ios");
  EXPECT_EQ(confirm->peer.name, "");
  auto pairs = c->relay_list_pairs();
  ASSERT_TRUE(pairs.ok()) << pairs.error().message;
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].peer.device_id, "a");
  EXPECT_FALSE((*pairs)[0].kind);
  EXPECT_EQ(*(*pairs)[1].kind, "account");
}

// A reply that does not fit its record becomes a RelayError with code "network" and status 0. Its
// message is the call's prefix followed by the decoder's text. starts_with is used because some
// texts, such as confirm's "invalid length", continue past what is checked.
TEST(RelayApi, RepliesThatDoNotFitAreNetworkErrorsWithThePrefix) {
  struct Case {
    const char* replies;
    std::function<RelayError(HttpsRelayClient&)> call;
    const char* message;
  } cases[] = {
      {R"({"/v1/pair/new":{"kind":"x"}})", [](HttpsRelayClient& c) { return c.relay_pair_new(std::nullopt).error(); },
       "pair/new: missing field `code`"},
      {R"({"/v1/pair/new":{"code":"c","expires_at":1.5}})",
       [](HttpsRelayClient& c) { return c.relay_pair_new(std::nullopt).error(); },
       "pair/new: invalid type: floating point `1.5`, expected i64"},
      {R"({"/v1/pair/new":5})", [](HttpsRelayClient& c) { return c.relay_pair_new(std::nullopt).error(); },
       "pair/new: invalid type: integer `5`, expected struct PairNew"},
      {R"({"/v1/pair/X/claim":{"pair_id":"p"}})", [](HttpsRelayClient& c) { return c.relay_pair_claim("X").error(); },
       "claim: missing field `host`"},
      {R"({"/v1/pair/X/claim":{"host":{"name":"n"},"pair_id":"p"}})",
       [](HttpsRelayClient& c) { return c.relay_pair_claim("X").error(); }, "claim: missing field `device_id`"},
      {R"({"/v1/pair/X/confirm":["p"]})",
       [](HttpsRelayClient& c) { return c.relay_pair_confirm("X", std::nullopt).error(); }, "confirm: invalid length "},
      {R"({"/v1/pairs":{}})", [](HttpsRelayClient& c) { return c.relay_list_pairs().error(); },
       "pairs: invalid type: map, expected a sequence"},
      {R"({"/v1/pairs":[{"pair_id":"p","peer":{"device_id":"d"}},{"pair_id":"q","peer":{"name":"x"}}]})",
       [](HttpsRelayClient& c) { return c.relay_list_pairs().error(); }, "pairs: missing field `device_id`"},
  };
  for (const auto& k : cases) {
    // Each case gets a fresh double, so the replies set for one case do not carry over to the
    // next.
    RelayDouble relay;
    relay.cmd(std::string(R"({"cmd":"set","replies":)") + k.replies + "}");
    auto c = client_for(relay.base_url());
    RelayError e = k.call(*c);
    EXPECT_EQ(e.code, "network");
    EXPECT_EQ(e.status, 0);
    EXPECT_TRUE(e.message.starts_with(k.message)) << e.message;
  }
}

}  // namespace
}  // namespace vorn::yonder_runtime
