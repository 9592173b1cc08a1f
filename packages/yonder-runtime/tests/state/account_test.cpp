// Account replies and rosters against a fake runtime: the rows, secrets,
// keys, calls and events each reply leads to, in order.
#include "vorn/yonder_runtime/state/account.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>

#include "state_fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"
#include "vorn/yonder_runtime/state/pairs.hpp"

namespace vorn::yonder_runtime {
namespace {

using yonder::DeviceIdentity;

// Every call, as one line of text, in order.
class FakeRuntime final : public AccountRuntime {
 public:
  // Appended by every override except pairing_pair_ids, which answers from in_progress without
  // being recorded.
  std::vector<std::string> calls;
  // Pair ids reported as still pairing; the reply test lists one so its old row survives.
  std::vector<std::string> in_progress;

  // Logs appear as log followed by the level, so log2 and log1 in the expected lists are levels 2
  // and 1.
  void log(std::string text, int level) override { calls.push_back(format("log{} {}", level, text)); }
  void post_account_changed() override { calls.push_back("AccountChanged"); }
  void post_show_intro(std::string_view step) override { calls.push_back(format("ShowIntro {}", step)); }
  void post_device_joined(const std::string& id, const std::string& name, const std::string& platform) override {
    calls.push_back(format("DeviceJoined {} {} {}", id, name, platform));
  }
  void post_account_trust(bool signed_in, bool trusted) override {
    calls.push_back(format("AccountTrust {} {}", signed_in, trusted));
  }
  void post_pair_confirmed(std::uint64_t request, JsonValue result) override {
    calls.push_back(format("PairConfirmed {} {}", request, result.dump()));
  }
  std::vector<std::string> pairing_pair_ids() override { return in_progress; }
  void relay_forget_token() override { calls.push_back("forget_token"); }
  void close_pair_connections(std::string_view pair_id, std::string_view reason) override {
    calls.push_back(format("close {} {}", pair_id, reason));
  }
  void clear_account_scoped_state(std::string_view reason) override { calls.push_back(format("clear {}", reason)); }
  void on_account_lost(bool wipe, std::string_view reason) override {
    calls.push_back(format("lost {} {}", wipe, reason));
  }
  void refresh_trust() override { calls.push_back("refresh_trust"); }
  void start_port_mapping() override { calls.push_back("port_mapping"); }
  void link_account_devices() override { calls.push_back("link_account_devices"); }

  // Returns the calls so far and empties the list, so each check sees only calls made since the
  // last take.
  std::vector<std::string> take() { return std::exchange(calls, {}); }
};

// A key with every byte set to the same value, giving fixed identities through from_keys.
Key32 filled(std::uint8_t byte) {
  Key32 k{};
  k.fill(byte);
  return k;
}

std::string text_of(const Key32& k) { return base64url_encode(chars_view(k)); }

// Parse errors fail the test but still return an empty JsonValue so the test can go on.
JsonValue json(std::string_view text) {
  auto v = JsonValue::parse(text);
  EXPECT_TRUE(v.ok()) << v.error_text();
  return v.ok() ? *v : JsonValue();
}

using Calls = std::vector<std::string>;

// Fixed host identity, a fixed now, and an AccountEnv bundling the store, host, account state and
// fake runtime that every call under test takes.
struct AccountFixture : testing::StoreFixture {
  DeviceIdentity host = *DeviceIdentity::from_keys(filled(1), filled(2));
  FakeRuntime runtime;
  SharedAccount shared;
  AccountState state;
  std::unique_ptr<AccountEnv> env;

  void SetUp() override {
    StoreFixture::SetUp();
    state.now = 1'700'000'000;
    state.shared_account = &shared;
    // Built only after now and shared_account are set on state.
    env = std::make_unique<AccountEnv>(AccountEnv{*store, host, state, runtime});
  }

  // Writes raw JSON under kKeyAccount without going through the account code, so no runtime calls
  // are recorded.
  void store_account(std::string_view json_text) { ASSERT_TRUE(state_put_kv(*store, kKeyAccount, json_text).ok()); }

  // Upserts a row with placeholder keys and no pair secret.
  PairView row(std::string id, PairKind kind, std::int64_t created_at, std::string device = "dev") {
    PairView v;
    v.pair_id = std::move(id);
    v.peer_device_id = std::move(device);
    v.peer_name = "name-" + v.pair_id;
    v.peer_platform = "linux";
    v.peer_sign_pk = "s";
    v.peer_kx_pk = "k";
    v.created_at = created_at;
    v.kind = kind;
    EXPECT_TRUE(state_upsert_pair(*store, v).ok());
    return v;
  }

