// The account fetch and roster refresh with their marks, the removal of this
// device from its account, and the relay writes owed across a restart.
#include "vorn/yonder_runtime/shared/state.hpp"
#include "vorn/yonder_runtime/pairing/trust.hpp"

#include "pairing_fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::PairingFixture;

// Adds nothing to PairingFixture; every test here drives the runtime state, the scripted relay and
// the started and held worker lists that fixture provides.
struct Trust : PairingFixture {};

TEST_F(Trust, OwedWritesSurviveARestartAndAreSentInOrder) {
  // The owed writes are put in the store before open(), so the flush below can only learn of them
  // by reading them back after the reopen.
  ASSERT_TRUE(state_put_string_list(state->store, kKeyPendingUnpair, {"u1", "u2", "u3"}).ok());
  ASSERT_TRUE(state_put_string_list(state->store, kKeyPendingShareRevoke, {"s1"}).ok());
  state_set_wipe_ack_pending(state->store);
  open();  // a new run of the runtime on the same files
  state->options.enabled = false;  // no inbox to start, so only this test flushes

  // With hold_workers set, each started worker's body waits in held instead of running, so its
  // in-flight mark is still set when the second flush is tried.
  hold_workers = true;
  flush_pending_relay_writes(*state);
  EXPECT_EQ(started, (std::vector<std::string>{"yonder-api", "yonder-flush", "yonder-flush"}));
  // A second flush while the workers run starts nothing new.
  flush_pending_relay_writes(*state);
  EXPECT_EQ(started.size(), 3u);

  // Scripted outcomes: u1 and s1 succeed, u2 gets a 503, u3 a 403 and the wipe ack a network
  // failure with status 0; the checks below show which of these stay owed.
  relay->fail("DELETE /pair/u2", 503);
  relay->fail("DELETE /pair/u3", 403);
  relay->fail("POST /device/wipe-ack", 0, "network", "down");
  for (auto& body : held) body();
  held.clear();
  // The held bodies send the wipe ack first, then the unpairs in stored order, then the revoke.
  EXPECT_EQ(relay->calls, (std::vector<std::string>{"POST /device/wipe-ack {}", "DELETE /pair/u1", "DELETE /pair/u2",
                                                    "DELETE /pair/u3", "POST /pair/s1/revoke {}"}));
  pump();
  // Trace: u1 was sent and dropped, u2's 503 is kept for retry, and u3's 403 is given up on and
  // dropped, so only u2 remains; s1 succeeded, so the revoke list is empty, and the failed wipe
  // ack keeps its flag.
  EXPECT_EQ(state_get_string_list(state->store, kKeyPendingUnpair), std::vector<std::string>{"u2"});
  EXPECT_TRUE(state_get_string_list(state->store, kKeyPendingShareRevoke).empty());
  EXPECT_TRUE(state_get_kv(state->store, kKeyWipeAckPending));
  EXPECT_TRUE(logged("relay unpair u3 refused (HTTP 403 err: no); giving up on the relay half", LogLevel::Warning));
  EXPECT_TRUE(logged("wipe-ack failed (HTTP 0 network: down); queued for retry", LogLevel::Warning));
  // All three in-flight marks are clear after pump, which is what lets the next flush start
  // workers again.
  EXPECT_FALSE(state->pairing.unpair_flush_in_flight);
  EXPECT_FALSE(state->pairing.revoke_flush_in_flight);
  EXPECT_FALSE(state->host.wipe_ack_in_flight);

  // The next flush sends what is still owed; a refused wipe ack is settled too.
  hold_workers = false;
  relay->calls.clear();
  // This time the wipe ack is refused with 400; unlike the status-0 failure, a refusal clears its
  // flag, as checked below.
  relay->fail("POST /device/wipe-ack", 400);
  flush_pending_relay_writes(*state);
  pump();
  // s1 is not sent again because its list was emptied in the first round; u2 now succeeds and
  // empties the unpair list.
  EXPECT_EQ(relay->calls, (std::vector<std::string>{"POST /device/wipe-ack {}", "DELETE /pair/u2"}));
  EXPECT_TRUE(state_get_string_list(state->store, kKeyPendingUnpair).empty());
  EXPECT_FALSE(state_get_kv(state->store, kKeyWipeAckPending));
}

TEST_F(Trust, NothingOwedStartsNothing) {
  // With an empty store there is nothing to send, so no worker starts and the unpair mark is never
  // set.
  flush_pending_relay_writes(*state);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(state->pairing.unpair_flush_in_flight);
}

