// Pair rows and pair keys: claims with their derived secrets (checked against
// python3-cryptography), the order of row and secret writes, and PairKeys.
#include "vorn/yonder_runtime/state/pairs.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "state_fixture.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/base/hex.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {
namespace {

using testing::read_file;
using yonder::DeviceIdentity;

// Decodes the hex text (the dereference assumes it decodes) and copies the bytes into a zeroed key
// from the front.
Key32 key32(std::string_view hex) {
  Key32 k{};
  auto b = *from_hex(hex);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Every byte of the key is set to one value, so each identity built from these seeds is fixed from
// run to run.
Key32 filled(std::uint8_t byte) {
  Key32 k{};
  k.fill(byte);
  return k;
}

// Gives the key's text form, unpadded base64url. For 32 bytes this is 43 characters, as KeyTexts
// checks.
std::string text_of(const Key32& k) { return base64url_encode(chars_view(k)); }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each fixture case holds, as hex, the host's seeds, the host sign key they should yield, the
// peer's two keys and the expected secret. Requiring at least two cases makes the loop compare
// more than one vector.
TEST(PairSecret, MatchesPythonCryptography) {
  const char* root = std::getenv("VORND_TEST_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  std::string text = testing::read_file(std::string(root) +
                                        "/packages/yonder-runtime/tests/state/data/pair_secrets.json");
  auto cases = JsonValue::parse(text);
  ASSERT_TRUE(cases.ok()) << cases.error_text();
  ASSERT_GE(cases->as_array()->size(), 2u);
  for (const auto& c : *cases->as_array()) {
    auto hex = [&](const char* k) { return key32(*c.get(k)->as_string()); };
    // The host's public key is derived here too, so the fixture is consistent.
    auto host = DeviceIdentity::from_keys(hex("host_sign_seed"), hex("host_kx_secret"));
    ASSERT_TRUE(host.ok());
    EXPECT_EQ(host->sign_pk, hex("host_sign_pk"));
    // The inputs go in this order: the host's kx secret, the host's sign key, the peer's kx key
    // and the peer's sign key.
    auto secret = derive_pair_secret(host->kx_secret, host->sign_pk, hex("peer_kx_pk"), hex("peer_sign_pk"));
    ASSERT_TRUE(secret.ok()) << secret.error_text();
    EXPECT_EQ(to_hex(*secret), *c.get("pair_secret")->as_string());
  }
}

TEST(PairSecret, BothEndsAgreeAndLowOrderKeysAreRefused) {
  auto a = *DeviceIdentity::from_keys(filled(1), filled(2));
  auto b = *DeviceIdentity::from_keys(filled(3), filled(4));
  // Each end passes its own kx secret and sign key first. Both calls must still give the same
  // secret.
  auto ab = derive_pair_secret(a.kx_secret, a.sign_pk, b.kx_pk, b.sign_pk);
  auto ba = derive_pair_secret(b.kx_secret, b.sign_pk, a.kx_pk, a.sign_pk);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(*ab, *ba);
  // u = 0 and u = 1 are of low order: the exchange would give all zeros.
  Key32 one{};
  one[0] = 1;
  // An all-zero key and a key with only its first byte set to 1 are both refused, so no all-zero
  // secret can come out.
  EXPECT_FALSE(derive_pair_secret(a.kx_secret, a.sign_pk, Key32{}, b.sign_pk).ok());
  EXPECT_FALSE(derive_pair_secret(a.kx_secret, a.sign_pk, one, b.sign_pk).ok());
}

TEST(PairSecret, KeyTexts) {
  Key32 k = filled(0xfb);
  std::string good = text_of(k);
  // 32 bytes make 256 bits. Base64 carries 6 bits per character, so 43 characters (258 bits) are
  // the fewest that hold them, and no padding is added.
  ASSERT_EQ(good.size(), 43u);
  EXPECT_TRUE(decode_key_text(good, "f").ok());
  // The standard alphabet writes the same bits with '+' or '/' where base64url has '-' or '_'.
  // That turns an otherwise good length into a refused text.
  std::string std_alphabet = base64_encode(chars_view(k)).substr(0, 43);  // has '+' or '/'
  // The refused forms are, in order: padded, standard alphabet, only 42 characters, a 33-byte
  // value (44 characters), and 43 characters ending in 'B', which leaves one of the two unused low
  // bits set.
  const std::string bad[] = {good + "=", std_alphabet, text_of(filled(1)).substr(0, 42),
                             base64url_encode(std::string(33, 'x')), good.substr(0, 42) + "B"};
  for (const auto& t : bad) {
    auto r = decode_key_text(t, "peer kx_pk");
    ASSERT_FALSE(r.ok()) << t;
    // Every error text starts with the label passed to decode_key_text, followed by ": ".
    EXPECT_EQ(r.error_text().rfind("peer kx_pk: ", 0), 0u);
  }
}

// Each test gets a fresh store and secret store from StoreFixture, plus a host and a peer built
// from fixed seeds.
struct Pairs : testing::StoreFixture {
  DeviceIdentity host = *DeviceIdentity::from_keys(filled(7), filled(8));
  DeviceIdentity peer = *DeviceIdentity::from_keys(filled(9), filled(10));

  DeviceJson peer_json() const {
    // The fields are, in order: device id, name, platform, sign key text and kx key text. The sign
    // key text here is the device id itself.
    return DeviceJson{peer.device_id(), "Phone", "ios", peer.device_id(), text_of(peer.kx_pk)};
  }
  // This is the secret a claim of peer should leave behind, derived directly rather than read from
  // the store.
  Key32 expected_secret() const { return *derive_pair_secret(host.kx_secret, host.sign_pk, peer.kx_pk, peer.sign_pk); }
  // Returns the raw bytes the secret store holds under the pair's name, or nothing when the name
  // is absent.
  std::optional<Bytes> stored_secret(const std::string& pair_id) { return secrets->get(pair_secret_name(pair_id)); }
};

TEST_F(Pairs, NewClaimIsAGuestRowWithItsSecret) {
  // A first claim makes a guest row: view permission, notify off, no addresses, never seen.
  // created_at is the fixture clock's starting time of 1'700'000'000.
  auto v = state_record_claimed_pair(*store, host, "p1", peer_json());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind, PairKind::Guest);
  EXPECT_FALSE(v->allow_typing);
  EXPECT_FALSE(v->notify);
  EXPECT_TRUE(v->direct_addrs.empty());
  EXPECT_EQ(v->created_at, 1'700'000'000);
  EXPECT_FALSE(v->last_seen_at);
  // The row keeps permission as the text "view", which the view reports as allow_typing false.
  EXPECT_EQ(store->data().pairs[0].permission, "view");
  std::string secret_text = text_of(expected_secret());
  // The secret is stored as its 43-character text, not as 32 raw bytes.
  EXPECT_EQ(stored_secret("p1"), Bytes(secret_text.begin(), secret_text.end()));

  // Loading keys back decodes that stored text together with the row's kx key.
  auto keys = state_pair_keys_for_pair(*store, "p1");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->pair_secret, expected_secret());
  EXPECT_EQ(keys->peer_kx_pk, peer.kx_pk);
  EXPECT_EQ(keys->share, ShareAccess{});  // a guest that no share lists
}

TEST_F(Pairs, ClaimFieldsAndRefusals) {
  DeviceJson d = peer_json();
  // With no sign key text, the claim uses the device id. An empty name also becomes the device id,
  // and an empty platform becomes "unknown".
  d.sign_pk.reset();
  d.name = "";
  d.platform = "";
  auto v = state_record_claimed_pair(*store, host, "p1", d);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->peer_sign_pk, peer.device_id());
  EXPECT_EQ(v->peer_name, peer.device_id());
  EXPECT_EQ(v->peer_platform, "unknown");