  // Ids in the order state_list_pairs returns them.
  std::vector<std::string> row_ids() {
    std::vector<std::string> ids;
    for (const auto& v : state_list_pairs(*store)) ids.push_back(v.pair_id);
    return ids;
  }
};

using AccountReply = AccountFixture;

// With now at 1,700,000,000 the cutoff is 1,699,999,100: edge, created exactly at it, stays, while
// unlisted old-guest one second earlier is forgotten. old-pair is named only as a bare string,
// which does not count as listed, so it goes too; the numeric pair_id and the listed id with no
// row change nothing. acct:x, pairing and owed are old but kept: an account row, a pair still
// pairing, and one queued for a pending unpair.
TEST_F(AccountReply, ForgetsRowsTheRelayNoLongerLists) {
  const std::int64_t cutoff = state.now - 900;
  row("old-guest", PairKind::Guest, cutoff - 1);
  row("old-pair", PairKind::Pair, cutoff - 1);
  row("edge", PairKind::Guest, cutoff);
  row("listed", PairKind::Guest, cutoff - 1);
  row("acct:x", PairKind::Account, 0);
  row("pairing", PairKind::Guest, 0);
  row("owed", PairKind::Pair, 0);
  runtime.in_progress = {"pairing"};
  state_queue_pending_unpair(*store, "owed");
  // A stored secret shows that forgetting a row also deletes its secret.
  ASSERT_TRUE(secrets->put(pair_secret_name("old-guest"), bytes_view("s")));
  ASSERT_TRUE(
      state_put_shares(*store, {Share{"A", "p", false, 1, 2, {"old-guest", "listed", "old-pair"}, true, true, 0},
                                Share{"B", "p", false, 1, 2, {"old-pair"}, true, true, 0}})
          .ok());

  apply_account_reply(*env, json(R"({"pairs":[{"pair_id":"listed"},{"pair_id":7},"old-pair",{"pair_id":"nope"}]})"));
  EXPECT_EQ(
      runtime.take(),
      (Calls{"log2 pair old-guest (name-old-guest) was revoked on the relay; forgetting it", "close old-guest revoked",
             "log2 pair old-pair (name-old-pair) was revoked on the relay; forgetting it", "close old-pair revoked"}));
  EXPECT_EQ(row_ids(), (std::vector<std::string>{"acct:x", "owed", "pairing", "listed", "edge"}));
  EXPECT_FALSE(secrets->get(pair_secret_name("old-guest")));
  // Forgotten ids leave every share's list; share B keeps existing with an empty list.
  auto shares = state_get_shares(*store);
  ASSERT_EQ(shares.size(), 2u);
  EXPECT_EQ(shares[0].pair_ids, std::vector<std::string>{"listed"});
  EXPECT_TRUE(shares[1].pair_ids.empty());
  EXPECT_TRUE(state.status_changed && state.services_recheck);

  // Without a "pairs" array nothing is forgotten.
  state.now += 10'000;
  // Ten thousand seconds later every row is past the cutoff, yet a pairs member that is not an
  // array, or a reply that is not an object, forgets nothing.
  apply_account_reply(*env, json(R"({"pairs":{}})"));
  apply_account_reply(*env, json(R"([])"));
  EXPECT_EQ(row_ids().size(), 5u);
}

// A non-string trust value is stored as trusted and a missing tier as free, with members in the
// order role, email, tier, trust, id. A first sign-in makes six calls in the order shown, ending
// with refresh_trust.
TEST_F(AccountReply, SignIn) {
  apply_account_reply(*env, json(R"({"account":{"email":"a@b","role":"host","id":"A1","trust":5}})"));
  EXPECT_EQ(state_get_kv(*store, kKeyAccount),
            R"({"role":"host","email":"a@b","tier":"free","trust":"trusted","id":"A1"})");
  EXPECT_EQ(runtime.take(), (Calls{"port_mapping", "AccountTrust true false", "forget_token", "AccountChanged",
                                   "ShowIntro signIn", "refresh_trust"}));
  // shared mirrors the account just stored.
  EXPECT_EQ(shared.get(), state_get_account(*store));
  EXPECT_EQ(state.trust_announced, TrustAnnounced::Account);

  // The same reply again: nothing changes, and trust is not announced twice.
  apply_account_reply(*env, json(R"({"account":{"email":"a@b","role":"host","id":"A1"}})"));
  EXPECT_EQ(runtime.take(), Calls{});
  // Clearing trust_announced makes the unchanged reply announce trust again, and nothing else.
  state.trust_announced = TrustAnnounced::Nothing;
  apply_account_reply(*env, json(R"({"account":{"email":"a@b","role":"host","id":"A1"}})"));
  EXPECT_EQ(runtime.take(), Calls{"AccountTrust true false"});
  // With a pending account link waiting, the unchanged reply asks for refresh_trust alone.
  state.pending_account_links["d"] = PendingAccountLink{1, "n", "p"};
  apply_account_reply(*env, json(R"({"account":{"email":"a@b","role":"host","id":"A1"}})"));
  EXPECT_EQ(runtime.take(), Calls{"refresh_trust"});
}

// With true as the second argument only the exact role host is kept; device, a missing role and
// HOST all become unknown. A missing trust becomes trusted, while pending is kept.
TEST_F(AccountReply, RolesOnAHost) {
  struct Case {
    const char* account;
    const char* stored;
  };
  const Case cases[] = {
      {R"({"email":"e","role":"host","tier":"t"})", R"({"role":"host","email":"e","tier":"t","trust":"trusted"})"},
      {R"({"email":"e","role":"device","tier":"t"})", R"({"role":"unknown","email":"e","tier":"t","trust":"trusted"})"},
      {R"({"email":"e","tier":"t"})", R"({"role":"unknown","email":"e","tier":"t","trust":"trusted"})"},
      {R"({"email":"e","role":"HOST","tier":"t","trust":"pending"})",
       R"({"role":"unknown","email":"e","tier":"t","trust":"pending"})"},
  };
  for (const auto& c : cases) {
    auto account = account_from_reply(json(std::string(R"({"account":)") + c.account + "}"), true);
    ASSERT_TRUE(account) << c.account;
    EXPECT_EQ(account_to_json(*account), c.stored);
  }
  // With false as the second argument the device role is kept.
  EXPECT_EQ(account_from_reply(json(R"({"account":{"email":"e","role":"device"}})"), false)->role, "device");
  // A null or non-object account, a non-string email, no account member or a non-object reply
  // yields no account.
  for (const char* none :
       {R"({"account":null})", R"({"account":{"email":1}})", R"({})", R"([1])", R"({"account":"e"})"})
    EXPECT_FALSE(account_from_reply(json(none), true)) << none;
}

// Once the intro is marked shown, sign-in makes the same calls minus ShowIntro.
TEST_F(AccountReply, IntroShownSkipsTheIntro) {
  state_set_intro_shown(*store, "");
  apply_account_reply(*env, json(R"({"account":{"email":"a@b","role":"host"}})"));
  EXPECT_EQ(runtime.take(),
            (Calls{"port_mapping", "AccountTrust true false", "forget_token", "AccountChanged", "refresh_trust"}));
}

// A reply with a null account removes the stored account from the store and from shared and clears
// account-scoped state; only when the sign-out did not start here does on_account_lost follow,
// with wipe false.
TEST_F(AccountReply, SignOutHereAndElsewhere) {
  for (bool local : {false, true}) {
    store_account(R"({"role":"host","email":"a@b","tier":"t","trust":"trusted"})");
    state.local_sign_out = local;
    apply_account_reply(*env, json(R"({"account":null,"pairs":[]})"));
    Calls expected{"port_mapping", "AccountTrust false false", "forget_token", "AccountChanged", "clear signed out"};
    if (!local) expected.push_back("lost false signed_out_elsewhere");
    EXPECT_EQ(runtime.take(), expected) << local;
    EXPECT_FALSE(state_get_kv(*store, kKeyAccount));
    EXPECT_FALSE(shared.get());
  }
  // No account before and none now: nothing.
  apply_account_reply(*env, json(R"({})"));
  EXPECT_EQ(runtime.take(), Calls{});
}

// Each case stores an old account and replies with a new one; the first four calls are the common
// announcement ending in AccountChanged, and only what follows differs. A new id with the same
// email, or a new email when either id is missing, clears as switched accounts and refreshes
// trust; a new email with the same id, or the same email with one id missing, does neither. Losing
// trust clears as no longer trusted, without the switched clear, even with a new id.
TEST_F(AccountReply, Transitions) {
  struct Case {
    const char* what;
    const char* old_account;
    const char* reply_account;
    Calls after_change;
  };
  const Case cases[] = {
      {"trust gained",
       R"({"role":"host","email":"e","tier":"t","trust":"pending","id":"1"})",
       R"({"role":"host","email":"e","tier":"t","id":"1"})",
       {"refresh_trust"}},
      {"trust lost with a new id",
       R"({"role":"host","email":"e","tier":"t","id":"1"})",
       R"({"role":"host","email":"e","tier":"t","trust":"pending","id":"2"})",
       {"clear no longer trusted"}},
      {"same id, new email",
       R"({"role":"host","email":"e","tier":"t","id":"1"})",
       R"({"role":"host","email":"f","tier":"t","id":"1"})",
       {}},
      {"same email, new id",
       R"({"role":"host","email":"e","tier":"t","id":"1"})",
       R"({"role":"host","email":"e","tier":"t","id":"2"})",
       {"clear switched accounts", "refresh_trust"}},
      {"one id missing, same email",
       R"({"role":"host","email":"e","tier":"t"})",
       R"({"role":"host","email":"e","tier":"t","id":"2"})",
       {}},
      {"one id missing, new email",
       R"({"role":"host","email":"e","tier":"t","id":"1"})",
       R"({"role":"host","email":"f","tier":"t"})",
       {"clear switched accounts", "refresh_trust"}},
      {"tier change", R"({"role":"host","email":"e","tier":"t"})", R"({"role":"host","email":"e","tier":"u"})", {}},
  };
  for (const auto& c : cases) {
    store_account(c.old_account);
    // Discards calls left from the previous case.
    runtime.take();
    apply_account_reply(*env, json(std::string(R"({"account":)") + c.reply_account + "}"));
    Calls calls = runtime.take();
    ASSERT_GE(calls.size(), 4u) << c.what;
    EXPECT_EQ(calls[3], "AccountChanged") << c.what;
    EXPECT_EQ(Calls(calls.begin() + 4, calls.end()), c.after_change) << c.what;
  }
}

// With saves blocked, state_put_account still returns true and announces port mapping and trust
// though nothing is stored; putting no account when none is stored returns false.
TEST_F(AccountReply, FailedAccountSaveStillAnnounces) {
  block_saves();
  EXPECT_TRUE(state_put_account(*env, Account{"host", "e", "t", "trusted", std::nullopt}));
  EXPECT_FALSE(state_get_kv(*store, kKeyAccount));
  EXPECT_EQ(runtime.take(), (Calls{"port_mapping", "AccountTrust true false"}));
  EXPECT_FALSE(state_put_account(*env, std::nullopt));
}

// ---- rosters ----

struct RosterFixture : AccountFixture {
  DeviceIdentity laptop = *DeviceIdentity::from_keys(filled(10), filled(11));
  DeviceIdentity phone = *DeviceIdentity::from_keys(filled(12), filled(13));
  DeviceIdentity other_host = *DeviceIdentity::from_keys(filled(14), filled(15));