TEST_F(Trust, FlushThatCannotStartClearsItsMark) {
  ASSERT_TRUE(state_put_string_list(state->store, kKeyPendingUnpair, {"u1"}).ok());
  // fail_threads makes starting the worker fail; if the mark stayed set, the next flush would see
  // a flush in flight and send nothing, and u1 would never reach the relay.
  fail_threads = true;
  flush_pending_relay_writes(*state);
  EXPECT_FALSE(state->pairing.unpair_flush_in_flight);
  fail_threads = false;
  flush_pending_relay_writes(*state);
  pump();
  // Exactly one DELETE shows that the failed start sent nothing and that the retry sent u1 once.
  EXPECT_EQ(relay->count("DELETE /pair/u1"), 1u);
}

TEST_F(Trust, RosterRefreshNeedsATrustedAccountAndRunsOnceAtATime) {
  // Not signed in: no fetch. The owner sign-in below starts none either; only the host sign-in
  // does.
  refresh_trust(*state);
  EXPECT_TRUE(started.empty());
  sign_in("owner");
  refresh_trust(*state);
  EXPECT_TRUE(started.empty());
  sign_in("host");
  hold_workers = true;
  // The second call finds the first fetch still held, so instead of starting a second worker it
  // sets roster_again.
  refresh_trust(*state);
  refresh_trust(*state);
  EXPECT_EQ(held.size(), 1u);
  EXPECT_TRUE(state->pairing.roster_again);
  // Running the held fetch and pumping its reply uses up the flag.
  held.front()();
  held.pop_front();
  pump();
  // The repeat asked for meanwhile runs right after the reply.
  EXPECT_EQ(held.size(), 1u);
  EXPECT_FALSE(state->pairing.roster_again);
}

TEST_F(Trust, RosterReplyOfAnOlderGenerationChangesNothing) {
  sign_in();
  hold_workers = true;
  refresh_trust(*state);
  ++state->pairing.roster_generation;  // the account state was reset meanwhile
  JsonValue roster = *JsonValue::parse(R"({"devices":[]})");
  // The reply is tagged with generation 0 after the counter has been moved on, so it is logged and
  // ignored, and the roster stays marked in flight.
  handle_api_reply(*state, api::RosterFetched{roster, 0});
  settle_pending(*state);
  EXPECT_TRUE(logged("roster: ignoring a reply for rows already dropped"));
  EXPECT_TRUE(state->pairing.roster_in_flight);
}

TEST_F(Trust, ARosterReplyThatIsNoRosterChangesNothing) {
  sign_in();
  add_guest("acct:a", 5, PairKind::Account);
  add_guest("p1", 6, PairKind::Pair);
  // Snapshot of pairs and kv, taken after adding one account row and one pair row; every malformed
  // reply must leave both as they are.
  const FileData before = state->store.data();
  struct Case {
    const char* what;
    RelayResult<JsonValue> reply;
  } cases[] = {
      {"a 200 whose body is not JSON", garbled_reply_error(200)},
      {"an empty body", JsonValue()},
      {"a text", JsonValue("[]")},
      {"an object without devices", *JsonValue::parse(R"({"device":[]})")},
      {"devices that are no list", *JsonValue::parse(R"({"devices":null})")},
  };
  // Held workers let refresh_trust mark a fetch in flight without running it; each reply is then
  // fed straight in with the current generation, so it is not dropped as stale.
  hold_workers = true;
  for (auto& c : cases) {
    events.clear();
    refresh_trust(*state);
    handle_api_reply(*state, api::RosterFetched{c.reply, state->pairing.roster_generation});
    settle_pending(*state);
    EXPECT_EQ(state->store.data().pairs, before.pairs) << c.what;
    EXPECT_EQ(state->store.data().kv, before.kv) << c.what;
    EXPECT_TRUE(logged("roster: GET /account/devices failed: ", LogLevel::Warning)) << c.what;
    // A malformed reply still ends the fetch, so the next refresh in the loop can start.
    EXPECT_FALSE(state->pairing.roster_in_flight) << c.what;
  }
  // The relay saying so in a well-formed reply empties the roster.
  refresh_trust(*state);
  handle_api_reply(*state,
                   api::RosterFetched{*JsonValue::parse(R"({"devices":[]})"), state->pairing.roster_generation});
  settle_pending(*state);
  // An empty devices list drops both rows, the PairKind::Account one and the PairKind::Pair one.
  EXPECT_TRUE(state->store.data().pairs.empty());
}

