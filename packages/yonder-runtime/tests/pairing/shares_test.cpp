// Share links: minting with and without a PIN, the guest who claims one,
// listing, changing typing, revoking (here at once, at the relay until it
// answers), and the PIN strikes that revoke a link.
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/pairing/shares.hpp"

#include "pairing_fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::PairingFixture;

// Publishes the single pane "p1", so shares made for it pass the session check.
struct Shares : PairingFixture {
  void SetUp() override {
    PairingFixture::SetUp();
    session_proto::PaneInfo pane;
    pane.pane_id = "p1";
    state->published_panes = {pane};
  }
  JsonValue share_params(JsonValue extra = JsonValue::object()) {
    // The extra members come first; kind and paneId then overwrite any with the same name.
    JsonValue p = std::move(extra);
    p["kind"] = "share";
    p["paneId"] = "p1";
    return p;
  }
  // Scripts the answer to the next "POST /pair/new", with expires_at only when given.
  void minted(const std::string& code, std::optional<std::int64_t> expires = std::nullopt) {
    JsonValue r = JsonValue::object();
    r["code"] = code;
    r["kind"] = "share";
    if (expires) r["expires_at"] = *expires;
    relay->answer("POST /pair/new", r);
  }
};

TEST_F(Shares, TimeToLiveAskedOfTheRelayFollowsThePinAndTheParameter) {
  // A PIN is required unless requirePin is false, and a pinned share asks for no expiry. Without a
  // PIN a missing or fractional ttl becomes 600. An explicit null asks for no expiry, and 0 is
  // sent as given.
  struct Case {
    const char* name;
    const char* extra;
    const char* body;
  } cases[] = {
      {"no PIN, no ttl: ten minutes", R"({"requirePin":false})", R"({"kind":"share","ttl_seconds":600})"},
      {"ttl null: no expiry", R"({"requirePin":false,"ttlSeconds":null})", R"({"kind":"share","ttl_seconds":null})"},
      {"PIN on the daemon: no expiry", R"({})", R"({"kind":"share","ttl_seconds":null})"},
      {"given seconds, also zero", R"({"ttlSeconds":0})", R"({"kind":"share","ttl_seconds":0})"},
      {"a fraction takes the default", R"({"requirePin":false,"ttlSeconds":1.5})",
       R"({"kind":"share","ttl_seconds":600})"},
  };
  for (const auto& c : cases) {
    relay->calls.clear();
    request("remote.pair.start", share_params(*JsonValue::parse(c.extra)));
    ASSERT_EQ(relay->calls.size(), 1u) << c.name;
    EXPECT_EQ(relay->calls[0], std::string("POST /pair/new ") + c.body) << c.name;
  }
}

TEST_F(Shares, MintedShareWithPinIsStoredAndAnswered) {
  // The reply is pinned with typing allowed. expiresAt is empty text because the pinned share
  // asked for no expiry and the relay sent none.
  next_random = 0;  // the draw 0 gives PIN 000000
  minted("SC0DE");
  request("remote.pair.start", share_params());
  JsonValue r = reply();
  EXPECT_EQ(at(r, "code"), "SC0DE");
  EXPECT_EQ(at(r, "pin"), "000000");
  EXPECT_EQ(at(r, "pinned"), "true");
  EXPECT_EQ(at(r, "allowTyping"), "true");
  EXPECT_EQ(r.get("expiresAt")->dump(), R"("")");  // no expiry: the empty text, not null
  // The qr text parses back to this device's id, its exchange key, the code and the relay host,
  // and webLink is derived from that same text.
  auto link = yonder::parse_pair_url(at(r, "qr"));
  ASSERT_TRUE(link.ok()) << r.dump();
  EXPECT_EQ(link->code, "SC0DE");
  EXPECT_EQ(link->host_device_id, state->device_id);
  EXPECT_EQ(link->key, state->identity.kx_pk);
  EXPECT_EQ(link->relay_host, "relay.test");
  EXPECT_EQ(at(r, "webLink"), yonder::share_url_from_pair_link(at(r, "qr")));

  // The stored row has expires_at 0, and the PIN lives only in the secret store under the code.
  auto share = state_find_share(state->store, "SC0DE");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->pane_id, "p1");
  EXPECT_TRUE(share->pinned);
  EXPECT_EQ(share->expires_at, 0);
  EXPECT_EQ(secrets_get_share_pin(*secrets, "SC0DE"), "000000");
  // Either the status flag is still set or a StatusUpdated event has already gone out.
  EXPECT_TRUE(state->status_changed || std::any_of(events.begin(), events.end(), [](const RuntimeEvent& e) {
                return std::holds_alternative<ev::StatusUpdated>(e);
              }));
}