  // The stored account has role host and no trust member; the link test below completes links
  // under it.
  void SetUp() override {
    AccountFixture::SetUp();
    store_account(R"({"role":"host","email":"e","tier":"t"})");
  }

  // sign_pk equals the device id here; DevicesThatCannotBeRecorded shows an entry whose sign_pk
  // names another device is not recorded.
  static RosterDevice device(const DeviceIdentity& id, std::string name, std::string role = "device",
                             std::string host_kind = "gui") {
    RosterDevice d;
    d.role = std::move(role);
    d.host_kind = std::move(host_kind);
    d.device_id = id.device_id();
    d.name = std::move(name);
    d.platform = "macos";
    d.sign_pk = id.device_id();
    d.kx_pk = text_of(id.kx_pk);
    return d;
  }

  // This host's own entry, role host and kind daemon; it gets a role but never a row.
  RosterDevice self() const { return device(host, "this host", "host", "daemon"); }

  // The secret the roster code should store: derived from the host's exchange secret and signing
  // key with the peer's public keys.
  Key32 secret_for(const DeviceIdentity& peer) const {
    return *derive_pair_secret(host.kx_secret, host.sign_pk, peer.kx_pk, peer.sign_pk);
  }
};

using Roster = RosterFixture;

// Only the laptop gets a row. This host and the other host get roles but no rows, and the revoked
// and pending phone entries are left out of roles too. A fresh row is of kind Account with typing
// and notifications on and created_at set to now, and the first roster logs it as reachable rather
// than as joined.
TEST_F(Roster, FirstRosterRecordsControllersWithTheirSecrets) {
  RosterDevice revoked = device(phone, "Revoked phone");
  revoked.revoked = JsonValue("2024-01-01");
  RosterDevice untrusted = device(phone, "Pending phone");
  untrusted.trust = "pending";
  std::vector<RosterDevice> roster = {self(), device(laptop, "Laptop"), device(other_host, "Server", "host", "daemon"),
                                      revoked, untrusted};
  apply_roster(*env, roster);

  const std::string pid = "acct:" + laptop.device_id();
  EXPECT_EQ(runtime.take(),
            (Calls{format("log2 roster: Laptop is reachable as {}", pid), "link_account_devices", "AccountChanged"}));
  PeerRoles roles{{host.device_id(), "host"}, {laptop.device_id(), "device"}, {other_host.device_id(), "host"}};
  std::string roles_json = "{";
  // Built by iterating PeerRoles, so the expected JSON follows that container's order.
  for (const auto& [id, role] : roles)
    roles_json += (roles_json.size() > 1 ? ",\"" : "\"") + id + "\":\"" + role + "\"";
  EXPECT_EQ(state_get_kv(*store, kKeyPeerRoles), roles_json + "}");
  EXPECT_EQ(state_get_kv(*store, kKeyControllers), string_list_to_json({laptop.device_id()}));
  EXPECT_EQ(state_get_kv(*store, kKeyRosterKnown), string_list_to_json({laptop.device_id()}));
  EXPECT_FALSE(state_get_kv(*store, kKeyAccountUnreachable));

  auto v = state_get_pair(*store, pid);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, PairKind::Account);
  EXPECT_TRUE(v->allow_typing);
  EXPECT_TRUE(v->notify);
  EXPECT_EQ(v->created_at, 1'700'000'000);
  EXPECT_EQ(v->peer_name, "Laptop");
  EXPECT_EQ(v->peer_sign_pk, laptop.device_id());
  // Keys looked up by device carry the derived secret.
  auto keys = state_pair_keys_for_device(*store, laptop.device_id());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->pair_secret, secret_for(laptop));
  EXPECT_TRUE(state.status_changed && state.services_recheck);
}

// A device absent from the previous roster is logged and posted as joined once; the same roster
// again makes only the linking and change calls.
TEST_F(Roster, NewcomersAreAnnouncedOnce) {
  apply_roster(*env, {self(), device(laptop, "Laptop")});
  runtime.take();
  RosterDevice p = device(phone, "Phone");
  p.platform = "ios";
  apply_roster(*env, {self(), device(laptop, "Laptop"), p});
  Calls calls = runtime.take();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[0], "log2 roster: Phone joined the account");
  EXPECT_EQ(calls[1], format("DeviceJoined {} Phone ios", phone.device_id()));
  apply_roster(*env, {self(), device(laptop, "Laptop"), p});
  EXPECT_EQ(runtime.take(), (Calls{"link_account_devices", "AccountChanged"}));
}