TEST_F(Trust, AnAccountReplyThatIsNoObjectKeepsTheAccount) {
  sign_in();
  add_guest("acct:a", 5, PairKind::Account);
  const FileData before = state->store.data();
  // Three replies that are no object: a garbled 200, an empty value and the number 7. Each keeps
  // the account and the rows and logs a warning.
  for (RelayResult<JsonValue> reply : {RelayResult<JsonValue>(garbled_reply_error(200)),
                                       RelayResult<JsonValue>(JsonValue()), RelayResult<JsonValue>(JsonValue(7))}) {
    events.clear();
    handle_api_reply(*state, api::AccountFetched{reply});
    settle_pending(*state);
    EXPECT_EQ(state->store.data().pairs, before.pairs);
    EXPECT_EQ(state->store.data().kv, before.kv);
    EXPECT_TRUE(state_get_account(state->store));
    EXPECT_TRUE(logged("GET /me failed: ", LogLevel::Warning));
  }
  // A plain network failure stays a quiet one.
  events.clear();
  // A network error is logged too, but below warning level.
  handle_api_reply(*state, api::AccountFetched{network_error("down")});
  settle_pending(*state);
  EXPECT_TRUE(logged("GET /me failed: "));
  EXPECT_FALSE(logged("GET /me failed: ", LogLevel::Warning));
  // An object that names no account is a sign-out.
  handle_api_reply(*state, api::AccountFetched{*JsonValue::parse(R"({"account":null})")});
  settle_pending(*state);
  EXPECT_FALSE(state_get_account(state->store));
}

TEST_F(Trust, RemovalIsRecognisedByStatusCodeAndWipe) {
  // Removal is recognised for 404 not_linked, 403 not_trusted, or any 403 carrying wipe. A 404
  // with another code is not a removal even with wipe, and neither is a 500 or a 401, whatever the
  // code.
  struct Case {
    std::uint16_t status;
    const char* code;
    bool wipe;
    bool removal;
  } cases[] = {
      {404, "not_linked", false, true}, {403, "not_trusted", false, true}, {403, "other", true, true},
      {404, "other", true, false},      {500, "not_linked", false, false}, {401, "not_trusted", false, false},
  };
  for (const auto& c : cases) {
    int lost = 0;
    // On a removal the hook runs once, getting the wipe flag and the error code as its reason.
    state->pairing.hooks.on_account_lost = [&](RuntimeState&, bool wipe, std::string_view reason) {
      ++lost;
      EXPECT_EQ(wipe, c.wipe);
      EXPECT_EQ(reason, c.code);
    };
    state->account_fetch_in_flight = false;
    EXPECT_EQ(handle_removed_from_account(*state, RelayError{c.code, "m", c.status, c.wipe}), c.removal)
        << c.status << " " << c.code;
    EXPECT_EQ(lost, c.removal ? 1 : 0);
  }
}

TEST_F(Trust, UnforcedAccountFetchesAreThirtySecondsApart) {
  // The first unforced fetch is held, then run and its reply pumped; the 30 s spacing is counted
  // from there.
  hold_workers = true;
  spawn_api_worker(*state, false);
  held.front()();
  held.clear();
  pump();
  // At 29 s an unforced request starts nothing; one more second, 30 s in all, lets it start.
  tick(std::chrono::seconds(29));
  spawn_api_worker(*state, false);
  EXPECT_TRUE(held.empty());
  tick(std::chrono::seconds(1));
  spawn_api_worker(*state, false);
  EXPECT_EQ(held.size(), 1u);
  // Forced ones during the fetch lead to one more, after its reply.
  spawn_api_worker(*state, true);
  spawn_api_worker(*state, true);
  held.front()();
  held.clear();
  pump();
  // The two forced requests made during the held fetch start no worker of their own; after its
  // reply exactly one more fetch is held.
  EXPECT_EQ(held.size(), 1u);
}

