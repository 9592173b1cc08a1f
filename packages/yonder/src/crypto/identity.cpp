/*
 * Builds a device identity from two 32-byte secrets, an Ed25519 signing seed and an X25519
 * key-exchange secret, and derives both public keys from them. identity_to_secret writes a 69-byte
 * blob: the 4-byte magic, one version byte, the seed, then the exchange secret.
 * identity_from_secret checks that layout and rebuilds the identity through from_keys. The device
 * id is the base64url text of the signing public key alone.
 */
#include "vorn/yonder/crypto/identity.hpp"

#include <algorithm>
#include <cstring>

#include "vorn/base/base64.hpp"

namespace vorn::yonder {
namespace {

constexpr char kMagic[4] = {'V', 'Y', 'N', 'K'};
constexpr std::uint8_t kVersion = 1;

}  // namespace

// If either public-key derivation fails, its error is returned and no partial identity escapes.
Result<DeviceIdentity> DeviceIdentity::from_keys(const Key32& sign_seed, const Key32& kx_secret) {
  DeviceIdentity id;
  id.sign_seed = sign_seed;
  id.kx_secret = kx_secret;
  auto sign_pk = ed25519_public_key(sign_seed);
  if (!sign_pk) return std::move(sign_pk).error();
  auto kx_pk = x25519_public_key(kx_secret);
  if (!kx_pk) return std::move(kx_pk).error();
  id.sign_pk = *sign_pk;
  id.kx_pk = *kx_pk;
  return id;
}

// Both secrets come fresh from random_bytes; a failure to read either one propagates before any
// key is derived.
Result<DeviceIdentity> DeviceIdentity::generate() {
  Key32 seed{}, secret{};
  VORN_TRY(random_bytes(seed));
  VORN_TRY(random_bytes(secret));
  return from_keys(seed, secret);
}

std::string DeviceIdentity::device_id() const { return device_id_of(sign_pk); }

Signature DeviceIdentity::sign(ByteView message) const {
  auto sig = ed25519_sign(sign_seed, message);
  // Only a broken library fails here; an all-zero signature never verifies.
  return sig ? *sig : Signature{};
}

Bytes identity_to_secret(const DeviceIdentity& identity) {
  Bytes out(kMagic, kMagic + sizeof kMagic);
  out.push_back(kVersion);
  out.insert(out.end(), identity.sign_seed.begin(), identity.sign_seed.end());
  out.insert(out.end(), identity.kx_secret.begin(), identity.kx_secret.end());
  return out;
}

std::optional<DeviceIdentity> identity_from_secret(ByteView secret) {
  // Offsets follow the 5-byte header: the seed is read from bytes 5..36 and the exchange secret
  // from bytes 37..68.
  if (secret.size() != kIdentitySecretSize || std::memcmp(secret.data(), kMagic, 4) != 0 || secret[4] != kVersion)
    return std::nullopt;
  Key32 seed{}, kx{};
  std::copy_n(secret.begin() + 5, 32, seed.begin());
  std::copy_n(secret.begin() + 37, 32, kx.begin());
  auto id = DeviceIdentity::from_keys(seed, kx);
  if (!id) return std::nullopt;
  return *id;
}

std::string device_id_of(const Key32& sign_pk) {
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(sign_pk.data()), sign_pk.size()));
}

}  // namespace vorn::yonder