  struct Case {
    const char* what;
    DeviceJson device;
  };
  // Each refused device differs from a good one in a single key text: no kx key, a padded kx key,
  // a sign key in the standard alphabet, or an all-zero kx key of low order.
  DeviceJson no_kx = peer_json(), padded = peer_json(), std_alpha = peer_json(), low_order = peer_json();
  no_kx.kx_pk.reset();
  padded.kx_pk = *padded.kx_pk + "=";
  std_alpha.sign_pk = base64_encode(chars_view(filled(0xfb))).substr(0, 43);
  low_order.kx_pk = text_of(Key32{});
  for (const auto& c : {Case{"no kx_pk", no_kx}, Case{"padded", padded}, Case{"standard alphabet", std_alpha},
                        Case{"low-order key", low_order}}) {
    // A refused claim must leave neither a secret nor a row behind for p2.
    EXPECT_FALSE(state_record_claimed_pair(*store, host, "p2", c.device)) << c.what;
    EXPECT_FALSE(stored_secret("p2")) << c.what;
    EXPECT_FALSE(state_get_pair(*store, "p2")) << c.what;
  }
}

TEST_F(Pairs, ReclaimKeepsRowSettingsAndReplacesKeys) {
  ASSERT_TRUE(state_record_claimed_pair(*store, host, "p1", peer_json()));
  // The stored row is edited directly, so the reclaim can be seen to keep these values.
  FileData edited = store->data();
  edited.pairs[0].permission = "type";
  edited.pairs[0].notify = true;
  edited.pairs[0].direct_addrs = {"a"};
  edited.pairs[0].last_seen_at = 5;
  edited.pairs[0].kind = "account";
  ASSERT_TRUE(store->commit(edited).ok());
  // The clock moves forward so that a reset created_at would show up.
  clock.set_wall_unix_secs(1'800'000'000);

  DeviceIdentity other = *DeviceIdentity::from_keys(filled(11), filled(12));
  DeviceJson d{other.device_id(), "New name", "android", other.device_id(), text_of(other.kx_pk)};
  // Reclaiming p1 with another device keeps permission, notify, addresses, last seen time, kind
  // and creation time. It takes the new name and derives the secret from the new device's keys.
  auto v = state_record_claimed_pair(*store, host, "p1", d);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->allow_typing);
  EXPECT_TRUE(v->notify);
  EXPECT_EQ(v->direct_addrs, std::vector<std::string>{"a"});
  EXPECT_EQ(v->created_at, 1'700'000'000);
  EXPECT_EQ(v->last_seen_at, 5);
  EXPECT_EQ(v->kind, PairKind::Account);
  EXPECT_EQ(v->peer_name, "New name");
  auto keys = state_pair_keys_for_pair(*store, "p1");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->pair_secret, *derive_pair_secret(host.kx_secret, host.sign_pk, other.kx_pk, other.sign_pk));
}