// Each file's inode is taken after the first roster and again after the second; equal inodes mean
// neither file was saved again.
TEST_F(Roster, SameRosterTwiceWritesNothing) {
  std::vector<RosterDevice> roster = {self(), device(laptop, "Laptop"), device(phone, "Phone")};
  apply_roster(*env, roster);
  struct stat state_before {
  }, secrets_before{};
  ASSERT_EQ(::stat(state_path.c_str(), &state_before), 0);
  ASSERT_EQ(::stat(secrets_path.c_str(), &secrets_before), 0);
  apply_roster(*env, roster);
  struct stat state_after {
  }, secrets_after{};
  ASSERT_EQ(::stat(state_path.c_str(), &state_after), 0);
  ASSERT_EQ(::stat(secrets_path.c_str(), &secrets_after), 0);
  // Every write renames a new file into place.
  EXPECT_EQ(state_before.st_ino, state_after.st_ino);
  EXPECT_EQ(secrets_before.st_ino, secrets_after.st_ino);
}

// An empty roster closes and removes the plain pair and the laptop's account row with its secret,
// keeps the guest row, and empties the known list, controllers and roles.
TEST_F(Roster, EmptyRosterClearsAccountRowsAndPlainPairs) {
  apply_roster(*env, {self(), device(laptop, "Laptop")});
  row("plain", PairKind::Pair, 5);
  row("guest", PairKind::Guest, 6);
  runtime.take();
  apply_roster(*env, {});
  EXPECT_EQ(runtime.take(),
            (Calls{"close plain account devices replaced pairing", "log2 roster: Laptop left the account",
                   format("close acct:{} removed", laptop.device_id()), "link_account_devices", "AccountChanged"}));
  EXPECT_EQ(state_get_kv(*store, kKeyRosterKnown), "[]");
  EXPECT_EQ(state_get_kv(*store, kKeyControllers), "[]");
  EXPECT_EQ(state_get_kv(*store, kKeyPeerRoles), "{}");
  EXPECT_FALSE(state_get_kv(*store, kKeyAccountUnreachable));
  EXPECT_EQ(row_ids(), std::vector<std::string>{"guest"});
  EXPECT_FALSE(secrets->get(pair_secret_name("acct:" + laptop.device_id())));
}

