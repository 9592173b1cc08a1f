// Pairing requests: claiming a link (guest and account), the keys a claim may
// carry, minting and retiring pairing codes, confirming a claimant, and
// device-code sign-in, each answered once when its relay outcome arrives.
#include "pairing_fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::identity_from_byte;
using testing::key_text;
using testing::PairingFixture;

// Adds a second identity, byte 60, that plays the host whose pairing link this device claims.
struct PairRequests : PairingFixture {
  yonder::DeviceIdentity other = identity_from_byte(60);

  std::string link_for(const yonder::DeviceIdentity& host, const std::string& code = "CODE1") {
    // The link carries the host's signing and exchange keys and the name "desk"; claim replies are
    // checked against these keys.
    return yonder::mint_pair_url("relay.test", code, host.sign_pk, host.kx_pk, "desk");
  }
  JsonValue claim_params(const std::string& link) {
    JsonValue p = JsonValue::object();
    // The link is padded with spaces so every claim also checks that the payload is trimmed.
    p["payload"] = "  " + link + "  ";
    return p;
  }
  JsonValue claim_reply(const std::string& kind, const std::string& pair_id, const yonder::DeviceIdentity& host,
                        bool with_keys = true) {
    JsonValue h = JsonValue::object();
    h["device_id"] = host.device_id();
    h["name"] = "";
    h["platform"] = "";
    if (with_keys) {
      h["sign_pk"] = key_text(host.sign_pk);
      h["kx_pk"] = key_text(host.kx_pk);
    }
    JsonValue r = JsonValue::object();
    r["host"] = h;
    r["pair_id"] = pair_id;
    r["kind"] = kind;
    return r;
  }
};