TEST_F(Pairs, FailedRowSaveRestoresTheOldSecret) {
  ASSERT_TRUE(state_record_claimed_pair(*store, host, "p1", peer_json()));
  auto old_secret = stored_secret("p1");
  // The file is kept byte for byte to show that a failed claim does not rewrite it.
  const std::string old_file = read_file(state_path);
  DeviceIdentity other = *DeviceIdentity::from_keys(filled(11), filled(12));
  DeviceJson d{other.device_id(), "Other", "android", other.device_id(), text_of(other.kx_pk)};
  // With saves blocked, the row cannot be written. The claim fails and p1's earlier secret is back
  // in place.
  block_saves();
  EXPECT_FALSE(state_record_claimed_pair(*store, host, "p1", d));
  EXPECT_EQ(stored_secret("p1"), old_secret);
  EXPECT_EQ(read_file(state_path), old_file);
  // A new pair whose row can't be saved leaves no secret behind.
  EXPECT_FALSE(state_record_claimed_pair(*store, host, "p2", d));
  EXPECT_FALSE(stored_secret("p2"));
  unblock_saves();
  // An old value that no longer decodes does not block a new claim.
  testing::write_file(secrets_path, "{\"pair:p4\": \"QQ\"}\n");
  // "QQ" lacks its padding, so the store reports the value as undecodable rather than absent. The
  // claim replaces it and succeeds.
  EXPECT_EQ(secrets->lookup(pair_secret_name("p4")).state, SecretState::Undecodable);
  EXPECT_TRUE(state_record_claimed_pair(*store, host, "p4", d));
  // A secret store that refuses: no row.
  testing::write_file(secrets_path, "corrupt");
  // A secrets file that is not JSON makes every secret write fail, so the claim writes no row
  // either.
  EXPECT_FALSE(state_record_claimed_pair(*store, host, "p3", d));
  EXPECT_FALSE(state_get_pair(*store, "p3"));
}