// Four entries fail to record: no exchange key, a sign_pk naming another device, exchange-key text
// with an extra equals sign, and low_order's. Newcomers are announced before any record attempt,
// so Laptop, Other and Low are still announced, while the phone, known from the first roster, is
// not. The phone's failed entry counts as gone, so it leaves the account and its row closes as
// removed.
TEST_F(Roster, DevicesThatCannotBeRecorded) {
  apply_roster(*env, {device(phone, "Phone")});
  runtime.take();
  RosterDevice no_kx = device(phone, "Phone");
  no_kx.kx_pk.reset();
  RosterDevice wrong_id = device(laptop, "Laptop");
  wrong_id.sign_pk = phone.device_id();
  RosterDevice bad_key = device(other_host, "Other");
  bad_key.kx_pk = *bad_key.kx_pk + "=";
  RosterDevice low_order = device(other_host, "Low");
  low_order.kx_pk = text_of(Key32{});
  // The first roster made the phone known; the others are newcomers.
  apply_roster(*env, {no_kx, wrong_id, bad_key, low_order});
  // Log lines name a device by the first eight characters of its id and an ellipsis.
  auto short_of = [](const DeviceIdentity& d) { return d.device_id().substr(0, 8) + "…"; };
  EXPECT_EQ(
      runtime.take(),
      (Calls{"log2 roster: Laptop joined the account", format("DeviceJoined {} Laptop macos", laptop.device_id()),
             "log2 roster: Other joined the account", format("DeviceJoined {} Other macos", other_host.device_id()),
             "log2 roster: Low joined the account", format("DeviceJoined {} Low macos", other_host.device_id()),
             format("log1 roster: could not record {} (Phone)", short_of(phone)),
             format("log1 roster: could not record {} (Laptop)", short_of(laptop)),
             format("log1 roster: could not record {} (Other)", short_of(other_host)),
             format("log1 roster: could not record {} (Low)", short_of(other_host)),
             "log2 roster: Phone left the account", format("close acct:{} removed", phone.device_id()),
             "link_account_devices", "AccountChanged"}));
  EXPECT_TRUE(row_ids().empty());
}