TEST_F(PairRequests, ClaimRefusalsAnswerAtOnce) {
  // Both refusals come before any relay call. A payload of spaces alone counts as empty after
  // trimming.
  request("remote.pair.claim", *JsonValue::parse(R"({"payload":"   "})"), 1);
  EXPECT_EQ(reply(1).dump(), R"({"error":"validation_failed","message":"payload is required"})");
  request("remote.pair.claim", *JsonValue::parse(R"({"payload":"vorn://yonder/pair?v=1&c=SECRET"})"), 2);
  EXPECT_EQ(reply(2).dump(), R"({"error":"bad_pair_payload","message":"That is not a Vorn pairing code."})");
  EXPECT_TRUE(relay->calls.empty());
}

TEST_F(PairRequests, ManagedHostClaimsAccountOnlyAndRefusesAGuestAnswer) {
  // Options keep their default managed setting here, and the claim goes out account-only even
  // though the request asks accountOnly false. The guest answer is then refused and no pair row is
  // stored.
  relay->answer("POST /pair/CODE1/claim", claim_reply("guest", "g1", other));
  JsonValue p = claim_params(link_for(other));
  p["accountOnly"] = false;
  request("remote.pair.claim", p);
  EXPECT_EQ(relay->calls.at(0), R"(POST /pair/CODE1/claim {"account_only":true})");
  EXPECT_EQ(reply().dump(), R"({"error":"account_required","message":"This code cannot sign in to a Vorn account."})");
  EXPECT_FALSE(state_get_pair(state->store, "g1"));
}

// Each reply differs from the link in exactly one place: the device id, the exchange key or the
// signing key. Each is refused with key_mismatch, the refusal never echoes the code, no row is
// kept and nothing stays pending.
TEST_F(PairRequests, ClaimWhoseKeysTheLinkDoesNotVouchForIsRefused) {
  state->options.managed = false;
  const auto stranger = identity_from_byte(61);
  struct Case {
    const char* name;
    JsonValue reply;
  } cases[] = {
      {"another device id", claim_reply("guest", "g1", stranger)},
      {"another exchange key",
       [&] {
         JsonValue r = claim_reply("guest", "g1", other);
         r["host"]["kx_pk"] = key_text(stranger.kx_pk);
         return r;
       }()},
      {"another signing key",
       [&] {
         JsonValue r = claim_reply("account", "g1", other);
         r["host"]["sign_pk"] = key_text(stranger.sign_pk);
         return r;
       }()},
  };
  std::uint64_t id = 1;
  for (auto& c : cases) {
    relay->answer("POST /pair/CODE1/claim", c.reply);
    request("remote.pair.claim", claim_params(link_for(other)), id);
    EXPECT_EQ(at(reply(id), "error"), "key_mismatch") << c.name;
    EXPECT_EQ(reply(id).dump().find("CODE1"), std::string::npos) << c.name;
    ++id;
  }
  EXPECT_FALSE(state_get_pair(state->store, "g1"));
  EXPECT_TRUE(state->pairing.pending_requests.empty());
}

// The claim reply omits keys and gives a blank name and platform. The row takes its keys and the
// name "desk" from the link, and the platform falls back to "unknown". No reply goes out until the
// pair.confirmed message arrives.
TEST_F(PairRequests, GuestClaimTakesMissingKeysFromTheLinkAndWaitsForItsConfirmation) {
  state->options.managed = false;
  relay->answer("POST /pair/CODE1/claim", claim_reply("guest", "g1", other, /*with_keys=*/false));
  request("remote.pair.claim", claim_params(link_for(other)));
  EXPECT_EQ(relay->calls.at(0), R"(POST /pair/CODE1/claim {})");
  EXPECT_TRUE(replies().empty());
  auto row = state_get_pair(state->store, "g1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->peer_name, "desk");
  EXPECT_EQ(row->peer_platform, "unknown");
  EXPECT_EQ(row->peer_kx_pk, key_text(other.kx_pk));

  // The confirmation for g1 completes the pending claim; its peer fields differ from the stored
  // row, but the reply's host name is still the link's "desk".
  control(
      R"({"t":"pair.confirmed","pair":{"pair_id":"g1","kind":"guest","peer":{"device_id":"x","name":"n","platform":"p"}}})");
  JsonValue r = reply();
  EXPECT_EQ(at(r, "confirmed"), "true");
  EXPECT_EQ(at(r, "kind"), "guest");
  EXPECT_EQ(at(r, "accountLinked"), "false");
  EXPECT_EQ(at(r, "pending"), "false");
  EXPECT_EQ(at(r["host"], "name"), "desk");
}

TEST_F(PairRequests, GuestClaimAlreadyConfirmedIsAnsweredAtOnce) {
  state->options.managed = false;
  // A confirmation that arrives before the claim is remembered, so the later claim on g2 is
  // answered at once and nothing is left pending.
  control(
      R"({"t":"pair.confirmed","pair":{"pair_id":"g2","kind":"guest","peer":{"device_id":"x","name":"n","platform":"p"}}})");
  relay->answer("POST /pair/CODE1/claim", claim_reply("guest", "g2", other));
  request("remote.pair.claim", claim_params(link_for(other)));
  EXPECT_EQ(at(reply(), "confirmed"), "true");
  EXPECT_TRUE(state->pairing.pending_requests.empty());
}

TEST_F(PairRequests, AccountClaimCompletesWhenTheRosterShowsTheDevice) {
  sign_in();
  // An account claim stays pending after the relay answers; only the later pair.confirmed finishes
  // it.
  relay->answer("POST /pair/CODE1/claim", claim_reply("account", "p7", other));
  request("remote.pair.claim", claim_params(link_for(other)));
  ASSERT_EQ(state->pairing.pending_requests.size(), 1u);
  EXPECT_TRUE(replies().empty());

  // The relay confirms; the account is fetched again and then the roster.
  JsonValue me = JsonValue::object();
  me["account"] = *JsonValue::parse(R"({"email":"me@example.com","role":"host","tier":"free","trust":"trusted"})");
  relay->answer("GET /me", me);
  JsonValue device = JsonValue::object();
  device["device_id"] = other.device_id();
  device["name"] = "Desk";
  device["platform"] = "macos";
  device["role"] = "device";
  device["host_kind"] = "gui";
  device["sign_pk"] = key_text(other.sign_pk);
  device["kx_pk"] = key_text(other.kx_pk);
  JsonValue roster = JsonValue::object();
  roster["devices"] = JsonValue(JsonValue::Array{device});
  relay->answer("GET /account/devices", roster);
  // On confirm the runtime forgets its token and fetches /me once and the roster once. The reply's
  // pair id becomes "acct:" plus the peer's device id, and a row exists under that id.
  control(R"({"t":"pair.confirmed","pair":{"pair_id":"p7","kind":"account","peer":{"device_id":")" + other.device_id() +
          R"(","name":"Desk","platform":"macos"}}})");
  EXPECT_EQ(relay->count("GET /me"), 1u);
  EXPECT_EQ(relay->count("GET /account/devices"), 1u);
  EXPECT_GE(relay->forgets, 1);
  JsonValue r = reply();
  EXPECT_EQ(at(r, "pairId"), "acct:" + other.device_id());
  EXPECT_EQ(at(r, "kind"), "account");
  EXPECT_EQ(at(r, "accountLinked"), "true");
  EXPECT_TRUE(state_get_pair(state->store, "acct:" + other.device_id()));
}

