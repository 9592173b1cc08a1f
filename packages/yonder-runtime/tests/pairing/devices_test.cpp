// Account devices of this host: the list, permission and notify changes,
// unpairing with its relay half, and the account's roster for the app.
#include "vorn/yonder_runtime/pairing/devices.hpp"

#include "pairing_fixture.hpp"
#include "vorn/yonder_runtime/pairing/roster.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::PairingFixture;

// The shared pairing fixture as it is; each test sends methods with request and reads answers with
// reply by id.
struct Devices : PairingFixture {};

TEST_F(Devices, ListShowsAccountRowsWithRoleReachabilityAndWatchedPane) {
  request("remote.devices.list", JsonValue::object(), 1);
  EXPECT_EQ(reply(1).dump(), "[]");
  const std::string a = add_guest("acct:a", 70, PairKind::Account);
  const std::string b = add_guest("acct:b", 71, PairKind::Account);
  add_guest("g1", 72);  // guests are listed with their shares
  state_put_peer_roles(state->store, {{a, "host"}});
  ASSERT_TRUE(state_put_string_list(state->store, kKeyAccountUnreachable, {b}).ok());
  state->pairing.hooks.watching_panes = [](RuntimeState&) {
    return std::map<std::string, std::string>{{"acct:a", "p3"}};
  };
  // Only the two account pairs become rows; role comes from the stored peer roles, reachability
  // from the unreachable list, and the watched pane from the hook keyed by pair id.
  request("remote.devices.list", JsonValue::object(), 2);
  JsonValue rows = reply(2);
  ASSERT_EQ(rows.as_array()->size(), 2u) << rows.dump();
  const JsonValue& ra = (*rows.as_array())[0];
  const JsonValue& rb = (*rows.as_array())[1];
  // A pair with the host role shows as a daemon; one without a role has both fields null.
  EXPECT_EQ(at(ra, "hostKind"), "daemon");
  EXPECT_EQ(at(ra, "role"), "host");
  EXPECT_EQ(at(ra, "reachable"), "true");
  EXPECT_EQ(at(ra, "watchingPaneId"), "p3");
  EXPECT_EQ(at(ra, "kind"), "account");
  EXPECT_EQ(at(ra, "pairedAt"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(at(ra, "lastSeenAt"), "null");
  EXPECT_EQ(at(rb, "role"), "null");
  EXPECT_EQ(at(rb, "hostKind"), "null");
  EXPECT_EQ(at(rb, "reachable"), "false");
  // With no watched pane the key is absent, not null.
  EXPECT_EQ(rb.get("watchingPaneId"), nullptr);
}

TEST_F(Devices, PermissionIsExactAndReachesLiveConnections) {
  add_guest("acct:a", 73, PairKind::Account);
  std::vector<std::string> live;
  state->pairing.hooks.set_live_permission = [&](RuntimeState&, std::string_view pid, bool allow) {
    live.push_back(std::string(pid) + (allow ? " type" : " view"));
  };
  // Only the exact text type allows typing: TYPE is taken as view, so the live hook sees type then
  // view and the stored pair ends without typing.
  request("remote.devices.setPermission", *JsonValue::parse(R"({"pairId":"acct:a","permission":"type"})"), 1);
  request("remote.devices.setPermission", *JsonValue::parse(R"({"pairId":"acct:a","permission":"TYPE"})"), 2);
  EXPECT_EQ(live, (std::vector<std::string>{"acct:a type", "acct:a view"}));
  EXPECT_FALSE(state_get_pair(state->store, "acct:a")->allow_typing);
  request("remote.devices.setPermission", *JsonValue::parse(R"({"pairId":"nope","permission":"type"})"), 3);
  EXPECT_EQ(reply(3).dump(), R"({"error":"not_found","message":"No pair with id nope"})");
  request("remote.devices.setPermission", *JsonValue::parse(R"({"pairId":"acct:a"})"), 4);
  EXPECT_EQ(at(reply(4), "message"), "pairId and permission are required");
  // When saving fails the answer is state_write_failed and the live hook is not called, so live
  // connections never get ahead of the stored permission.
  block_saves();
  request("remote.devices.setPermission", *JsonValue::parse(R"({"pairId":"acct:a","permission":"type"})"), 5);
  EXPECT_EQ(at(reply(5), "error"), "state_write_failed");
  EXPECT_EQ(live.size(), 2u);
}

TEST_F(Devices, AChangeThatCannotBeSavedIsAnErrorAndALogLine) {
  state->options.managed = false;
  add_guest("p1", 75, PairKind::Pair);
  struct Case {
    const char* method;
    const char* params;
    const char* message;
  } cases[] = {
      {"remote.devices.setPermission", R"({"pairId":"p1","permission":"view"})",
       "Could not save the pair's permission: "},
      {"remote.devices.setNotify", R"({"pairId":"p1","notify":true})", "Could not save the pair's notifications: "},
      {"remote.devices.unpair", R"({"pairId":"p1"})", "Could not save the pair list: "},
  };
  const auto before = state_get_pair(state->store, "p1");
  ASSERT_TRUE(before);
  // All three changes are tried with saving blocked; each must answer with its own message prefix
  // and a warning, and leave the row as it was.
  block_saves();
  std::uint64_t id = 1;
  for (const auto& c : cases) {
    events.clear();
    request(c.method, *JsonValue::parse(c.params), id);
    const JsonValue r = reply(id++);
    EXPECT_EQ(at(r, "error"), "state_write_failed") << c.method;
    // rfind at position 0 checks that the message starts with the prefix.
    EXPECT_EQ(at(r, "message").rfind(c.message, 0), 0u) << r.dump();
    EXPECT_TRUE(logged("could not save ", LogLevel::Warning)) << c.method;
  }
  const auto row = state_get_pair(state->store, "p1");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, *before);
  // A failed unpair save also queues no relay unpair.
  EXPECT_TRUE(state_get_string_list(state->store, kKeyPendingUnpair).empty());
}

TEST_F(Devices, NotifyDefaultsOnAndNonBooleansTurnItOff) {
  add_guest("acct:a", 74, PairKind::Account);
  // A non-boolean notify, even the text off, turns notifications off; a missing one turns them on.
  request("remote.devices.setNotify", *JsonValue::parse(R"({"pairId":"acct:a","notify":"off"})"), 1);
  EXPECT_FALSE(state_get_pair(state->store, "acct:a")->notify);
  request("remote.devices.setNotify", *JsonValue::parse(R"({"pairId":"acct:a"})"), 2);
  EXPECT_TRUE(state_get_pair(state->store, "acct:a")->notify);
  request("remote.devices.setNotify", *JsonValue::parse(R"({"pairId":"x","notify":true})"), 3);
  EXPECT_EQ(at(reply(3), "message"), "No pair with id x");
}

TEST_F(Devices, UnpairAnswersWithTheRelayHalfOrAfterTwoAndAHalfSeconds) {
  state->options.managed = false;
  add_guest("g1", 75);
  add_guest("g2", 76);
  add_guest("acct:a", 77, PairKind::Account);
  // Account devices cannot be unpaired through this method.
  request("remote.devices.unpair", *JsonValue::parse(R"({"pairId":"acct:a"})"), 1);
  EXPECT_EQ(at(reply(1), "error"), "account_device");

  // A 404 from the relay counts as already unpaired: the answer shows nothing pending, the row is
  // gone, nothing is queued and nothing is logged.
  relay->fail("DELETE /pair/g1", 404);
  request("remote.devices.unpair", *JsonValue::parse(R"({"pairId":"g1"})"), 2);
  EXPECT_EQ(reply(2).dump(), R"({"ok":true,"relayPending":false})");
  EXPECT_FALSE(state_get_pair(state->store, "g1"));
  EXPECT_TRUE(state_get_string_list(state->store, kKeyPendingUnpair).empty());
  EXPECT_TRUE(logs(LogLevel::Warning).empty());

  // No answer from the relay in time: the tick answers, the id stays owed.
  hold_workers = true;
  request("remote.devices.unpair", *JsonValue::parse(R"({"pairId":"g2"})"), 3);
  // Two seconds is still inside the 2.5 s wait, so only the first two answers exist; one more
  // second passes it.
  tick(std::chrono::seconds(2));
  EXPECT_TRUE(replies().size() == 2u);
  tick(std::chrono::seconds(1));
  EXPECT_EQ(reply(3).dump(), R"({"ok":true,"relayPending":true})");
  relay->fail("DELETE /pair/g2", 503);
  // Running the held worker late with a 503 sends no second answer, but queues g2 for a retry and
  // logs the failure.
  held.front()();
  pump();
  EXPECT_EQ(replies().size(), 3u);  // answered once
  EXPECT_EQ(state_get_string_list(state->store, kKeyPendingUnpair), std::vector<std::string>{"g2"});
  EXPECT_TRUE(logged("relay unpair g2 failed (HTTP 503 err: no); queued for retry", LogLevel::Warning));

  // The row was removed at the first unpair, so a second one finds nothing.
  request("remote.devices.unpair", *JsonValue::parse(R"({"pairId":"g2"})"), 4);
  EXPECT_EQ(reply(4).dump(), R"({"error":"not_found","message":"No pair with id g2"})");
}

TEST_F(Devices, AccountDevicesNeedsAnAccountAndOrdersThisDeviceFirst) {
  request("remote.account.devices", JsonValue::object(), 1);
  EXPECT_EQ(reply(1).dump(), R"({"error":"not_signed_in","message":"Sign in to use your account's devices."})");
  sign_in();
  JsonValue roster = *JsonValue::parse(R"({"devices":[
    {"device_id":"b1","name":"beta","platform":"linux","last_seen_at":1700000000000},
    {"device_id":"z9","name":"","revoked":""},
    {"device_id":"r1","name":"gone","revoked":"2024-01-01"},
    {"device_id":"r2","name":"gone too","revoked":0.0},
    {"device_id":"a1","name":"Beta","app_version":"1.2"},
    {"device_id":"SELF","name":"zz-last"},
    {"name":"no id"}]})");
  // The entry at index 5 becomes this device by taking the host's own id.
  roster["devices"].as_array()->at(5)["device_id"] = state->device_id;
  relay->answer("GET /account/devices", roster);
  request("remote.account.devices", JsonValue::object(), 2);
  JsonValue rows = reply(2);
  std::vector<std::string> names;
  for (const auto& r : *rows.as_array()) names.push_back(at(r, "name"));
  // Entries with a non-empty revoked value, including 0.0, and entries without a device_id are
  // dropped, while an empty revoked counts as not revoked; this device leads despite its name, the
  // rest follow with Beta before beta, and z9 shows its id for its empty name.
  EXPECT_EQ(names, (std::vector<std::string>{"zz-last", "Beta", "beta", "z9"}));
  const JsonValue& first = (*rows.as_array())[0];
  EXPECT_EQ(at(first, "this"), "true");
  EXPECT_EQ(at((*rows.as_array())[1], "appVersion"), "1.2");
  // The roster's millisecond last_seen_at becomes timestamp text.
  EXPECT_EQ(at((*rows.as_array())[2], "lastSeenAt"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(at((*rows.as_array())[2], "role"), "device");
  EXPECT_EQ(at((*rows.as_array())[2], "hostKind"), "gui");
  EXPECT_EQ(at((*rows.as_array())[2], "trust"), "trusted");

  // A devices value that is not an array gives no rows, a bare array is read as the device list,
  // and revoked true is dropped like other revoked entries.
  EXPECT_EQ(account_devices_answer(*JsonValue::parse(R"({"devices":{}})"), "x").dump(), "[]");
  EXPECT_EQ(account_devices_answer(*JsonValue::parse(R"([{"device_id":"q","name":"n"}])"), "x").as_array()->size(), 1u);
  EXPECT_EQ(parse_roster_reply(*JsonValue::parse(R"([{"device_id":"r","revoked":true},{"name":"x"}])"))->size(), 1u);
}

TEST_F(Devices, AccountDeviceErrorsThatMeanRemovalResetTheAccount) {
  sign_in();
  add_guest("acct:a", 78, PairKind::Account);
  // A 403 not_trusted is passed through as the answer, drops the account pairs and leads to one
  // GET /me.
  relay->fail("GET /account/devices", 403, "not_trusted", "gone");
  request("remote.account.devices", JsonValue::object(), 1);
  EXPECT_EQ(reply(1).dump(), R"({"error":"not_trusted","message":"gone"})");
  EXPECT_FALSE(state_get_pair(state->store, "acct:a"));
  EXPECT_EQ(relay->count("GET /me"), 1u);
}

}  // namespace
}  // namespace vorn::yonder_runtime