// With no sign_pk the device id serves as the signing key; an empty name becomes the device id and
// an empty platform unknown.
TEST_F(Roster, NoSignPkUsesTheDeviceIdAndEmptyNames) {
  RosterDevice d = device(laptop, "");
  d.sign_pk.reset();
  d.platform = "";
  apply_roster(*env, {d});
  auto v = state_get_pair(*store, "acct:" + laptop.device_id());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->peer_sign_pk, laptop.device_id());
  EXPECT_EQ(v->peer_name, laptop.device_id());
  EXPECT_EQ(v->peer_platform, "unknown");
}

// An unreachable device still gets its row and the reachable-as log, then its connections close
// with reason unreachable; it is listed as unreachable and no pair keys are returned for it.
TEST_F(Roster, UnreachableDevicesKeepTheirRowsAndLoseConnections) {
  RosterDevice d = device(laptop, "Laptop");
  d.reachable = false;
  apply_roster(*env, {d});
  const std::string pid = "acct:" + laptop.device_id();
  EXPECT_EQ(runtime.take(), (Calls{format("log2 roster: Laptop is reachable as {}", pid),
                                   format("close {} unreachable", pid), "link_account_devices", "AccountChanged"}));
  EXPECT_EQ(state_get_string_list(*store, kKeyAccountUnreachable), std::vector<std::string>{laptop.device_id()});
  EXPECT_TRUE(state_get_pair(*store, pid));
  EXPECT_FALSE(state_pair_keys_for_device(*store, laptop.device_id()));
}

// A claimed plain pair for the laptop, edited to kind pair with notify, an address and created_at
// 42.
TEST_F(Roster, PlainPairOfTheSameDeviceHandsOverItsSettings) {
  ASSERT_TRUE(state_record_claimed_pair(
      *store, host, "old", DeviceJson{laptop.device_id(), "L", "macos", laptop.device_id(), text_of(laptop.kx_pk)}));
  FileData edited = store->data();
  edited.pairs[0].kind = "pair";
  edited.pairs[0].notify = true;
  edited.pairs[0].direct_addrs = {"198.51.100.1:1"};
  edited.pairs[0].created_at = 42;
  ASSERT_TRUE(store->commit(edited).ok());
  // The roster replaces it: the old row is closed and removed with its secret, and the new account
  // row keeps its notify, created_at and addresses, with typing off and the derived secret.
  apply_roster(*env, {device(laptop, "Laptop")});
  const std::string pid = "acct:" + laptop.device_id();
  EXPECT_EQ(runtime.take(),
            (Calls{format("log2 roster: Laptop is reachable as {}", pid), "close old account devices replaced pairing",
                   "link_account_devices", "AccountChanged"}));
  EXPECT_EQ(row_ids(), std::vector<std::string>{pid});
  auto v = state_get_pair(*store, pid);
  EXPECT_FALSE(v->allow_typing);
  EXPECT_TRUE(v->notify);
  EXPECT_EQ(v->created_at, 42);
  EXPECT_EQ(v->direct_addrs, std::vector<std::string>{"198.51.100.1:1"});
  EXPECT_FALSE(secrets->get(pair_secret_name("old")));
  EXPECT_EQ(state_pair_keys_for_pair(*store, pid)->pair_secret, secret_for(laptop));
}