TEST_F(PairRequests, UnansweredClaimIsAnsweredUnconfirmedAfterAMinute) {
  sign_in();
  relay->answer("POST /pair/CODE1/claim", claim_reply("account", "p8", other));
  request("remote.pair.claim", claim_params(link_for(other)));
  // At 59 s the claim is still waiting; one more second reaches the limit and the claim is
  // answered unconfirmed and still pending.
  tick(std::chrono::seconds(59));
  EXPECT_TRUE(replies().empty());
  tick(std::chrono::seconds(1));
  JsonValue r = reply();
  EXPECT_EQ(at(r, "confirmed"), "false");
  EXPECT_EQ(at(r, "pending"), "true");
  EXPECT_EQ(at(r, "kind"), "account");
  EXPECT_EQ(at(r, "accountLinked"), "false");
}

TEST_F(PairRequests, AccountResetInterruptsAccountClaimsOnly) {
  state->options.managed = false;
  sign_in();
  // Entries hold the request id, pair id, peer and a flag; the flag is set for p1 only, and only
  // p1's request is answered with account_changed.
  state->pairing.pending_requests.push_back({1, "p1", DeviceJson{}, true, state->now_mono});
  state->pairing.pending_requests.push_back({2, "g1", DeviceJson{}, false, state->now_mono});
  // Clearing the account answers request 1 and leaves request 2, the guest claim on g1, pending.
  clear_account_scoped_state(*state, "signed out");
  settle_pending(*state);
  EXPECT_EQ(reply(1).dump(),
            R"({"error":"account_changed","message":"Account sign-in was interrupted. Try the code again."})");
  ASSERT_EQ(state->pairing.pending_requests.size(), 1u);
  EXPECT_EQ(state->pairing.pending_requests[0].request_id, 2u);
}

TEST_F(PairRequests, PairingLinksRetireTheCodeTheyReplace) {
  state->options.managed = false;
  // Three scripted mints: AAA with an expiry, AAA again without one, then BBB.
  relay->answer("POST /pair/new", *JsonValue::parse(R"({"code":"AAA","expires_at":1700000600})"));
  relay->answer("POST /pair/new", *JsonValue::parse(R"({"code":"AAA"})"));
  relay->answer("POST /pair/new", *JsonValue::parse(R"({"code":"BBB"})"));
  request("remote.pair.start", *JsonValue::parse(R"({"purpose":"host"})"), 1);
  EXPECT_EQ(relay->calls.at(0), "POST /pair/new {}");
  JsonValue r = reply(1);
  // The relay's expires_at comes back as UTC text. A purpose of "host" is kept on the pending
  // code.
  EXPECT_EQ(at(r, "expiresAt"), "2023-11-14T22:23:20Z");
  EXPECT_TRUE(state->pairing.pending_code->host_purpose);
  request("remote.pair.start", JsonValue::object(), 2);
  // The second mint returned the same code, so there is nothing to retire. The third replaced AAA
  // with BBB, and AAA is revoked once.
  EXPECT_EQ(relay->count("POST /pair/AAA/revoke"), 0u);
  EXPECT_EQ(reply(2).get("expiresAt")->dump(), R"("")");  // no expiry: the empty text, not null
  request("remote.pair.start", JsonValue::object(), 3);
  EXPECT_EQ(relay->count("POST /pair/AAA/revoke"), 1u);
  EXPECT_EQ(state->pairing.pending_code->code, "BBB");

  // Cancel still answers {} and clears the pending code when the relay refuses the revoke. The
  // warning shows the code cut short with an ellipsis.
  relay->fail("POST /pair/BBB/revoke", 500);
  request("remote.pair.cancel", JsonValue::object(), 4);
  EXPECT_EQ(reply(4), JsonValue::object());
  EXPECT_FALSE(state->pairing.pending_code);
  EXPECT_TRUE(logged("could not retire pairing code BBB…: HTTP 500", LogLevel::Warning));
}

