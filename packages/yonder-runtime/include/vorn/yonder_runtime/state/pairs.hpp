// Single pair rows and what a secure session with one paired device needs:
// notify and last-seen updates, removal with the pair's secret, recording a
// claimed pair with its derived secret, look-ups, and PairKeys. Share PINs
// live in the secret store beside the pair secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/yonder/crypto/identity.hpp"
#include "vorn/yonder_runtime/state/db.hpp"

namespace vorn::yonder_runtime {

// The HKDF salt of every pair secret; both ends of a pairing use it.
inline constexpr std::string_view kPairContextLabel = "yonder pair secret v1";
static_assert(kPairContextLabel.size() == 21);

struct ShareAccess {
  std::optional<std::string> code;
  std::optional<std::string> pane_id;
  std::optional<std::string> pin;
  std::uint32_t pin_strikes = 0;
  bool pinned = false;
  bool operator==(const ShareAccess&) const = default;
};

struct PairKeys {
  PairView view;
  std::optional<ShareAccess> share;
  Key32 peer_sign_pk{};
  Key32 peer_kx_pk{};
  Key32 pair_secret{};
};

// The secret's name: "pair:" and the pair id.
std::string pair_secret_name(std::string_view pair_id);

// A 43-character unpadded URL-safe base64 text of exactly 32 bytes; the error
// names `field`.
Result<Key32> decode_key_text(std::string_view text, std::string_view field);

// The peer's keys as a claim or a roster entry gives them: the signing-key
// text is sign_pk, else the device id; the key-exchange text is kx_pk. None
// when kx_pk is absent or either text does not decode.
struct PeerKeyTexts {
  std::string sign_text;
  std::string kx_text;
  Key32 sign_pk{};
  Key32 kx_pk{};
};
std::optional<PeerKeyTexts> decode_peer_keys(const std::string& device_id, const std::optional<std::string>& sign_pk,
                                             const std::optional<std::string>& kx_pk);

// A row naming the peer: an empty name becomes the device id, an empty
// platform "unknown"; the key texts as received.
PairView peer_pair_view(std::string_view pair_id, const std::string& device_id, const std::string& name,
                        const std::string& platform, const PeerKeyTexts& keys);
// What a re-recorded row keeps: typing, notify, addresses and its times.
void carry_row_settings(PairView& to, const PairView& from);

// HKDF-SHA256 over X25519(host secret, peer public), salted with the pair
// context label, the two signing keys (smaller first) as info. Refuses an
// all-zero exchange result.
Result<Key32> derive_pair_secret(const Key32& host_kx_secret, const Key32& host_sign_pk, const Key32& peer_kx_pk,
                                 const Key32& peer_sign_pk);

// Stores `secret` under the pair's name, then upserts the row. When the row
// can't be saved the earlier secret (or its absence) is put back, so an old
// row never meets a new secret. False when either write failed.
bool state_write_pair_with_secret(StateStore& store, const PairView& view, const Key32& secret);

std::optional<PairView> state_get_pair(const StateStore& store, std::string_view pair_id);
std::vector<PairView> state_list_account_pairs(const StateStore& store);
bool state_set_pair_notify(StateStore& store, std::string_view pair_id, bool notify);
void state_touch_pair(StateStore& store, std::string_view pair_id);
// The secret goes only once no saved row can still need it.
bool state_remove_pair(StateStore& store, std::string_view pair_id);
// Never leaves an old row beside a new secret: a failed row save restores
// the secret that was there before.
std::optional<PairView> state_record_claimed_pair(StateStore& store, const yonder::DeviceIdentity& identity,
                                                  std::string_view pair_id, const DeviceJson& device);
bool state_pair_is_reachable(const StateStore& store, const PairView& view);
std::optional<PairKeys> state_load_pair_keys(const StateStore& store, const PairView& view,
                                             const std::vector<Share>& shares);
std::optional<PairKeys> state_pair_keys_for_pair(const StateStore& store, std::string_view pair_id);
std::optional<PairKeys> state_pair_keys_for_device(const StateStore& store, std::string_view device_id);
std::vector<PairKeys> state_list_pair_keys(const StateStore& store);

bool secrets_put_share_pin(SecretStore& secrets, std::string_view code, std::string_view pin);
bool secrets_remove_share_pin(SecretStore& secrets, std::string_view code);
// None when absent, not UTF-8 or empty.
std::optional<std::string> secrets_get_share_pin(SecretStore& secrets, std::string_view code);

}  // namespace vorn::yonder_runtime
