// The typed key/value records: written forms, lenient reads, and flags that
// write nothing when they would not change.
#include "vorn/yonder_runtime/state/kv.hpp"

#include <gtest/gtest.h>

#include "state_fixture.hpp"

namespace vorn::yonder_runtime {
namespace {

using StateKv = testing::StoreFixture;

// Quotes inside items are escaped. Putting an empty list removes the key rather than storing "[]".
TEST_F(StateKv, StringLists) {
  EXPECT_EQ(string_list_to_json({}), "[]");
  EXPECT_EQ(string_list_to_json({"a", "b\"c"}), R"(["a","b\"c"])");
  ASSERT_TRUE(state_put_string_list(*store, "yonder.l", {"x", "y"}).ok());
  EXPECT_EQ(state_get_kv(*store, "yonder.l"), R"(["x","y"])");
  EXPECT_EQ(state_get_string_list(*store, "yonder.l"), (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(state_put_string_list(*store, "yonder.l", {}).ok());
  EXPECT_FALSE(state_get_kv(*store, "yonder.l"));
  // Each of these reads as an empty list: a non-string item, an object, trailing text, empty text
  // and a bare string.
  for (const char* bad : {R"(["a",1])", R"({"a":"b"})", R"(["a"] x)", "", "\"a\""}) {
    ASSERT_TRUE(state_put_kv(*store, "yonder.l", bad).ok());
    EXPECT_TRUE(state_get_string_list(*store, "yonder.l").empty()) << bad;
  }
  // Whitespace around the JSON, including CRLF, is accepted.
  ASSERT_TRUE(state_put_kv(*store, "yonder.l", " [\"a\"]\r\n").ok());
  EXPECT_EQ(state_get_string_list(*store, "yonder.l"), std::vector<std::string>{"a"});
  // A failed save is handed back.
  block_saves();
  EXPECT_FALSE(state_put_string_list(*store, "yonder.l", {"b"}).ok());
}

TEST_F(StateKv, Shares) {
  // Fields are, in order: code, paneId, web, createdAt, expiresAt, pairIds, pinned, allowTyping,
  // pinStrikes. a's zero pinStrikes is left out of the JSON; b's 2 is written.
  Share a{"A", "p1", false, 1, 2, {"x"}, true, true, 0};
  Share b{"B", "p2", true, 3, 4, {}, false, false, 2};
  ASSERT_TRUE(state_put_shares(*store, {a, b}).ok());
  EXPECT_EQ(state_get_kv(*store, kKeyShares),
            R"([{"code":"A","paneId":"p1","web":false,"createdAt":1,"expiresAt":2,"pairIds":["x"],"pinned":true,)"
            R"("allowTyping":true},{"code":"B","paneId":"p2","web":true,"createdAt":3,"expiresAt":4,"pairIds":[],)"
            R"("pinned":false,"allowTyping":false,"pinStrikes":2}])");
  EXPECT_EQ(state_get_shares(*store), (std::vector<Share>{a, b}));
  EXPECT_EQ(state_find_share(*store, "B"), b);
  EXPECT_FALSE(state_find_share(*store, "C"));
  // One share that breaks the rules makes the whole list unreadable.
  ASSERT_TRUE(state_put_kv(*store, kKeyShares,
                           R"([{"code":"A","paneId":"p","web":true,"createdAt":1,"expiresAt":2,"pairIds":[]},)"
                           R"({"code":"B","paneId":"p","createdAt":1,"expiresAt":2,"pairIds":[]}])")
                  .ok());
  EXPECT_TRUE(state_get_shares(*store).empty());
  // An empty share list removes the key.
  ASSERT_TRUE(state_put_shares(*store, {}).ok());
  EXPECT_FALSE(state_get_kv(*store, kKeyShares));
}

TEST_F(StateKv, AccountReads) {
  EXPECT_FALSE(state_get_account(*store));
  // email and tier are required. role defaults to "device" and trust to "trusted".
  ASSERT_TRUE(state_put_kv(*store, kKeyAccount, R"({"email":"e","tier":"t"})").ok());
  auto a = state_get_account(*store);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->role, "device");
  EXPECT_EQ(a->trust, "trusted");
  // Each fails: a missing tier, a missing email, trailing text, or an array.
  for (const char* bad : {R"({"email":"e"})", R"({"tier":"t"})", R"({"email":"e","tier":"t"} 1)", "[]"}) {
    ASSERT_TRUE(state_put_kv(*store, kKeyAccount, bad).ok());
    EXPECT_FALSE(state_get_account(*store)) << bad;
  }
}

TEST_F(StateKv, ControllersAndRoles) {
  // The results are ignored here. An empty controller list is stored as "[]", unlike string lists,
  // which drop the key.
  state_put_controllers(*store, {});
  EXPECT_EQ(state_get_kv(*store, kKeyControllers), "[]");
  state_put_controllers(*store, {"d1", "d2"});
  EXPECT_TRUE(state_is_controller(*store, "d2"));
  // Matching is exact, so "d" does not match "d1".
  EXPECT_FALSE(state_is_controller(*store, "d"));

  PairView guest, account;
  guest.kind = PairKind::Guest;
  account.kind = PairKind::Account;
  account.peer_device_id = "d1";
  // A Guest pair counts as a controller without any record; an Account pair needs an account
  // record first.
  EXPECT_TRUE(state_pair_is_controller(*store, guest));
  EXPECT_FALSE(state_pair_is_controller(*store, account));  // no account
  struct Case {
    const char* account;
    bool controller;
  };
  // Roles "host" and "device" qualify and "unknown" does not. Trust is compared case-sensitively,
  // so "Trusted" fails.
  const Case cases[] = {
      {R"({"role":"host","email":"e","tier":"t"})", true},
      {R"({"role":"device","email":"e","tier":"t"})", true},
      {R"({"role":"unknown","email":"e","tier":"t"})", false},
      {R"({"role":"host","email":"e","tier":"t","trust":"Trusted"})", false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(state_put_kv(*store, kKeyAccount, c.account).ok());
    EXPECT_EQ(state_pair_is_controller(*store, account), c.controller) << c.account;
  }
  // An object, or an array with a non-string item, reads as no controllers.
  for (const char* bad : {R"({"d1":"x"})", R"(["d1",2])"}) {
    ASSERT_TRUE(state_put_kv(*store, kKeyControllers, bad).ok());
    EXPECT_FALSE(state_is_controller(*store, "d1")) << bad;
  }

  state_put_peer_roles(*store, {});
  EXPECT_EQ(state_get_kv(*store, kKeyPeerRoles), "{}");
  // Keys are written sorted whatever order they were given in.
  state_put_peer_roles(*store, {{"b", "host"}, {"a", "device"}});
  EXPECT_EQ(state_get_kv(*store, kKeyPeerRoles), R"({"a":"device","b":"host"})");
  EXPECT_EQ(state_get_peer_role(*store, "b"), "host");
  EXPECT_FALSE(state_get_peer_role(*store, "c"));
  // A non-string role value reads as no role.
  ASSERT_TRUE(state_put_kv(*store, kKeyPeerRoles, R"({"a":1})").ok());
  EXPECT_FALSE(state_get_peer_role(*store, "a"));
}

TEST_F(StateKv, FlagsAndPendingUnpair) {
  // Empty text stores "1"; any other text is stored as given.
  state_set_intro_shown(*store, "");
  EXPECT_EQ(state_get_kv(*store, kKeyIntroShown), "1");
  state_set_intro_shown(*store, "later");
  EXPECT_EQ(state_get_kv(*store, kKeyIntroShown), "later");
  state_set_wipe_ack_pending(*store);
  EXPECT_EQ(state_get_kv(*store, kKeyWipeAckPending), "1");
  ASSERT_TRUE(state_put_kv(*store, kKeyWipePending, "1").ok());
  state_clear_wipe_pending(*store);
  EXPECT_FALSE(state_get_kv(*store, kKeyWipePending));

  state_queue_pending_unpair(*store, "p1");
  // Queueing "p1" twice keeps one entry, in first-queued order.
  state_queue_pending_unpair(*store, "p1");
  state_queue_pending_unpair(*store, "p2");
  EXPECT_EQ(state_get_kv(*store, kKeyPendingUnpair), R"(["p1","p2"])");

  // Unchanged flags write nothing, so even a blocked save goes unnoticed;
  // changed ones drop the failure and keep the old value.
  block_saves();
  // Both already hold their target state, so no write happens. The intro change does try a save;
  // its failure is dropped and the old "later" stays.
  state_set_wipe_ack_pending(*store);
  state_clear_wipe_pending(*store);
  state_set_intro_shown(*store, "other");
  EXPECT_EQ(state_get_kv(*store, kKeyIntroShown), "later");
  // No pair was added in this test, so this is false for an unknown id.
  EXPECT_FALSE(state_try_set_pair_permission(*store, "p1", true));
}

TEST_F(StateKv, TrySetPairPermission) {
  PairView v;
  v.pair_id = "p";
  ASSERT_TRUE(state_upsert_pair(*store, v).ok());
  // It returns true only when the row exists and the save succeeded.
  EXPECT_TRUE(state_try_set_pair_permission(*store, "p", true));
  EXPECT_FALSE(state_try_set_pair_permission(*store, "q", true));
  block_saves();
  // A blocked save gives false and rolls the row back to "type".
  EXPECT_FALSE(state_try_set_pair_permission(*store, "p", false));
  EXPECT_EQ(store->data().pairs[0].permission, "type");
}

}  // namespace
}  // namespace vorn::yonder_runtime
