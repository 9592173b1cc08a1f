// DeviceIdentity: this device's long-lived keys (an Ed25519 signing pair from
// a 32-byte seed, an X25519 pair from a 32-byte secret) and their 69-byte
// stored form ("VYNK", version 1, seed, X25519 secret).
#pragma once

#include <optional>
#include <string>

#include "vorn/yonder/crypto/crypto.hpp"

namespace vorn::yonder {

inline constexpr std::size_t kIdentitySecretSize = 69;

struct DeviceIdentity {
  Key32 sign_seed{};
  Key32 sign_pk{};
  Key32 kx_secret{};
  Key32 kx_pk{};

  // Derives both public keys.
  static Result<DeviceIdentity> from_keys(const Key32& sign_seed, const Key32& kx_secret);
  // Fresh keys from the secure random source.
  static Result<DeviceIdentity> generate();

  // The unpadded URL-safe base64 text of sign_pk (43 characters).
  std::string device_id() const;
  // Signing with a valid seed cannot fail.
  Signature sign(ByteView message) const;
};

Bytes identity_to_secret(const DeviceIdentity& identity);
// nullopt for anything but exactly the 69-byte form with magic and version 1.
std::optional<DeviceIdentity> identity_from_secret(ByteView secret);

// The device id of a 32-byte Ed25519 public key.
std::string device_id_of(const Key32& sign_pk);

}  // namespace vorn::yonder