// rekeyed keeps the laptop's first key and changes the second; its row save is blocked, so the
// stored secret and exchange key stay as before and the first call is the level-1 could-not-record
// log.
TEST_F(Roster, FailedRowSaveKeepsThePreviousRowAndSecret) {
  apply_roster(*env, {device(laptop, "Laptop")});
  const std::string pid = "acct:" + laptop.device_id();
  auto secret_before = secrets->get(pair_secret_name(pid));
  runtime.take();
  // New keys for the laptop, but the row can't be saved.
  DeviceIdentity rekeyed = *DeviceIdentity::from_keys(filled(10), filled(99));
  RosterDevice d = device(rekeyed, "Laptop");
  block_saves();
  apply_roster(*env, {d});
  EXPECT_EQ(secrets->get(pair_secret_name(pid)), secret_before);
  EXPECT_EQ(state_get_pair(*store, pid)->peer_kx_pk, text_of(laptop.kx_pk));
  Calls calls = runtime.take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0], format("log1 roster: could not record {}… (Laptop)", laptop.device_id().substr(0, 8)));
}

// A pending link for a roster device is confirmed with its request number and the name and
// platform from the link, not from the roster; the link is removed and the device marked
// completed, while the link for a device not in the roster stays.
TEST_F(Roster, CompletesAccountLinksWhenTrusted) {
  state.pending_account_links[laptop.device_id()] = PendingAccountLink{7, "My laptop", "macos"};
  state.pending_account_links["not-there"] = PendingAccountLink{8, "x", "y"};
  apply_roster(*env, {device(laptop, "Laptop")});
  const std::string pid = "acct:" + laptop.device_id();
  EXPECT_EQ(
      runtime.take(),
      (Calls{
          format("log2 roster: Laptop is reachable as {}", pid),
          format(
              R"(PairConfirmed 7 {"kind":"account","pairId":"{}","peer":{"device_id":"{}","name":"My laptop","platform":"macos"}})",
              pid, laptop.device_id()),
          "link_account_devices", "AccountChanged"}));
  EXPECT_EQ(state.pending_account_links.size(), 1u);
  EXPECT_TRUE(state.completed_links.contains(laptop.device_id()));

  // Without a trusted account nothing is completed.
  store_account(R"({"role":"unknown","email":"e","tier":"t"})");
  // Under an account with role unknown the new link stays pending and the roster makes only the
  // AccountChanged call.
  state.pending_account_links[laptop.device_id()] = PendingAccountLink{9, "My laptop", "macos"};
  apply_roster(*env, {device(laptop, "Laptop")});
  EXPECT_EQ(runtime.take(), Calls{"AccountChanged"});
  EXPECT_EQ(state.pending_account_links.size(), 2u);
}

