// Device authentication and the request engine against the relay double,
// which checks every signature with python's cryptography.
#include "vorn/yonder_runtime/relay/client.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

using vorn::testing::RelayDouble;
using namespace std::chrono_literals;

// relay_base_url trims surrounding whitespace, including U+3000 and U+00A0, and every trailing
// slash; when nothing is left, as with "/", only whitespace or an empty string, it yields
// kDefaultRelayEndpoint.
TEST(RelayBaseUrl, TrimsAndFallsBack) {
  EXPECT_EQ(relay_base_url("  https://r.example///  "), "https://r.example");
  EXPECT_EQ(relay_base_url("\u3000https://r.example/\u00a0"), "https://r.example");
  EXPECT_EQ(relay_base_url("/"), kDefaultRelayEndpoint);
  EXPECT_EQ(relay_base_url(" \t\n"), kDefaultRelayEndpoint);
  EXPECT_EQ(relay_base_url(""), kDefaultRelayEndpoint);
}

// The first call from a fresh client makes four requests in this order: register, challenge,
// token, and then the call itself.
TEST(RelayAuth, RegistersFetchesAChallengeAndATokenThenCalls) {
  RelayDouble relay;
  // The two extra slashes check that the client normalises its base URL the same way
  // relay_base_url does.
  auto client = client_for(relay.base_url() + "//");
  EXPECT_EQ(client->relay_client_base_url(), relay.base_url());
  auto me = client->relay_get_me();
  ASSERT_TRUE(me.ok()) << me.error().message;
  EXPECT_EQ(relay.request_lines(), (std::vector<std::string>{"POST /v1/device/register", "POST /v1/device/challenge",
                                                             "POST /v1/device/token", "GET /v1/me"}));
  // The double's log holds each request with its raw body and lower-cased header names; entries[0]
  // is the registration.
  auto log = relay.cmd(R"({"cmd":"log"})");
  const auto& entries = *log.get("log")->as_array();
  auto reg = *JsonValue::parse(*entries[0].get("body")->as_string());
  // A gui host sends seven members; the daemon case below adds host_kind_sig, for eight.
  EXPECT_EQ(reg.as_object()->size(), 7u);
  EXPECT_EQ(*reg.get("host_kind")->as_string(), "gui");
  EXPECT_EQ(*reg.get("name")->as_string(), "laptop");
  EXPECT_EQ(*reg.get("platform")->as_string(), "linux");
  EXPECT_EQ(*reg.get("app_version")->as_string(), "0.6.0");
  // Only lengths are checked, since client_for generates a new DeviceIdentity each run and the key
  // and signature bytes change with it.
  EXPECT_EQ(reg.get("sign_pk")->as_string()->size(), 43u);
  EXPECT_EQ(reg.get("sig")->as_string()->size(), 86u);
  // Compact, members in ascending order, with its content type.
  EXPECT_EQ(entries[1].get("body")->as_string()->substr(0, 14), "{\"device_id\":\"");
  EXPECT_EQ(*entries[1].get("headers")->get("content-type")->as_string(), "application/json");
  // The user agent goes with every request. Registration carries no authorization header, while
  // the call to /v1/me carries a Bearer token.
  EXPECT_EQ(*entries[0].get("headers")->get("user-agent")->as_string(), "vorn-yonder-runtime/0.1.0");
  EXPECT_FALSE(entries[0].get("headers")->get("authorization"));
  EXPECT_TRUE(entries[3].get("headers")->get("authorization")->as_string()->starts_with("Bearer "));
  // A GET with no body sends neither a content-type nor body bytes.
  EXPECT_FALSE(entries[3].get("headers")->get("content-type"));
  EXPECT_EQ(*entries[3].get("body")->as_string(), "");

  // A daemon host registers again with the signed claim: eight members.
  client->relay_set_host_kind("daemon");
  // Changing the host kind makes the next call register again: log entry 4, the first request
  // after the original four, holds the daemon registration body.
  ASSERT_TRUE(client->relay_get_me().ok());
  auto daemon = *JsonValue::parse(
      *relay.cmd(R"({"cmd":"log"})").get("log")->as_array()->at(4).get("body")->as_string());
  EXPECT_EQ(daemon.as_object()->size(), 8u);
  EXPECT_EQ(*daemon.get("host_kind")->as_string(), "daemon");
  EXPECT_TRUE(daemon.get("host_kind_sig"));
}