TEST_F(PairRequests, ConfirmNeedsTheRecordedClaimantOnce) {
  state->options.managed = false;
  // The pending code records the claimant's fingerprint; a confirm must carry the same text.
  state->pairing.pending_code = PendingCode{"C9", false, std::string("SHA256:abc")};
  request("remote.pair.confirm", *JsonValue::parse(R"({"fingerprint":"SHA256:abd"})"), 1);
  EXPECT_EQ(at(reply(1), "message"), "Verify the current claimant fingerprint before approving.");
  request("remote.pair.confirm", *JsonValue::parse(R"({"fingerprint":"SHA256:abc"})"), 2);
  // The matching fingerprint is answered "confirming" at once, before the relay's outcome. The
  // scripted empty reply then ends in the error log line below.
  EXPECT_EQ(reply(2).dump(), R"({"status":"confirming"})");
  EXPECT_EQ(relay->calls.back(), R"(POST /pair/C9/confirm {"fingerprint":"SHA256:abc"})");
  EXPECT_TRUE(logged("confirming pair on code C9…: HTTP 0 network: confirm: ", LogLevel::Error));
  // A third confirm with the same fingerprint is refused with validation_failed, since the
  // claimant was already used.
  request("remote.pair.confirm", *JsonValue::parse(R"({"fingerprint":"SHA256:abc"})"), 3);
  EXPECT_EQ(at(reply(3), "error"), "validation_failed");
}