TEST_F(Trust, RosterChangeNamingThisDeviceResetsTheAccount) {
  sign_in();
  add_guest("acct:a", 80, PairKind::Account);
  add_guest("g1", 81);
  std::vector<std::string> lost;
  state->pairing.hooks.on_account_lost = [&](RuntimeState&, bool wipe, std::string_view reason) {
    lost.push_back(std::string(reason) + (wipe ? " wipe" : ""));
  };
  // The /me answer names a host account marked trusted; the roster fetch is scripted to fail with
  // 500.
  JsonValue me = JsonValue::object();
  me["account"] = *JsonValue::parse(R"({"email":"me@example.com","role":"host","tier":"free","trust":"trusted"})");
  relay->answer("GET /me", me);
  relay->fail("GET /account/devices", 500);
  // A removal naming another device only triggers one roster fetch, and its 500 leaves acct:a in
  // place.
  control(R"({"t":"account.roster_changed","removed":["someone-else"]})");
  EXPECT_EQ(relay->count("GET /account/devices"), 1u);
  EXPECT_TRUE(state_get_pair(state->store, "acct:a"));
  // Naming this device's id with wipe resets the account: the account row goes, guest g1 stays,
  // the hook gets reason removed with the wipe flag, and the controllers key is stored as an empty
  // JSON array.
  control(R"({"t":"account.roster_changed","removed":[")" + state->device_id + R"("],"wipe":true})");
  EXPECT_TRUE(logged("this device was removed from its account (wipe)", LogLevel::Warning));
  EXPECT_FALSE(state_get_pair(state->store, "acct:a"));
  EXPECT_TRUE(state_get_pair(state->store, "g1"));
  ASSERT_FALSE(lost.empty());
  EXPECT_EQ(lost.front(), "removed wipe");
  EXPECT_EQ(state_get_kv(state->store, kKeyControllers), "[]");
}

TEST_F(Trust, RemovingAnAccountDeviceDropsItsRowsAndRefreshes) {
  sign_in();
  const std::string dev = add_guest("acct:d", 82, PairKind::Account);
  std::vector<std::string> closed;
  state->pairing.hooks.close_device_connections = [&](RuntimeState&, std::string_view d, std::string_view why) {
    closed.push_back(std::string(why));
    EXPECT_EQ(d, dev);
  };
  // A wiped_items of -1 is reported back as wipedItems 0; the removal closes the device's
  // connections with reason removed, drops its acct:d row and fetches the roster once.
  handle_api_reply(*state, api::DeviceRemoved{dev, *JsonValue::parse(R"({"wiped_items":-1})"), 5});
  settle_pending(*state);
  EXPECT_EQ(reply(5).dump(), R"({"removed":true,"wipedItems":0})");
  EXPECT_EQ(closed, std::vector<std::string>{"removed"});
  EXPECT_FALSE(state_get_pair(state->store, "acct:d"));
  EXPECT_EQ(relay->count("GET /account/devices"), 1u);
  // The relay code cannot_remove_self comes back to the requester as error self, and the relay's
  // message is kept.
  handle_api_reply(*state, api::DeviceRemoved{dev, RelayError{"cannot_remove_self", "It's you.", 400, false}, 6});
  settle_pending(*state);
  EXPECT_EQ(reply(6).dump(), R"({"error":"self","message":"It's you."})");
}

TEST_F(Trust, SignOutClearsTheAccountOnlyWhenTheRelayAgrees) {
  sign_in();
  add_guest("acct:a", 83, PairKind::Account);
  // A network failure is passed back as error and message, and the account stays.
  handle_api_reply(*state, api::SignedOut{RelayError{"network", "down", 0, false}, 1});
  settle_pending(*state);
  EXPECT_EQ(reply(1).dump(), R"({"error":"network","message":"down"})");
  EXPECT_TRUE(state_get_account(state->store));
  // Success, given as an empty monostate, answers with an empty object, clears both the stored and
  // the in-memory account, drops the account row and emits AccountChanged.
  handle_api_reply(*state, api::SignedOut{std::monostate{}, 2});
  settle_pending(*state);
  EXPECT_EQ(reply(2), JsonValue::object());
  EXPECT_FALSE(state_get_account(state->store));
  EXPECT_FALSE(state->account->get());
  EXPECT_FALSE(state_get_pair(state->store, "acct:a"));
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const RuntimeEvent& e) { return std::holds_alternative<ev::AccountChanged>(e); }));
}

TEST_F(Trust, SignOutRequestMakesOneLogoutCall) {
  // Before sign_in the request fails with not_signed_in and, by the single relay call checked
  // below, reaches no relay.
  request("remote.account.signOut", JsonValue::object(), 1);
  EXPECT_EQ(at(reply(1), "error"), "not_signed_in");
  sign_in();
  // Both spellings are given; the logout body carries true, from the boolean wipeBackups, not the
  // string under wipe_backups.
  request("remote.account.signOut", *JsonValue::parse(R"({"wipe_backups":"no","wipeBackups":true})"), 2);
  EXPECT_EQ(relay->calls, std::vector<std::string>{R"(POST /auth/logout {"wipe_backups":true})"});
  EXPECT_EQ(reply(2), JsonValue::object());
  EXPECT_FALSE(state_get_account(state->store));
  // The sign-out mark is clear again once the reply is in.
  EXPECT_FALSE(state->pairing.sign_out_in_flight);
}

}  // namespace
}  // namespace vorn::yonder_runtime