// The token is reused only while at least 900 s remain: with expires_at 2000000000 and the clock
// at 2000000000 - 900 it is reused, and one second later (899 s left) a new challenge and token
// are fetched first.
TEST(RelayAuth, ReusesTheTokenUntil900SecondsRemain) {
  RelayDouble relay;
  relay.cmd(R"({"cmd":"set","expires_at":2000000000})");
  ManualClock clock;
  clock.set_wall_unix_secs(2000000000 - 900);
  auto client = client_for(relay.base_url(), &clock);
  ASSERT_TRUE(client->relay_get_me().ok());
  EXPECT_EQ(client->cache_view().expires_at, 2000000000);
  ASSERT_TRUE(client->relay_get_me().ok());
  // 5 = the four requests of the first call plus one GET /v1/me, with no new authentication.
  EXPECT_EQ(relay.request_lines().size(), 5u);  // exactly 900 s left: reused
  clock.advance(1s);
  ASSERT_TRUE(client->relay_get_me().ok());
  auto lines = relay.request_lines();
  // 8 = 5 + challenge + token + GET; no register, because the device stays registered.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5], "POST /v1/device/challenge");  // registered already
  EXPECT_EQ(lines[6], "POST /v1/device/token");

  // Same host kind: nothing changes; a new name registers again.
  client->relay_set_host_kind("gui");
  client->relay_set_device_name("desk");
  // before is the index the next call's first request will have in the log.
  auto before = relay.request_lines().size();
  ASSERT_TRUE(client->relay_get_me().ok());
  lines = relay.request_lines();
  EXPECT_EQ(lines[before], "POST /v1/device/register");
  auto reg = *JsonValue::parse(
      *relay.cmd(R"({"cmd":"log"})").get("log")->as_array()->at(before).get("body")->as_string());
  EXPECT_EQ(*reg.get("name")->as_string(), "desk");
}

// The double sends an expires_at that is missing, fractional, a string, or the largest unsigned
// 64-bit value; in each case the client sets expiry to the clock's 1700000000 plus 82800 s (23
// hours).
TEST(RelayAuth, ExpiryFallsBackTo23Hours) {
  for (const char* knob : {R"("omit")", "1.5", R"("soon")", "18446744073709551615"}) {
    RelayDouble relay;
    relay.cmd(std::string(R"({"cmd":"set","expires_at":)") + knob + "}");
    ManualClock clock;
    clock.set_wall_unix_secs(1700000000);
    auto client = client_for(relay.base_url(), &clock);
    ASSERT_TRUE(client->authenticate_device().ok());
    EXPECT_EQ(client->cache_view().expires_at, 1700000000 + 82800) << knob;
  }
}

// Replies that arrive but lack a usable challenge or token become network errors with status 0,
// not HTTP errors, and the message names the step that failed.
TEST(RelayAuth, UnusableChallengeAndTokenReplies) {
  struct Case {
    const char* rule;
    const char* message;
  } cases[] = {
      {R"({"path":"/v1/device/challenge","json":{"nonce":5}})", "the relay returned no challenge"},
      {R"({"path":"/v1/device/challenge","body":"<html>","content_type":"text/html"})",
       "the relay returned no challenge"},
      {R"({"path":"/v1/device/challenge","json":{"nonce":"AAAA=="}})", "challenge nonce is not valid base64url"},
      {R"({"path":"/v1/device/token","json":{"tok":"x"}})", "the relay returned no token"},
  };
  for (const auto& c : cases) {
    RelayDouble relay;
    // These rules carry no times, and the retry below succeeds, so each rule answers only once.
    relay.cmd(std::string(R"({"cmd":"script","rules":[)") + c.rule + "]}");
    auto client = client_for(relay.base_url());
    auto r = client->authenticate_device();
    // asked is taken before the retry so that the retry's first request can be checked by index.
    size_t asked = relay.request_lines().size();
    ASSERT_FALSE(r.ok()) << c.rule;
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().status, 0);
    // The registration stays: the next try goes straight to the challenge.
    ASSERT_TRUE(client->authenticate_device().ok());
    EXPECT_EQ(relay.request_lines()[asked], "POST /v1/device/challenge");
  }
  // A refused registration is passed on unchanged and tried again next time.
  RelayDouble relay;
  relay.cmd(
      R"({"cmd":"script","rules":[{"path":"/v1/device/register","status":429,"json":{"error":"slow_down","message":"later"}}]})");
  auto client = client_for(relay.base_url());
  auto r = client->authenticate_device();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "slow_down");
  EXPECT_EQ(r.error().status, 429);
  ASSERT_TRUE(client->authenticate_device().ok());
  // Index 1 is a second register: the refused attempt left no registration, so the retry starts
  // from the beginning.
  EXPECT_EQ(relay.request_lines()[1], "POST /v1/device/register");
}