TEST_F(Pairs, RemoveDeletesTheSecretOnlyOnceTheRowIsGone) {
  ASSERT_TRUE(state_record_claimed_pair(*store, host, "p1", peer_json()));
  // The row save fails, so the row stays and its secret must stay with it.
  block_saves();
  EXPECT_FALSE(state_remove_pair(*store, "p1"));
  EXPECT_TRUE(state_get_pair(*store, "p1"));
  EXPECT_TRUE(stored_secret("p1"));  // the row still needs it
  unblock_saves();
  // Once saves work again, the row goes first and only then its secret.
  EXPECT_TRUE(state_remove_pair(*store, "p1"));
  EXPECT_FALSE(state_get_pair(*store, "p1"));
  EXPECT_FALSE(stored_secret("p1"));

  // No row: the file is rewritten unchanged and a stray secret goes.
  ASSERT_TRUE(secrets->put(pair_secret_name("stray"), bytes_view("x")));
  // With no state file the remove finds no row and returns false. It still writes an empty state
  // file and deletes the stray secret.
  std::filesystem::remove(state_path);
  EXPECT_FALSE(state_remove_pair(*store, "stray"));
  EXPECT_EQ(read_file(state_path), R"({"pairs":[],"kv":{}})");
  EXPECT_FALSE(stored_secret("stray"));
}