TEST_F(PairRequests, DeviceCodeStartGainsAQrCode) {
  // The first start returns a user code and a complete URI, and the reply gains a square qr whose
  // module count is side × side. The second start lacks both, and its reply is passed through
  // unchanged.
  relay->answer(
      "POST /device-code/new",
      *JsonValue::parse(R"({"device_code":"d","user_code":"ABCD","verification_uri_complete":"https://x/y"})"));
  relay->answer("POST /device-code/new", *JsonValue::parse(R"({"device_code":"d"})"));
  request("remote.pair.deviceCode.start", JsonValue::object(), 1);
  EXPECT_EQ(relay->calls.at(0), "POST /device-code/new");
  JsonValue r = reply(1);
  const JsonValue* qr = r.get("qr");
  ASSERT_TRUE(qr) << r.dump();
  const auto side = qr->get("side")->as_u64().value_or(0);
  EXPECT_GE(side, 21u);
  EXPECT_EQ(qr->get("modules")->as_array()->size(), side * side);
  request("remote.pair.deviceCode.start", JsonValue::object(), 2);
  EXPECT_EQ(reply(2).dump(), R"({"device_code":"d"})");
}

TEST_F(PairRequests, ApprovedPollRefreshesTheAccountBeforeTheAnswer) {
  sign_in();
  // A pending poll refreshes nothing. An approved poll forgets the token and fetches /me and the
  // roster once each before answering. The device code is trimmed, and a missing one is refused.
  relay->answer("POST /device-code/poll", *JsonValue::parse(R"({"status":"pending"})"));
  relay->answer("POST /device-code/poll", *JsonValue::parse(R"({"status":"approved"})"));
  request("remote.pair.deviceCode.poll", *JsonValue::parse(R"({"deviceCode":"  dc1 "})"), 1);
  EXPECT_EQ(relay->calls.at(0), R"(POST /device-code/poll {"device_code":"dc1"})");
  EXPECT_EQ(relay->forgets, 0);
  EXPECT_EQ(relay->count("GET /me"), 0u);
  request("remote.pair.deviceCode.poll", *JsonValue::parse(R"({"deviceCode":"dc1"})"), 2);
  EXPECT_EQ(reply(2).dump(), R"({"status":"approved"})");
  EXPECT_GE(relay->forgets, 1);
  EXPECT_EQ(relay->count("GET /me"), 1u);
  EXPECT_EQ(relay->count("GET /account/devices"), 1u);
  request("remote.pair.deviceCode.poll", JsonValue::object(), 3);
  EXPECT_EQ(at(reply(3), "message"), "deviceCode is required");
}

TEST_F(PairRequests, PastedDeviceCodeLinksAreCheckedAgainstTheRelay) {
  state->options.managed = false;
  // A plain code is percent-encoded into the path, so a space becomes %20. Links match the scheme
  // case-insensitively, decode + as a space and drop the fragment. Their relay parameter must name
  // the configured relay. Repeated, badly escaped or missing codes give bad_code.
  struct Case {
    const char* code;
    const char* call;   // the relay call, or the refusal code
  } cases[] = {
      {"AB CD", "GET /device-code/AB%20CD/inspect"},
      {"VORN://device?code=X%2B1&relay=https%3A%2F%2Frelay.test%2F", "GET /device-code/X%2B1/inspect"},
      {"vorn://d?code=a+b#frag", "GET /device-code/a%20b/inspect"},
      {"vorn://d?relay=https://relay.test&code=Z", "GET /device-code/Z/inspect"},
      {"vorn://d?relay=https://evil.test&code=Z", "relay_mismatch"},
      {"vorn://d?code=1&code=2", "bad_code"},
      {"vorn://d?code=%ZZ", "bad_code"},
      {"vorn://d?other=1", "bad_code"},
  };
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    relay->calls.clear();
    JsonValue p = JsonValue::object();
    p["code"] = c.code;
    request("remote.pair.deviceCode.inspect", p, id);
    if (std::string_view(c.call).starts_with("GET")) {
      ASSERT_EQ(relay->calls.size(), 1u) << c.code;
      EXPECT_EQ(relay->calls[0], c.call) << c.code;
    } else {
      EXPECT_EQ(at(reply(id), "error"), c.call) << c.code;
      EXPECT_EQ(at(reply(id), "message"), "Paste a valid approval code or a device-code link for the current relay.");
      EXPECT_TRUE(relay->calls.empty()) << c.code;
    }
    ++id;
  }
  // allow is given as the text "TRUE", and the decide call sends true. A missing fingerprint is
  // refused before any relay call.
  request("remote.pair.deviceCode.decide", *JsonValue::parse(R"({"code":"Q","allow":"TRUE"})"), 50);
  EXPECT_EQ(at(reply(50), "message"), "fingerprint is required");
  request("remote.pair.deviceCode.decide", *JsonValue::parse(R"({"code":"Q","allow":"TRUE","fingerprint":"f"})"), 51);
  EXPECT_EQ(relay->calls.back(), R"(POST /device-code/Q/decide {"allow":true,"fingerprint":"f"})");
}

TEST_F(PairRequests, PairsPollRunsEveryFifthTickWhileAPairingWaitsOneAtATime) {
  // Without a pending code, ticks never poll /pairs.
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(relay->count("GET /pairs"), 0u);
  state->pairing.pending_code = PendingCode{"C1", false, std::nullopt};
  hold_workers = true;
  // With workers held, ten ticks leave exactly one poll waiting, because pairs_poll_in_flight
  // keeps another from starting.
  for (int i = 0; i < 10; ++i) tick();
  EXPECT_EQ(held.size(), 1u);
  relay->answer(
      "GET /pairs",
      *JsonValue::parse(R"([{"pair_id":"g5","kind":"guest","peer":{"device_id":"d","name":"n","platform":"p"}}])"));
  // Running the held poll and pumping clears the in-flight flag and records g5 as confirmed.
  held.front()();
  held.clear();
  pump();
  EXPECT_FALSE(state->pairs_poll_in_flight);
  EXPECT_TRUE(state->pairing.confirmed_pairs.contains("g5"));
}

TEST_F(PairRequests, WorkerThatCannotStartStillAnswers) {
  // start_thread fails, yet the request is still answered, with worker_failed, rather than left
  // waiting.
  fail_threads = true;
  request("remote.pair.deviceCode.start", JsonValue::object(), 1);
  EXPECT_EQ(at(reply(1), "error"), "worker_failed");
}

}  // namespace
}  // namespace vorn::yonder_runtime