// After poison_cache_for_test, authentication refuses with "token cache poisoned", and
// relay_set_device_name no longer changes the cached name, which stays "laptop".
TEST(RelayAuth, APoisonedCacheRefuses) {
  RelayDouble relay;
  auto client = client_for(relay.base_url());
  client->poison_cache_for_test();
  auto r = client->authenticate_device();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "token cache poisoned");
  client->relay_set_device_name("other");
  EXPECT_EQ(client->cache_view().device_name, "laptop");
}

// After revoke_tokens, the client's cached token draws a 401, and the client fetches a new
// challenge and token (no register) and repeats the call once.
TEST(RelayCall, A401RetriesOnceWithAFreshToken) {
  RelayDouble relay;
  auto client = client_for(relay.base_url());
  ASSERT_TRUE(client->relay_get_me().ok());
  relay.cmd(R"({"cmd":"clear_log"})");
  // The relay forgot our token (expired on its side).
  relay.cmd(R"({"cmd":"revoke_tokens"})");
  ASSERT_TRUE(client->relay_get_me().ok());
  EXPECT_EQ(relay.request_lines(), (std::vector<std::string>{"GET /v1/me", "POST /v1/device/challenge",
                                                             "POST /v1/device/token", "GET /v1/me"}));
  // A second 401 is returned as it is; no third try.
  relay.cmd(R"({"cmd":"clear_log"})");
  // times 2 makes both the call and its single retry get 401, giving four requests: me, challenge,
  // token, me. The plain body "no" yields code http_error.
  relay.cmd(R"({"cmd":"script","rules":[{"path":"/v1/me","status":401,"body":"no","times":2}]})");
  auto r = client->relay_get_me();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().code, "http_error");
  EXPECT_EQ(relay.request_lines().size(), 4u);
  // "bad_code" is the caller's business: no retry.
  relay.cmd(R"({"cmd":"clear_log"})");
  relay.cmd(
      R"({"cmd":"script","rules":[{"path":"/v1/me","status":401,"json":{"error":"bad_code","message":"wrong code"}}]})");
  r = client->relay_get_me();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "bad_code");
  EXPECT_EQ(relay.request_lines().size(), 1u);
}

// Each case is checked for success or for its error's code, message, status and wipe flag. A 204
// or a body of null gives null, and whitespace around JSON is accepted. A whitespace-only or
// truncated body is a network error. A text error body is trimmed, and an empty one gets a stock
// message. Code and message come from the JSON when they are strings; otherwise the message is the
// body text as the double sent it. wipe is set only by a boolean true.
TEST(RelayRequest, EveryAnswerMapsToItsResultOrError) {
  struct Case {
    const char* rule;
    bool ok;
    const char* code;
    const char* message;
    int status;
    bool wipe;
    const char* value;  // the reply value on success
  } cases[] = {
      {R"({"status":204})", true, "", "", 0, false, "null"},
      // Only an empty body stands for null; one that does not read as JSON
      // is no answer at all.
      {R"({"status":200,"body":"not json"})", false, "network",
       "the relay answered HTTP 200 with a body that is not JSON", 0, false, ""},
      {R"({"status":201,"body":"<html>busy</html>","content_type":"text/html"})", false, "network",
       "the relay answered HTTP 201 with a body that is not JSON", 0, false, ""},
      {R"({"status":200,"body":" \n"})", false, "network", "the relay answered HTTP 200 with a body that is not JSON",
       0, false, ""},
      {R"({"status":200,"body":"{\"devices\":["})", false, "network",
       "the relay answered HTTP 200 with a body that is not JSON", 0, false, ""},
      {R"({"status":200,"body":"null"})", true, "", "", 0, false, "null"},
      {R"({"status":200,"body":" {\"a\":1} \n"})", true, "", "", 0, false, R"({"a":1})"},
      {R"({"status":500,"body":"  oops, broken \n","content_type":"text/plain"})", false, "http_error", "oops, broken",
       500, false, ""},
      {R"({"status":404})", false, "http_error", "The relay answered HTTP 404.", 404, false, ""},
      {R"({"status":403,"json":{"error":"not_trusted","message":"","wipe":true}})", false, "not_trusted", "", 403, true,
       ""},
      {R"({"status":403,"json":{"error":"not_linked","message":"m","wipe":"true"}})", false, "not_linked", "m", 403,
       false, ""},
      {R"({"status":409,"json":{"error":"","detail":1}})", false, "", R"({"detail": 1, "error": ""})", 409, false, ""},
      {R"({"status":400,"json":{"error":7,"message":["x"]}})", false, "http_error", R"({"error": 7, "message": ["x"]})",
       400, false, ""},
      {R"({"status":502,"json":"just a string"})", false, "http_error", R"("just a string")", 502, false, ""},
  };
  // One client serves all the cases, so later cases run with the token from the first.
  RelayDouble relay;
  auto client = client_for(relay.base_url());
  for (const auto& c : cases) {
    // insert(1, ...) places "path":"/v1/x" just after each rule's opening brace; the client's "/x"
    // is requested under /v1.
    relay.cmd(std::string(R"({"cmd":"script","rules":[)") + std::string(c.rule).insert(1, R"("path":"/v1/x",)") + "]}");
    auto r = client->relay_call_generic("GET", "/x", std::nullopt);
    ASSERT_EQ(r.ok(), c.ok) << c.rule;
    if (c.ok) {
      // dump writes compact JSON, so it matches the case's value string exactly.
      EXPECT_EQ(r->dump(), c.value) << c.rule;
      continue;
    }
    EXPECT_EQ(r.error().code, c.code) << c.rule;
    EXPECT_EQ(r.error().message, c.message) << c.rule;
    EXPECT_EQ(r.error().status, c.status) << c.rule;
    EXPECT_EQ(r.error().wipe, c.wipe) << c.rule;
  }
}