TEST_F(Pairs, NotifyAndTouch) {
  ASSERT_TRUE(state_record_claimed_pair(*store, host, "p1", peer_json()));
  // An unknown pair id is refused. Setting the value a row already holds still succeeds.
  EXPECT_FALSE(state_set_pair_notify(*store, "nope", true));
  EXPECT_TRUE(state_set_pair_notify(*store, "p1", true));
  EXPECT_TRUE(state_set_pair_notify(*store, "p1", true));
  clock.set_wall_unix_secs(1'700'000'123);
  // Touching a pair stores the clock's current time as last_seen_at.
  state_touch_pair(*store, "p1");
  EXPECT_EQ(state_get_pair(*store, "p1")->last_seen_at, 1'700'000'123);
  block_saves();
  // When the save fails, the setter returns false and the stored value is still true.
  EXPECT_FALSE(state_set_pair_notify(*store, "p1", false));
  EXPECT_TRUE(state_get_pair(*store, "p1")->notify);
}

TEST_F(Pairs, StoredSecretForms) {
  ASSERT_TRUE(state_record_claimed_pair(*store, host, "p1", peer_json()));
  std::string text = text_of(expected_secret());
  Key32 raw = expected_secret();
  struct Case {
    const char* what;
    Bytes stored;
    bool loads;
  };
  // Accepted: the text form, the raw 32 bytes, and text with a trailing newline or Unicode spaces
  // (U+00A0, U+2028) around it. Refused: padded text, bytes that are not UTF-8, and a 40-character
  // prefix.
  const Case cases[] = {
      {"text", bytes(text), true},
      {"raw 32 bytes", Bytes(raw.begin(), raw.end()), true},
      {"trailing newline", bytes(text + "\n"), true},
      {"no-break spaces around", bytes("\u00a0" + text + "\u2028"), true},
      {"padded", bytes(text + "="), false},
      {"not UTF-8", Bytes{0xff, 0xfe}, false},
      {"short", bytes(text.substr(0, 40)), false},
  };
  for (const auto& c : cases) {
    // Every case overwrites the same secret name, so a case does not depend on the one before it.
    ASSERT_TRUE(secrets->put(pair_secret_name("p1"), ByteView(c.stored)));
    auto keys = state_pair_keys_for_pair(*store, "p1");
    EXPECT_EQ(keys.has_value(), c.loads) << c.what;
    if (keys) {
      // Every accepted form must decode to the same raw key.
      EXPECT_EQ(keys->pair_secret, raw) << c.what;
    }
  }
}

TEST_F(Pairs, KeysAndShares) {
  auto guest = *state_record_claimed_pair(*store, host, "g", peer_json());
  // These are copies of the guest row under new ids. Two are accounts, one of them on the web
  // platform, and plain has kind Pair.
  PairView account = guest, web = guest, plain = guest;
  account.pair_id = "acct:x";
  account.kind = PairKind::Account;
  web.pair_id = "acct:web";
  web.kind = PairKind::Account;
  web.peer_platform = "web";
  plain.pair_id = "plain";
  plain.kind = PairKind::Pair;
  for (const auto& v : {account, web, plain}) {
    ASSERT_TRUE(state_upsert_pair(*store, v).ok());
    // The secrets are stored raw, a form StoredSecretForms shows will load.
    ASSERT_TRUE(secrets->put(pair_secret_name(v.pair_id), ByteView(expected_secret())));
  }
  // A Pair row yields no keys. An account row not on the web gets no share access at all. A web
  // account row gets an empty ShareAccess even when no share exists.
  EXPECT_FALSE(state_load_pair_keys(*store, plain, {}));
  EXPECT_FALSE(state_load_pair_keys(*store, account, {})->share);
  EXPECT_EQ(state_load_pair_keys(*store, web, {})->share, ShareAccess{});

  // S2's pin is stored as the empty text.
  ASSERT_TRUE(secrets_put_share_pin(*secrets, "S1", "4321"));
  ASSERT_TRUE(secrets_put_share_pin(*secrets, "S2", ""));
  // Share fields are, in order: code, pane, web, created, expires, pair ids, pinned, allow typing,
  // pin strikes. S0 does not list acct:x, while S1 and S2 both do.
  std::vector<Share> shares = {
      Share{"S0", "pane0", false, 1, 2, {"other"}, true, true, 0},
      Share{"S1", "pane1", false, 1, 2, {"acct:x", "g"}, true, true, 2},
      Share{"S2", "pane2", false, 1, 2, {"acct:x"}, true, true, 0},
  };
  // The first share listing the pair wins. Here that is S1, with its pin "4321" and its 2 strikes.
  // The last field follows the share's pinned flag, as the lines below show.
  auto keys = state_load_pair_keys(*store, account, shares);
  ASSERT_TRUE(keys && keys->share);
  EXPECT_EQ(*keys->share, (ShareAccess{"S1", "pane1", "4321", 2, true}));
  // With S1 gone, S2 is first, and its empty pin comes back as no pin.
  shares.erase(shares.begin() + 1);
  EXPECT_EQ(state_load_pair_keys(*store, account, shares)->share, (ShareAccess{"S2", "pane2", std::nullopt, 0, true}));
  // After the erase, shares[1] is S2.
  shares[1].pinned = false;
  EXPECT_EQ(state_load_pair_keys(*store, account, shares)->share, (ShareAccess{"S2", "pane2", std::nullopt, 0, false}));
  // An empty pin reads back as none, and loading keys leaves S1's stored pin as it was.
  EXPECT_FALSE(secrets_get_share_pin(*secrets, "S2"));
  EXPECT_EQ(secrets_get_share_pin(*secrets, "S1"), "4321");

  // An undecodable key in the row refuses the whole result.
  PairView broken = account;
  // A trailing "=" makes the row's kx key text undecodable.
  broken.peer_kx_pk += "=";
  EXPECT_FALSE(state_load_pair_keys(*store, broken, {}));
}

// Several rows of one device: the least privileged wins (a guest row over an
// account row, a view-only row over a typing one), the first of equals.
TEST_F(Pairs, KeysForDevicePickTheLeastPrivilegedReachableRow) {
  // g-old and g-new are guest rows for the same peer, created 100 seconds apart. Between equals
  // the earlier one, g-old, wins.
  auto older_guest = *state_record_claimed_pair(*store, host, "g-old", peer_json());
  clock.set_wall_unix_secs(1'700'000'100);
  ASSERT_TRUE(state_record_claimed_pair(*store, host, "g-new", peer_json()));
  EXPECT_EQ(state_pair_keys_for_device(*store, peer.device_id())->view.pair_id, "g-old");

  // This account row is for the same device, created later, and holds the same secret.
  PairView account = older_guest;
  account.pair_id = "acct:" + peer.device_id();
  account.kind = PairKind::Account;
  account.created_at = 1'700'000'200;
  ASSERT_TRUE(state_upsert_pair(*store, account).ok());
  ASSERT_TRUE(secrets->put(pair_secret_name(account.pair_id), ByteView(expected_secret())));
  // A reachable account row still loses to a guest row, and all three rows are listed.
  EXPECT_EQ(state_pair_keys_for_device(*store, peer.device_id())->view.pair_id, "g-old");
  EXPECT_EQ(state_list_pair_keys(*store).size(), 3u);
  EXPECT_TRUE(state_pair_is_reachable(*store, account));

  // A view-only account row is less than typing guests.
  PairView typing = older_guest;
  // Both guests now allow typing, while the account row is view-only.
  typing.allow_typing = true;
  ASSERT_TRUE(state_upsert_pair(*store, typing).ok());
  PairView typing_new = *state_get_pair(*store, "g-new");
  typing_new.allow_typing = true;
  ASSERT_TRUE(state_upsert_pair(*store, typing_new).ok());
  account.allow_typing = false;
  ASSERT_TRUE(state_upsert_pair(*store, account).ok());
  // The view-only account row now wins over the typing guests, so permission is weighed before
  // kind.
  EXPECT_EQ(state_pair_keys_for_device(*store, peer.device_id())->view.pair_id, account.pair_id);

  // An unreachable account row is left out.
  ASSERT_TRUE(state_put_string_list(*store, kKeyAccountUnreachable, {peer.device_id()}).ok());
  // Listing the device under kKeyAccountUnreachable drops its account row from selection and from
  // state_list_pair_keys. The guests stay reachable, and state_list_account_pairs still counts the
  // account row.
  EXPECT_EQ(state_pair_keys_for_device(*store, peer.device_id())->view.pair_id, "g-old");
  EXPECT_FALSE(state_pair_is_reachable(*store, account));
  EXPECT_TRUE(state_pair_is_reachable(*store, older_guest));
  std::vector<std::string> listed;
  for (const auto& k : state_list_pair_keys(*store)) listed.push_back(k.view.pair_id);
  EXPECT_EQ(listed, (std::vector<std::string>{"g-old", "g-new"}));
  // A device with no rows yields nothing.
  EXPECT_FALSE(state_pair_keys_for_device(*store, "unknown"));
  EXPECT_EQ(state_list_account_pairs(*store).size(), 1u);

  // When the winner yields nothing, no other candidate is tried.
  ASSERT_TRUE(state_put_string_list(*store, kKeyAccountUnreachable, {}).ok());
  // Storing nothing deletes the account's secret. The reachable account row still wins, so the
  // lookup yields nothing instead of falling back to g-old.
  ASSERT_TRUE(secrets->put(pair_secret_name(account.pair_id), std::nullopt));
  EXPECT_FALSE(state_pair_keys_for_device(*store, peer.device_id()));
}

}  // namespace
}  // namespace vorn::yonder_runtime
