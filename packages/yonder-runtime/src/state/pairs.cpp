// Pair rows one at a time, pair secrets and the PairKeys of a session.
#include "vorn/yonder_runtime/state/pairs.hpp"

#include <algorithm>
#include <set>

#include "vorn/base/base64.hpp"
#include "vorn/base/format.hpp"
#include "vorn/base/utf8.hpp"
#include "vorn/quillon/unicode.hpp"
#include "vorn/yonder/pair_choice.hpp"
#include "vorn/yonder_runtime/state/kv.hpp"

namespace vorn::yonder_runtime {

namespace {

// Copies the unreachable-account list into a set, so duplicate ids collapse. The `std::less<>`
// comparator lets callers look up a `string_view` without building a `std::string`.
std::set<std::string, std::less<>> unreachable_set(const StateStore& store) {
  auto ids = state_get_string_list(store, kKeyAccountUnreachable);
  return {ids.begin(), ids.end()};
}

// Only account rows are ever filtered out by the unreachable set; guest and pair rows are kept
// whatever it holds.
bool is_unreachable_account_row(const PairView& view, const std::set<std::string, std::less<>>& unreachable) {
  return view.kind == PairKind::Account && unreachable.contains(view.peer_device_id);
}

// A stored pair secret: 32 raw bytes, or its key text with white space around.
std::optional<Key32> read_pair_secret(SecretStore& secrets, std::string_view pair_id) {
  auto stored = secrets.get(pair_secret_name(pair_id));
  if (!stored) return std::nullopt;
  Key32 secret{};
  // A stored value of exactly 32 bytes is taken as the raw key. Any other length is treated as key
  // text and must be valid UTF-8 and decode to 32 bytes.
  if (stored->size() == secret.size()) {
    std::copy(stored->begin(), stored->end(), secret.begin());
    return secret;
  }
  std::string_view text = chars_view(*stored);
  if (!utf8_is_valid(text)) return std::nullopt;
  auto decoded = decode_key_text(quillon::trim_white_space(text), "pair secret");
  if (!decoded) return std::nullopt;
  return *decoded;
}

// Only the first row with this id is found. The setters below that use it therefore change that
// row alone, even if later rows share the id.
std::optional<std::size_t> first_row_index(const StateStore& store, std::string_view pair_id) {
  const auto& rows = store.data().pairs;
  auto it = std::find_if(rows.begin(), rows.end(), [&](const PairRow& r) { return r.pair_id == pair_id; });
  if (it == rows.end()) return std::nullopt;
  return static_cast<std::size_t>(it - rows.begin());
}

}  // namespace

// Secret names are the pair id behind a "pair:" prefix, e.g. "abc" is stored as "pair:abc".
std::string pair_secret_name(std::string_view pair_id) { return "pair:" + std::string(pair_id); }

// Every error is prefixed with `field`. A text that decodes to 31 bytes gives, for example, "peer
// sign_pk: 31 bytes, expected 32".
Result<Key32> decode_key_text(std::string_view text, std::string_view field) {
  auto decoded = base64url_decode(text);
  if (!decoded) return make_error(format("{}: {}", field, decoded.error_text()));
  Key32 key{};
  if (decoded->size() != key.size()) return make_error(format("{}: {} bytes, expected 32", field, decoded->size()));
  std::copy(decoded->begin(), decoded->end(), key.begin());
  return key;
}

// A missing kx_pk gives no keys. A missing sign_pk falls back to the device id text, which is then
// decoded as the signing key. Both texts must decode to 32 bytes, or nothing is returned.
std::optional<PeerKeyTexts> decode_peer_keys(const std::string& device_id, const std::optional<std::string>& sign_pk,
                                             const std::optional<std::string>& kx_pk) {
  if (!kx_pk) return std::nullopt;
  PeerKeyTexts keys{sign_pk ? *sign_pk : device_id, *kx_pk, {}, {}};
  auto sign = decode_key_text(keys.sign_text, "peer sign_pk");
  auto kx = decode_key_text(keys.kx_text, "peer kx_pk");
  if (!sign || !kx) return std::nullopt;
  keys.sign_pk = *sign;
  keys.kx_pk = *kx;
  return keys;
}

// An empty name is shown as the device id and an empty platform as "unknown". Kind, settings and
// timestamps stay at their defaults for the caller to fill.
PairView peer_pair_view(std::string_view pair_id, const std::string& device_id, const std::string& name,
                        const std::string& platform, const PeerKeyTexts& keys) {
  PairView view;
  view.pair_id = std::string(pair_id);
  view.peer_device_id = device_id;
  view.peer_name = name.empty() ? device_id : name;
  view.peer_platform = platform.empty() ? "unknown" : platform;
  view.peer_sign_pk = keys.sign_text;
  view.peer_kx_pk = keys.kx_text;
  return view;
}

// Copies the per-row settings and timestamps only. The peer's identity and keys in `to` come from
// the new claim.
void carry_row_settings(PairView& to, const PairView& from) {
  to.allow_typing = from.allow_typing;
  to.notify = from.notify;
  to.direct_addrs = from.direct_addrs;
  to.created_at = from.created_at;
  to.last_seen_at = from.last_seen_at;
}

// X25519 gives the shared secret. HKDF-SHA256 then expands it with the pair label, and the info is
// the two signing keys joined in ascending byte order, giving 32 bytes.
Result<Key32> derive_pair_secret(const Key32& host_kx_secret, const Key32& host_sign_pk, const Key32& peer_kx_pk,
                                 const Key32& peer_sign_pk) {
  auto shared = yonder::x25519_shared(host_kx_secret, peer_kx_pk);
  if (!shared) return std::move(shared).error();
  // The same info at both ends: the smaller signing key first.
  bool host_first = !std::lexicographical_compare(peer_sign_pk.begin(), peer_sign_pk.end(), host_sign_pk.begin(),
                                                  host_sign_pk.end());
  // `host_first` holds when the host key is not greater than the peer key. Equal keys pick the
  // host first, which yields the same 64 bytes either way.
  const Key32& a = host_first ? host_sign_pk : peer_sign_pk;
  const Key32& b = host_first ? peer_sign_pk : host_sign_pk;
  Bytes info(a.begin(), a.end());
  info.insert(info.end(), b.begin(), b.end());
  auto okm = yonder::hkdf_sha256(*shared, bytes_view(kPairContextLabel), info, 32);
  if (!okm) return std::move(okm).error();
  Key32 secret{};
  std::copy(okm->begin(), okm->end(), secret.begin());
  return secret;
}

bool state_write_pair_with_secret(StateStore& store, const PairView& view, const Key32& secret) {
  SecretStore& secrets = store.secrets();
  std::string name = pair_secret_name(view.pair_id);
  // The old value is read before anything is written, so it can be put back if the row can't be
  // saved.
  SecretLookup before = secrets.lookup(name);
  // Nothing can be put back into a file that can't be read.
  if (before.state == SecretState::Unreadable) return false;
  std::string text = base64url_encode(chars_view(secret));
  // If the secret write fails, neither the secret nor the row has changed.
  if (!secrets.put(name, bytes_view(text))) return false;
  if (state_upsert_pair(store, view)) return true;
  // An old value that didn't decode served no row either; it goes.
  if (before.state == SecretState::Present)
    (void)secrets.put(name, ByteView(before.value));
  else
    (void)secrets.put(name, std::nullopt);
  return false;
}

std::optional<PairView> state_get_pair(const StateStore& store, std::string_view pair_id) {
  auto index = first_row_index(store, pair_id);
  if (!index) return std::nullopt;
  return state_to_pair_view(store.data().pairs[*index]);
}

std::vector<PairView> state_list_account_pairs(const StateStore& store) {
  auto views = state_list_pairs(store);
  std::erase_if(views, [](const PairView& v) { return v.kind != PairKind::Account; });
  return views;
}

bool state_set_pair_notify(StateStore& store, std::string_view pair_id, bool notify) {
  auto index = first_row_index(store, pair_id);
  if (!index) return false;
  FileData next = store.data();
  next.pairs[*index].notify = notify;
  return store.commit(std::move(next)).ok();
}

void state_touch_pair(StateStore& store, std::string_view pair_id) {
  auto index = first_row_index(store, pair_id);
  if (!index) return;
  FileData next = store.data();
  next.pairs[*index].last_seen_at = store.now();
  (void)store.commit(std::move(next));
}

bool state_remove_pair(StateStore& store, std::string_view pair_id) {
  FileData next = store.data();
  auto removed = std::erase_if(next.pairs, [&](const PairRow& r) { return r.pair_id == pair_id; });
  // Every row with the id is erased, not just the first.
  bool saved = store.commit(std::move(next)).ok();
  // While a saved row still names the pair, its secret must stay.
  if (saved || removed == 0) (void)store.secrets().put(pair_secret_name(pair_id), std::nullopt);
  // If no row named the pair, its secret is removed even when the commit failed. True only when
  // the save succeeded and at least one row went.
  return saved && removed > 0;
}

// Decodes the peer's keys, derives the secret, and writes the row and secret together. Any failure
// returns nothing.
std::optional<PairView> state_record_claimed_pair(StateStore& store, const yonder::DeviceIdentity& identity,
                                                  std::string_view pair_id, const DeviceJson& device) {
  auto keys = decode_peer_keys(device.device_id, device.sign_pk, device.kx_pk);
  if (!keys) return std::nullopt;
  auto secret = derive_pair_secret(identity.kx_secret, identity.sign_pk, keys->kx_pk, keys->sign_pk);
  if (!secret) return std::nullopt;

  PairView view = peer_pair_view(pair_id, device.device_id, device.name, device.platform, *keys);
  // A re-claimed pair keeps its kind, settings and creation time. Only a new row starts as Guest,
  // created now.
  if (auto existing = state_get_pair(store, pair_id)) {
    carry_row_settings(view, *existing);
    view.kind = existing->kind;
  } else {
    view.created_at = store.now();
    view.kind = PairKind::Guest;
  }
  if (!state_write_pair_with_secret(store, view, *secret)) return std::nullopt;
  return view;
}

// Guest rows are always reachable and account rows unless listed unreachable. Plain pair rows
// never are.
bool state_pair_is_reachable(const StateStore& store, const PairView& view) {
  switch (view.kind) {
    case PairKind::Guest: return true;
    case PairKind::Account: return !unreachable_set(store).contains(view.peer_device_id);
    case PairKind::Pair: break;
  }
  return false;
}

std::optional<PairKeys> state_load_pair_keys(const StateStore& store, const PairView& view,
                                             const std::vector<Share>& shares) {
  // Plain pair rows never get session keys; only guest and account rows do.
  if (view.kind == PairKind::Pair) return std::nullopt;
  auto secret = read_pair_secret(store.secrets(), view.pair_id);
  if (!secret) return std::nullopt;

  std::optional<ShareAccess> access;
  // The first share whose pair ids list this pair decides the access.
  auto share = std::find_if(shares.begin(), shares.end(), [&](const Share& s) {
    return std::find(s.pair_ids.begin(), s.pair_ids.end(), view.pair_id) != s.pair_ids.end();
  });
  if (share != shares.end()) {
    access = ShareAccess{share->code, share->pane_id, std::nullopt, share->pin_strikes, share->pinned};
    // The pin is looked up only for pinned shares and may still be absent.
    if (share->pinned) access->pin = secrets_get_share_pin(store.secrets(), share->code);
  } else if (view.kind == PairKind::Guest || view.peer_platform == "web") {
    access = ShareAccess{};
  }

  // The peer keys are decoded from the row's stored text only after its secret has been read.
  auto sign_pk = decode_key_text(view.peer_sign_pk, "peer sign_pk");
  auto kx_pk = decode_key_text(view.peer_kx_pk, "peer kx_pk");
  if (!sign_pk || !kx_pk) return std::nullopt;
  return PairKeys{view, std::move(access), *sign_pk, *kx_pk, *secret};
}

std::optional<PairKeys> state_pair_keys_for_pair(const StateStore& store, std::string_view pair_id) {
  auto view = state_get_pair(store, pair_id);
  if (!view) return std::nullopt;
  return state_load_pair_keys(store, *view, state_get_shares(store));
}

// A device with several rows runs under the one that grants the least, so a
// share or a view-only pairing is never widened by another row of it.
std::optional<PairKeys> state_pair_keys_for_device(const StateStore& store, std::string_view device_id) {
  auto unreachable = unreachable_set(store);
  auto views = state_list_pairs(store);
  std::vector<const PairView*> candidates;
  std::vector<yonder::PairGrant> grants;
  for (const auto& v : views) {
    if (v.peer_device_id != device_id || is_unreachable_account_row(v, unreachable)) continue;
    candidates.push_back(&v);
    // `candidates` and `grants` are filled in step, so the index chosen from `grants` picks the
    // matching row.
    grants.push_back(yonder::PairGrant{pair_kind_text(v.kind), v.allow_typing});
  }
  auto winner = yonder::least_privileged_pair(grants);
  // No eligible row gives nothing. If the chosen row's keys then fail to load, no other row is
  // tried.
  if (!winner) return std::nullopt;
  return state_load_pair_keys(store, *candidates[*winner], state_get_shares(store));
}

std::vector<PairKeys> state_list_pair_keys(const StateStore& store) {
  // Shares and the unreachable set are loaded once for the whole list. Rows whose keys don't load
  // are skipped without notice.
  auto shares = state_get_shares(store);
  auto unreachable = unreachable_set(store);
  std::vector<PairKeys> out;
  for (const auto& v : state_list_pairs(store)) {
    if (is_unreachable_account_row(v, unreachable)) continue;
    if (auto keys = state_load_pair_keys(store, v, shares)) out.push_back(std::move(*keys));
  }
  return out;
}

// Share pins live in the same secret store under a "share-pin:" prefix.
bool secrets_put_share_pin(SecretStore& secrets, std::string_view code, std::string_view pin) {
  return secrets.put("share-pin:" + std::string(code), bytes_view(pin));
}

bool secrets_remove_share_pin(SecretStore& secrets, std::string_view code) {
  return secrets.put("share-pin:" + std::string(code), std::nullopt);
}

// An empty stored value counts as no pin, and so does a value that isn't valid UTF-8.
std::optional<std::string> secrets_get_share_pin(SecretStore& secrets, std::string_view code) {
  auto stored = secrets.get("share-pin:" + std::string(code));
  if (!stored || stored->empty()) return std::nullopt;
  std::string pin(chars_view(*stored));
  if (!utf8_is_valid(pin)) return std::nullopt;
  return pin;
}

}  // namespace vorn::yonder_runtime