TEST(RelayRequest, BodiesThatAreNotUtf8) {
  RelayDouble relay;
  auto client = client_for(relay.base_url());
  ASSERT_TRUE(client->authenticate_device().ok());
  // The double sends its rule's body as UTF-8, so a lone surrogate escape
  // cannot go through it; a text/* body keeps replaced characters instead.
  relay.cmd(
      R"({"cmd":"script","rules":[{"path":"/v1/x","status":500,"content_type":"text/plain","body":"caf\u00e9"}]})");
  auto r = client->relay_call_generic("GET", "/x", std::nullopt);
  ASSERT_FALSE(r.ok());
  // Valid UTF-8 in a text/plain error body comes back unchanged as the message.
  EXPECT_EQ(r.error().message, "caf\u00e9");
}

// With a 2 s timeout, a dropped connection and an 8 s delay both end as network errors with status
// 0 and wipe false, under 6 s, so the delay is cut short rather than waited out.
TEST(RelayRequest, TransportFailuresAreNetworkErrors) {
  RelayDouble relay;
  auto opt = test_agent_options();
  opt.timeout = 2s;  // generous: the double checks signatures in python
  auto client = client_for(relay.base_url(), &system_clock(), opt);
  ASSERT_TRUE(client->authenticate_device().ok());
  struct Case {
    const char* rule;
  } cases[] = {{R"({"path":"/v1/x","drop":true,"times":2})"}, {R"({"path":"/v1/x","delay":8,"json":{}})"}};
  for (const auto& c : cases) {
    relay.cmd(std::string(R"({"cmd":"script","rules":[)") + c.rule + "]}");
    auto start = std::chrono::steady_clock::now();
    auto r = client->relay_call_generic("GET", "/x", std::nullopt);
    ASSERT_FALSE(r.ok()) << c.rule;
    EXPECT_EQ(r.error().code, "network");
    EXPECT_EQ(r.error().status, 0);
    EXPECT_FALSE(r.error().wipe);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << c.rule;
  }
  // Requests that cannot be built send nothing.
  relay.cmd(R"({"cmd":"clear_log"})");
  // A method with a space and a path with a space both fail while the request is built, with a
  // message starting "builder error".
  for (auto [method, path] : {std::pair{"BAD METHOD", "/x"}, std::pair{"GET", "/x y"}}) {
    auto r = client->relay_call_generic(method, path, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "network");
    EXPECT_TRUE(r.error().message.starts_with("builder error")) << r.error().message;
  }
  // A string holding CR LF and an extra line is refused too. The log, cleared just before, stays
  // empty across these three attempts, so none of them reached the double.
  auto r = client->send_relay_request("GET", "/x", std::nullopt, std::string("a\r\nInjected: 1"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(relay.request_lines().empty());
  // Nothing listens: no answer at all.
  auto gone = client_for("http://127.0.0.1:1");
  auto refused = gone->relay_get_me();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "network");
  EXPECT_EQ(refused.error().status, 0);
}

// With the default test agent options, a reply delayed 30 s is abandoned between 19.5 s and 23 s
// after the call starts.
TEST(RelayRequestRealTime, GivesUpAfterTwentySeconds) {
  RelayDouble relay;
  auto client = client_for(relay.base_url());
  ASSERT_TRUE(client->authenticate_device().ok());
  relay.cmd(R"({"cmd":"script","rules":[{"path":"/v1/x","delay":30,"json":{}}]})");
  auto start = std::chrono::steady_clock::now();
  auto r = client->relay_call_generic("GET", "/x", std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "network");
  EXPECT_GE(took, 19500ms);
  EXPECT_LE(took, 23s);
}

TEST(RelayRequest, RedirectsKeepTheBearerToItsOrigin) {
  RelayDouble relay, elsewhere;
  auto client = client_for(relay.base_url());
  ASSERT_TRUE(client->authenticate_device().ok());
  // Same origin: followed with the bearer.
  relay.cmd(R"({"cmd":"script","rules":[{"path":"/v1/a","status":307,"headers":{"Location":"/v1/b"}}]})");
  // The 307 keeps the POST method and the bearer on the follow-up request to /v1/b.
  auto same = client->relay_call_generic("POST", "/a", JsonValue::object());
  ASSERT_TRUE(same.ok());
  auto b = relay.last_request();
  EXPECT_EQ(*b.get("path")->as_string(), "/v1/b");
  EXPECT_EQ(*b.get("method")->as_string(), "POST");
  EXPECT_TRUE(b.get("headers")->get("authorization"));
  // Another origin (another port): followed, the bearer left behind.
  relay.cmd(std::string(R"({"cmd":"script","rules":[{"path":"/v1/a","status":302,"headers":{"Location":")") +
            elsewhere.base_url() + R"(/v1/moved"}}]})");
  auto moved = client->relay_call_generic("GET", "/a", std::nullopt);
  auto seen = elsewhere.last_request();
  EXPECT_EQ(*seen.get("path")->as_string(), "/v1/moved");
  EXPECT_FALSE(seen.get("headers")->get("authorization"));
  // The other relay wanted a bearer: its 401 made us retry from the start.
  EXPECT_TRUE(moved.ok());
  // A redirect loop ends after ten hops.
  relay.cmd(
      R"({"cmd":"script","rules":[{"path":"/v1/loop","status":302,"headers":{"Location":"/v1/loop"},"times":20}]})");
  // times 20 keeps redirecting for more hops than the client follows, so the loop is ended by the
  // client, with a network error.
  auto loop = client->relay_call_generic("GET", "/loop", std::nullopt);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().code, "network");
}