TEST_F(Shares, ExpiryIsTheRelaysElseNowPlusTheTimeToLive) {
  // The relay's expires_at wins. Without it, the expiry is now plus ttl: 1'700'000'000 + 60 =
  // 1'700'000'060.
  minted("A1", 1'700'000'500);
  request("remote.pair.start", share_params(*JsonValue::parse(R"({"requirePin":false})")), 1);
  EXPECT_EQ(at(reply(1), "expiresAt"), "2023-11-14T22:21:40Z");
  EXPECT_EQ(state_find_share(state->store, "A1")->expires_at, 1'700'000'500);
  minted("A2");
  request("remote.pair.start", share_params(*JsonValue::parse(R"({"requirePin":false,"ttlSeconds":60})")), 2);
  EXPECT_EQ(state_find_share(state->store, "A2")->expires_at, 1'700'000'060);
}

TEST_F(Shares, PinDrawsAreUniformAndTheRandomSourceCanFail) {
  // 0xFF... is above the last whole million below 2^32 and is drawn again.
  int draws = 0;
  // The first draw is all 0xFF and is thrown away; the second, all zeros, gives 000000, so two
  // draws are made.
  auto pin = draw_share_pin([&](std::span<std::uint8_t> out) -> Status {
    for (auto& b : out) b = draws == 0 ? 0xFF : 0x00;
    ++draws;
    return {};
  });
  EXPECT_EQ(pin, "000000");
  EXPECT_EQ(draws, 2);
  // A source that always gives 0xFF yields no PIN instead of looping for ever.
  EXPECT_FALSE(draw_share_pin([](std::span<std::uint8_t> out) -> Status {
    for (auto& b : out) b = 0xFF;
    return {};
  }));
  // When the runtime's random source fails, the share is refused with random_failed before any
  // relay call.
  state->deps.random = [](std::span<std::uint8_t>) -> Status { return make_error("no entropy"); };
  request("remote.pair.start", share_params());
  EXPECT_EQ(at(reply(), "error"), "random_failed");
  EXPECT_TRUE(relay->calls.empty());
}

TEST_F(Shares, RefusalsBeforeAnyRelayCall) {
  // Pane ids must match a published pane exactly: another case, a prefix or an unknown id is
  // not_found.
  request("remote.pair.start", *JsonValue::parse(R"({"kind":"share"})"), 1);
  EXPECT_EQ(at(reply(1), "message"), "paneId is required for a share");
  // A session the daemon does not list, also one gone since the last list.
  std::uint64_t id = 10;
  for (const char* pane : {"no-such-pane", "P1", "p"}) {
    JsonValue p = share_params();
    p["paneId"] = pane;
    request("remote.pair.start", p, ++id);
    JsonValue r = reply(id);
    EXPECT_EQ(at(r, "error"), "not_found") << pane;
    EXPECT_EQ(at(r, "message"), std::string("No session ") + pane);
  }
  // An empty pane list refuses even "p1" and leaves the store without shares. The ids used here
  // are arbitrary but distinct, since reply() expects one answer per id.
  state->published_panes.clear();
  request("remote.pair.start", share_params(), 5);
  EXPECT_EQ(at(reply(5), "message"), "No session p1");
  EXPECT_TRUE(state_get_shares(state->store).empty());
  state->options.takeover = Takeover::Off;
  request("remote.pair.start", share_params(), 2);
  EXPECT_EQ(at(reply(2), "message"), "Remote Access is off, so a link would have nowhere to go.");
  // With the host managed, the capitalised kind "Share" is not taken as a share and gets the host
  // refusal. None of these refusals reached the relay.
  state->options.managed = true;
  request("remote.pair.start", *JsonValue::parse(R"({"kind":"Share","paneId":"p1"})"), 3);
  EXPECT_EQ(at(reply(3), "message"), "Hosts cannot invite account devices.");
  EXPECT_TRUE(relay->calls.empty());
}

TEST_F(Shares, PinThatCannotBeStoredRetiresTheCodeAndKeepsNoShare) {
  // A secret store that takes nothing.
  struct Refusing final : SecretStore {
    // This store returns nothing, refuses every put and reports empty lookups.
    std::optional<Bytes> get(std::string_view) override { return std::nullopt; }
    bool put(std::string_view, std::optional<ByteView>) override { return false; }
    SecretLookup lookup(std::string_view) override { return {}; }
  };
  minted("LOST1");
  // The state is reopened over the same file, but with the refusing store, so the PIN write fails
  // after the relay has minted LOST1.
  auto store = state_open(dir / "yonder-state.json", StateFormat::Json, std::make_shared<Refusing>(), clock);
  ASSERT_TRUE(store.ok());
  state->store = std::move(*store);
  request("remote.pair.start", share_params());
  // A PIN that cannot be kept revokes the minted code once and leaves no share row.
  EXPECT_EQ(at(reply(), "error"), "secret_store");
  EXPECT_EQ(relay->count("POST /pair/LOST1/revoke"), 1u);
  EXPECT_FALSE(state_find_share(state->store, "LOST1"));
}

TEST_F(Shares, AShareThatCannotBeSavedIsAnErrorAndGoesBackToTheRelay) {
  struct Case {
    const char* what;
    const char* extra;
    const char* code;
  } cases[] = {
      {"no PIN", R"({"requirePin":false})", "NOPIN1"},
      {"with a PIN", R"({})", "PIN1"},
  };
  // Saves stay blocked for both cases. With or without a PIN, a failed save answers
  // state_write_failed, logs a warning, revokes the code once and leaves neither a row nor a PIN.
  block_saves();
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    events.clear();
    minted(c.code);
    request("remote.pair.start", share_params(*JsonValue::parse(c.extra)), id);
    const JsonValue r = reply(id++);
    EXPECT_EQ(at(r, "error"), "state_write_failed") << c.what << r.dump();
    EXPECT_EQ(at(r, "message").rfind("Could not save the share list: ", 0), 0u) << r.dump();
    EXPECT_TRUE(logged("could not save the share list: ", LogLevel::Warning)) << c.what;
    EXPECT_EQ(relay->count(std::string("POST /pair/") + c.code + "/revoke"), 1u) << c.what;
    EXPECT_FALSE(state_find_share(state->store, c.code)) << c.what;
    EXPECT_FALSE(secrets_get_share_pin(*secrets, c.code)) << c.what;
  }
  request("remote.share.list", JsonValue::object(), id);
  EXPECT_EQ(reply(id).dump(), "[]");
}

// The second row is made pinned with no secret, so the list shows pin null. expiresAt is null and
// guests 0, since store_share sets no expiry and no guests.
TEST_F(Shares, ListShowsRowsAndAPinOnlyWhileItsSecretExists) {
  store_share("C1", "p1");
  store_share("C2", "p2");
  auto shares = state_get_shares(state->store);
  shares[1].pinned = true;
  ASSERT_TRUE(state_put_shares(state->store, shares).ok());
  request("remote.share.list", JsonValue::object(), 1);
  JsonValue all = reply(1);
  ASSERT_EQ(all.as_array()->size(), 2u);
  EXPECT_EQ((*all.as_array())[1].dump(),
            R"({"allowTyping":true,"code":"C2","createdAt":"2023-11-14T22:13:20Z","expiresAt":null,"guests":0,)"
            R"("paneId":"p2","pin":null,"pinned":true,"web":false})");
  // Once the secret exists the PIN appears, and paneId limits the list to that pane's row.
  ASSERT_TRUE(secrets_put_share_pin(*secrets, "C2", "123456"));
  request("remote.share.list", *JsonValue::parse(R"({"paneId":"p2"})"), 2);
  JsonValue one = reply(2);
  ASSERT_EQ(one.as_array()->size(), 1u);
  EXPECT_EQ(at((*one.as_array())[0], "pin"), "123456");
}

TEST_F(Shares, GuestClaimBecomesAPairRowWithTheSharesPermission) {
  // The share forbids typing, and the confirmed guest's row inherits that.
  store_share("VIEW1", "p1", /*allow_typing=*/false);
  auto guest = testing::identity_from_byte(40);
  JsonValue confirm = JsonValue::object();
  confirm["pair_id"] = "g1";
  confirm["kind"] = "guest";
  JsonValue peer = JsonValue::object();
  peer["device_id"] = guest.device_id();
  peer["name"] = "Ann";
  peer["platform"] = "web";
  peer["sign_pk"] = testing::key_text(guest.sign_pk);
  peer["kx_pk"] = testing::key_text(guest.kx_pk);
  confirm["peer"] = peer;
  relay->answer("POST /pair/VIEW1/confirm", confirm);
  // The claim on a held code makes the runtime confirm with the pair_id. The confirmed peer
  // becomes a Guest row, the share lists g1, and the log names the guest.
  control(R"({"t":"pair.claimed","kind":"share","code":"VIEW1","pair_id":"g1"})");
  EXPECT_EQ(relay->calls.back(), R"(POST /pair/VIEW1/confirm {"pair_id":"g1"})");
  auto row = state_get_pair(state->store, "g1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->kind, PairKind::Guest);
  EXPECT_FALSE(row->allow_typing);
  EXPECT_EQ(state_find_share(state->store, "VIEW1")->pair_ids, std::vector<std::string>{"g1"});
  EXPECT_TRUE(logged("guest Ann joined through share VIEW1"));
}

TEST_F(Shares, ClaimOnACodeNotHeldIsLoggedWithoutTheCode) {
  // An unknown code makes no relay call. Warnings show only its first four characters and an
  // ellipsis, never the whole code.
  control(R"({"t":"pair.claimed","kind":"share","code":"SECRETCODE","pair_id":"g1"})");
  EXPECT_TRUE(relay->calls.empty());
  EXPECT_TRUE(logged("ignoring a claim on share code SECR…, which this device does not hold", LogLevel::Warning));
  for (const auto& l : logs(LogLevel::Warning)) EXPECT_EQ(l.find("SECRETCODE"), std::string::npos) << l;
}

TEST_F(Shares, AllowTypingChangesTheGuestsOnlyWhenTheListIsSaved) {
  add_guest("g1", 41);
  store_share("T1", "p1", false, {"g1"});
  ASSERT_TRUE(state_try_set_pair_permission(state->store, "g1", false));
  std::vector<std::pair<std::string, bool>> live;
  // Records each live permission change the runtime pushes to a guest's open connections.
  state->pairing.hooks.set_live_permission = [&](RuntimeState&, std::string_view pid, bool allow) {
    live.emplace_back(std::string(pid), allow);
  };

  block_saves();
  // With saves blocked, the request fails and neither the guest row nor its live connections
  // change.
  request("remote.share.setAllowTyping", *JsonValue::parse(R"({"code":"T1","allowTyping":true})"), 1);
  EXPECT_EQ(at(reply(1), "error"), "state_write_failed");
  EXPECT_FALSE(state_get_pair(state->store, "g1")->allow_typing);
  EXPECT_TRUE(live.empty());

  unblock_saves();
  // allowTyping is left out here and the share, which had typing off, ends with it on. The guest
  // row follows, and the live hook is called once for g1.
  request("remote.share.setAllowTyping", *JsonValue::parse(R"({"code":"T1"})"), 2);
  EXPECT_EQ(reply(2), JsonValue::object());
  EXPECT_TRUE(state_get_pair(state->store, "g1")->allow_typing);
  EXPECT_TRUE(state_find_share(state->store, "T1")->allow_typing);
  EXPECT_EQ(live, (std::vector<std::pair<std::string, bool>>{{"g1", true}}));

  request("remote.share.setAllowTyping", *JsonValue::parse(R"({"code":"NOPE99"})"), 3);
  EXPECT_EQ(reply(3).dump(), R"({"error":"not_found","message":"No share NOPE99"})");
}

TEST_F(Shares, RevokeEndsGuestsAtOnceAndOwesTheRelayUntilItAnswers) {
  add_guest("g1", 42);
  add_guest("g2", 43);
  store_share("R1", "p1", true, {"g1", "g2"});
  ASSERT_TRUE(secrets_put_share_pin(*secrets, "R1", "111111"));
  std::vector<std::string> closed;
  // Records each connection the runtime closes, with its reason.
  state->pairing.hooks.close_pair_connections = [&](RuntimeState&, std::string_view pid, std::string_view why) {
    closed.push_back(std::string(pid) + " " + std::string(why));
  };
  relay->fail("POST /pair/R1/revoke", 503);
  // The code decides here: paneId "other" does not stop R1 from being revoked. Both guests are
  // closed as "unpaired" and their rows, the share and its PIN are removed before the relay
  // answers.
  request("remote.share.revoke", *JsonValue::parse(R"({"code":"R1","paneId":"other"})"), 1);
  EXPECT_EQ(reply(1).dump(), R"({"revoked":1})");
  EXPECT_EQ(closed, (std::vector<std::string>{"g1 unpaired", "g2 unpaired"}));
  EXPECT_FALSE(state_get_pair(state->store, "g1"));
  EXPECT_FALSE(state_find_share(state->store, "R1"));
  EXPECT_FALSE(secrets_get_share_pin(*secrets, "R1"));
  EXPECT_TRUE(logged("revoked share R1 for pane p1 (2 guests; revoked)"));
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const RuntimeEvent& e) {
    auto* s = std::get_if<ev::ShareRevoked>(&e);
    return s && s->code == "R1" && s->pane_id == "p1" && s->reason == "revoked";
  }));
  // 503: kept for a retry, and the code stays out of the audit log.
  EXPECT_EQ(state_get_string_list(state->store, kKeyPendingShareRevoke), std::vector<std::string>{"R1"});
  EXPECT_TRUE(logged("relay revoke of share R1… failed (HTTP 503 err: no); queued for retry", LogLevel::Warning));

  // R1 is already gone, so a second revoke counts 0. With neither code nor paneId the request is
  // refused.
  request("remote.share.revoke", *JsonValue::parse(R"({"code":"R1"})"), 2);
  EXPECT_EQ(reply(2).dump(), R"({"revoked":0})");
  request("remote.share.revoke", JsonValue::object(), 3);
  EXPECT_EQ(at(reply(3), "message"), "code or paneId is required");
}

