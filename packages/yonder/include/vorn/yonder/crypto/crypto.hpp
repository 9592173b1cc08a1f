// The one crypto module of remote access: Ed25519 from a seed, X25519,
// ChaCha20-Poly1305 (IETF), HKDF/HMAC/SHA-256, SHA-1 and the secure random
// source, as thin calls into OpenSSL's libcrypto. Nothing else in the tree
// talks to OpenSSL's crypto directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"

namespace vorn::yonder {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Nonce12 = std::array<std::uint8_t, 12>;

inline constexpr std::size_t kAeadTagSize = 16;

// Loads no configuration file, so a host's openssl.cnf can't make the static
// binary load providers or engines. Idempotent; every call below makes it.
void crypto_init();

// Bytes of a text, for labels and messages built from text.
inline ByteView bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// Fills `out` from the system's secure random source.
Status random_bytes(std::span<std::uint8_t> out);
// Where a caller draws randomness: random_bytes unless a test injects a
// deterministic source.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

// Ed25519 (RFC 8032) with the 32-byte seed as the private key.
Result<Key32> ed25519_public_key(const Key32& seed);
Result<Signature> ed25519_sign(const Key32& seed, ByteView message);
bool ed25519_verify(const Key32& public_key, ByteView message, const Signature& signature);

// X25519 (RFC 7748).
Result<Key32> x25519_public_key(const Key32& secret);
// Refuses an all-zero shared secret: a low-order peer key would make it
// predictable.
Result<Key32> x25519_shared(const Key32& secret, const Key32& peer_public);

// HKDF-SHA256 (RFC 5869). An empty salt means HashLen zero bytes.
Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);
Key32 hmac_sha256(ByteView key, ByteView data);
Key32 sha256(ByteView data);
std::array<std::uint8_t, 20> sha1(ByteView data);

// ChaCha20-Poly1305 (RFC 8439): the ciphertext followed by the 16-byte tag.
Result<Bytes> aead_seal(const Key32& key, const Nonce12& nonce, ByteView aad, ByteView plaintext);
// Fails without saying why (tampered, truncated and wrong-key all look alike).
Result<Bytes> aead_open(const Key32& key, const Nonce12& nonce, ByteView aad, ByteView sealed);

// Constant-time equality of two byte strings of the same length.
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace vorn::yonder