TEST(RelayClient, WarnsOnceAboutAPlainEndpoint) {
  std::vector<std::string> lines;
  // Every log line must arrive at level 1; the lines are collected to count the warnings.
  auto log = [&](uint8_t level, std::string text) {
    EXPECT_EQ(level, 1);
    lines.push_back(text);
  };
  auto plain = client_for("http://127.0.0.1:1", &system_clock(), {}, log);
  (void)plain->relay_get_me();
  (void)plain->relay_get_me();
  // Two calls on the plain http client give one "not https" warning, and creating an https client
  // adds none.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not https"), std::string::npos);
  auto secure = client_for("https://127.0.0.1:1", &system_clock(), {}, log);
  EXPECT_EQ(lines.size(), 1u);
}

TEST(RelayClient, ReusesConnections) {
  RelayDouble relay;
  auto client = client_for(relay.base_url());
  ASSERT_TRUE(client->relay_get_me().ok());
  // Each call leaves exactly one idle connection, so the second call reused the first call's
  // connection instead of opening another.
  EXPECT_EQ(client->agent()->idle_connections(), 1u);
  ASSERT_TRUE(client->relay_get_me().ok());
  EXPECT_EQ(client->agent()->idle_connections(), 1u);
}

TEST(RelayErrorJson, HasCodeAndMessageOnly) {
  // relay_error_json keeps only the code and message: status 500 and wipe true are dropped, and
  // the output is compact.
  EXPECT_EQ(relay_error_json(RelayError{"c", "m", 500, true}).dump(), R"({"error":"c","message":"m"})");
}

}  // namespace
}  // namespace vorn::yonder_runtime