TEST_F(Shares, OwedRevokesAreClassifiedByTheRelaysAnswer) {
  struct Case {
    std::uint16_t status;
    bool kept;
    const char* line;
  } cases[] = {
      {404, false, nullptr},           {0, true, "queued for retry"},
      {401, true, "queued for retry"}, {429, true, "queued for retry"},
      {500, true, "queued for retry"}, {403, false, "refused (HTTP 403 err: no); giving up"},
      {409, false, "giving up"},
  };
  for (const auto& c : cases) {
    events.clear();
    ASSERT_TRUE(state_put_string_list(state->store, kKeyPendingShareRevoke, {"Q1"}).ok());
    // The relay's answer is applied directly, without a worker; settle_pending then finishes what
    // the reply left pending.
    handle_api_reply(*state, api::ShareRevoked{"Q1", RelayError{"err", "no", c.status, false}});
    settle_pending(*state);
    EXPECT_EQ(!state_get_string_list(state->store, kKeyPendingShareRevoke).empty(), c.kept) << c.status;
    if (c.line)
      EXPECT_TRUE(logged(c.line, LogLevel::Warning)) << c.status;
    else
      EXPECT_TRUE(logs(LogLevel::Warning).empty()) << c.status;
  }
}

TEST_F(Shares, RevokeByPaneAndStopAndSetShared) {
  store_share("P1a", "p1");
  store_share("P1b", "p1");
  store_share("P2a", "p2");
  // Revoking by pane removes both p1 shares and leaves P2a.
  request("remote.share.revoke", *JsonValue::parse(R"({"paneId":"p1"})"), 1);
  EXPECT_EQ(reply(1).dump(), R"({"revoked":2})");
  std::vector<std::string> stopped;
  state->pairing.hooks.stop_remote_viewing = [&](RuntimeState&, std::optional<std::string_view> pane) {
    stopped.push_back(pane ? std::string(*pane) : "all");
  };
  // While managed, setShared is refused before its value is looked at.
  request("remote.panes.setShared", *JsonValue::parse(R"({"paneId":"p2","shared":"no"})"), 9);
  EXPECT_EQ(at(reply(9), "error"), "managed_host");
  state->options.managed = false;
  request("remote.panes.setShared", *JsonValue::parse(R"({"paneId":"p2","shared":true})"), 2);
  EXPECT_TRUE(state_find_share(state->store, "P2a"));
  // Only JSON true keeps p2 shared; the text "yes" unshares it, removing P2a and stopping viewing
  // on p2.
  request("remote.panes.setShared", *JsonValue::parse(R"({"paneId":"p2","shared":"yes"})"), 3);
  EXPECT_FALSE(state_find_share(state->store, "P2a"));
  store_share("X", "p9");
  // shares.stop removes every share and stops viewing with no pane, which the hook records as
  // "all".
  request("remote.shares.stop", JsonValue::object(), 4);
  EXPECT_TRUE(state_get_shares(state->store).empty());
  EXPECT_EQ(stopped, (std::vector<std::string>{"p2", "all"}));
}

TEST_F(Shares, ThirdWrongPinRevokesTheLink) {
  store_share("PIN1", "p1");
  // Strikes add up across calls: 2 and then 1 reach three, and the link is revoked with reason
  // "pin".
  share_pin_strikes(*state, "PIN1", 2);
  settle_pending(*state);
  EXPECT_EQ(state_find_share(state->store, "PIN1")->pin_strikes, 2u);
  share_pin_strikes(*state, "PIN1", 1);
  settle_pending(*state);
  EXPECT_FALSE(state_find_share(state->store, "PIN1"));
  EXPECT_TRUE(logged("share PIN1…: 3 wrong PINs — revoking the link", LogLevel::Warning));
  EXPECT_TRUE(logged("(0 guests; pin)"));
  // Strikes on a code already gone change nothing, while three at once on a fresh share revoke it
  // at once.
  share_pin_strikes(*state, "PIN1", 5);  // gone: nothing happens
  settle_pending(*state);
  store_share("PIN2", "p1");
  share_pin_strikes(*state, "PIN2", 3);
  settle_pending(*state);
  EXPECT_FALSE(state_find_share(state->store, "PIN2"));
}

}  // namespace
}  // namespace vorn::yonder_runtime