// Both entry forms parse: revoked 0 still counts, revoked yes drops x with no role, and reachable
// false marks the laptop unreachable, leaving two rows, for the laptop and the phone.
TEST_F(Roster, FromARelayReply) {
  // GET /account/devices as the relay sends it: objects and the array form,
  // unknown members, revoked values of every kind.
  std::string reply = format(
      R"({"devices":[)"
      R"({"device_id":"{}","role":"host","host_kind":"daemon","name":"me","extra":1},)"
      R"({"device_id":"{}","name":"Laptop","platform":"macos","kx_pk":"{}","revoked":0,"reachable":false},)"
      R"(["device","gui","{}","Phone","ios",null,"{}","trusted",1,"code",2,true,false],)"
      R"({"device_id":"x","kx_pk":"{}","revoked":"yes"}]})",
      host.device_id(), laptop.device_id(), text_of(laptop.kx_pk), phone.device_id(), text_of(phone.kx_pk),
      text_of(phone.kx_pk));
  std::vector<RosterDevice> roster;
  JsonValue parsed = json(reply);
  ASSERT_TRUE(parsed.get("devices")) << reply;
  // Every entry, object or array, must parse with read_roster_device.
  for (const auto& d : *parsed.get("devices")->as_array()) {
    auto device = read_roster_device(d);
    ASSERT_TRUE(device.ok()) << device.error_text();
    roster.push_back(std::move(device).value());
  }
  apply_roster(*env, roster);
  EXPECT_EQ(row_ids().size(), 2u);
  EXPECT_EQ(state_get_string_list(*store, kKeyControllers),
            (std::vector<std::string>{laptop.device_id(), phone.device_id()}));
  EXPECT_EQ(state_get_string_list(*store, kKeyAccountUnreachable), std::vector<std::string>{laptop.device_id()});
  EXPECT_EQ(state_get_peer_role(*store, host.device_id()), "host");
  EXPECT_FALSE(state_get_peer_role(*store, "x"));
  EXPECT_EQ(state_pair_keys_for_device(*store, phone.device_id())->pair_secret, secret_for(phone));
}

// Unset: null, false, integer 0, the empty string, arrays and objects. Set: true, nonzero numbers
// including -1, 0.0 and a non-empty string.
TEST(RosterTrust, RevokedValues) {
  struct Case {
    const char* revoked;
    bool set;
  };
  const Case cases[] = {{"null", false}, {"false", false}, {"0", false}, {"\"\"", false}, {"[1]", false}, {"{}", false},
                        {"true", true},  {"1", true},      {"-1", true}, {"0.0", true},   {"\"x\"", true}};
  for (const auto& c : cases) EXPECT_EQ(revoked_is_set(*JsonValue::parse(c.revoked)), c.set) << c.revoked;
  // A default RosterDevice counts as trusted; role viewer does not.
  RosterDevice d;
  EXPECT_TRUE(roster_device_is_trusted(d));
  d.role = "viewer";
  EXPECT_FALSE(roster_device_is_trusted(d));
}

// ---- the sign-in link poller ----

TEST(LinkPoll, PollsEveryThreeSecondsUntilAnAccount) {
  ManualClock clock;
  std::deque<JsonValue> replies = {*JsonValue::parse(R"({"account":null})"), *JsonValue::parse("{}"),
                                   *JsonValue::parse(R"({"account":{"email":"e"}})")};
  std::vector<std::int64_t> asked_at;
  std::vector<std::string> sent;
  // asked_at records whole seconds since this point, so the expected 3, 6, 9 mean each ask follows
  // a three-second sleep.
  const auto start = clock.monotonic();
  // Hooks in order: ask the relay, send a reply on, sleep, and get the JSON out of a reply, or
  // null on error.
  LinkPollHooks<Result<JsonValue>> hooks{
      [&]() -> Result<JsonValue> {
        asked_at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.monotonic() - start).count());
        JsonValue v = replies.front();
        replies.pop_front();
        return v;
      },
      [&](Result<JsonValue> r) {
        sent.push_back(r.ok() ? r->dump() : "error");
        return true;
      },
      [&](std::chrono::milliseconds d) { clock.advance(d); },
      [](const Result<JsonValue>& r) { return r.ok() ? &r.value() : nullptr; },
  };
  // Every reply is sent on, those without an account too; polling stops after the reply carrying
  // an account object.
  poll_account_link(clock, hooks);
  EXPECT_EQ(asked_at, (std::vector<std::int64_t>{3, 6, 9}));
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"account":null})", "{}", R"({"account":{"email":"e"}})"}));
}

// Failing asks go on while the channel is open: 300 asks three seconds apart cover 900 seconds of
// the manual clock before the deadline stops them.
TEST(LinkPoll, StopsAtTheDeadlineOrAClosedChannel) {
  ManualClock clock;
  int asked = 0;
  bool open = true;
  LinkPollHooks<Result<JsonValue>> hooks{
      [&]() -> Result<JsonValue> {
        ++asked;
        return make_error("relay unreachable");
      },
      [&](Result<JsonValue>) { return open; },
      [&](std::chrono::milliseconds d) { clock.advance(d); },
      [](const Result<JsonValue>& r) { return r.ok() ? &r.value() : nullptr; },
  };
  poll_account_link(clock, hooks);
  EXPECT_EQ(asked, 300);
  asked = 0;
  // When send returns false the poller stops after its first ask; the clock is not reset between
  // the two runs.
  open = false;
  poll_account_link(clock, hooks);
  EXPECT_EQ(asked, 1);
}

}  // namespace
}  // namespace vorn::yonder_runtime
