// The crypto module against the published vectors, once each.
#include "vorn/yonder/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "vorn/base/hex.hpp"

namespace vorn::yonder {
namespace {

// The from_hex result is dereferenced without a check; every literal passed here is valid hex.
Bytes hex(std::string_view text) { return *from_hex(text); }

// Builds a key from 64 hex digits; each literal below is exactly that length.
Key32 key32(std::string_view text) {
  Key32 k{};
  Bytes b = hex(text);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

TEST(Crypto, Ed25519Rfc8032Test1) {
  Key32 seed = key32("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pk = ed25519_public_key(seed);
  ASSERT_TRUE(pk.ok());
  EXPECT_EQ(to_hex(*pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so signing the empty message with a fixed seed must
  // reproduce this exact signature.
  auto sig = ed25519_sign(seed, {});
  ASSERT_TRUE(sig.ok());
  EXPECT_EQ(to_hex(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(ed25519_verify(*pk, {}, *sig));
  Signature tampered = *sig;
  // Flipping one bit of the signature, or signing a different message, must each make verification
  // fail.
  tampered[0] ^= 1;
  EXPECT_FALSE(ed25519_verify(*pk, {}, tampered));
  EXPECT_FALSE(ed25519_verify(*pk, bytes_of("x"), *sig));
}

TEST(Crypto, X25519Rfc7748) {
  Key32 alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob_pub = key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto alice_pub = x25519_public_key(alice);
  ASSERT_TRUE(alice_pub.ok());
  EXPECT_EQ(to_hex(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // The call takes our secret and the peer's public key, and must give the same shared value the
  // peer would compute.
  auto shared = x25519_shared(alice, bob_pub);
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(to_hex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point (here zero) must never give a usable secret.
  EXPECT_FALSE(x25519_shared(alice, Key32{}).ok());
}

TEST(Crypto, ChaCha20Poly1305Rfc8439) {
  Key32 key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  Nonce12 nonce{};
  Bytes n = hex("070000004041424344454647");
  std::copy(n.begin(), n.end(), nonce.begin());
  Bytes aad = hex("50515253c0c1c2c3c4c5c6c7");
  std::string_view text =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  auto sealed = aead_seal(key, nonce, aad, bytes_of(text));
  ASSERT_TRUE(sealed.ok());
  std::string h = to_hex(*sealed);
  // The first 32 hex digits cover the start of the ciphertext. The last 32 hex digits, 16 bytes,
  // are the trailing tag.
  EXPECT_EQ(h.substr(0, 32), "d31a8d34648e60db7b86afbc53ef7ec2");
  EXPECT_EQ(h.substr(h.size() - 32), "1ae10b594f09e26a7e902ecbd0600691");
  auto opened = aead_open(key, nonce, aad, *sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(std::string(opened->begin(), opened->end()), text);

  Bytes tampered = *sealed;
  tampered[5] ^= 0x80;
  // Each must be refused: a flipped ciphertext bit, missing associated data, and a 10-byte input
  // that is too short even to hold a tag.
  EXPECT_FALSE(aead_open(key, nonce, aad, tampered).ok());
  EXPECT_FALSE(aead_open(key, nonce, {}, *sealed).ok());
  EXPECT_FALSE(aead_open(key, nonce, aad, ByteView(*sealed).first(10)).ok());
  // Sealing nothing gives only the tag, and that tag still authenticates and opens.
  auto empty = aead_seal(key, nonce, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), kAeadTagSize);
  EXPECT_TRUE(aead_open(key, nonce, {}, *empty).ok());
}

TEST(Crypto, HkdfHmacAndDigests) {
  // RFC 5869 A.1, and A.3 for an absent salt.
  auto okm = hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), hex("000102030405060708090a0b0c"),
                         hex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.ok());
  EXPECT_EQ(to_hex(*okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Empty salt and empty info, with the same 42-byte output length.
  auto no_salt = hkdf_sha256(hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), {}, {}, 42);
  ASSERT_TRUE(no_salt.ok());
  EXPECT_EQ(to_hex(*no_salt), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
  // RFC 4231 test case 2.
  EXPECT_EQ(to_hex(hmac_sha256(bytes_of("Jefe"), bytes_of("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(to_hex(sha256(bytes_of("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha1(bytes_of("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Crypto, RandomAndCompare) {
  Key32 a{}, b{};
  ASSERT_TRUE(random_bytes(a).ok());
  ASSERT_TRUE(random_bytes(b).ok());
  // Two independent 32-byte draws coincide with negligible probability, so equal values would mean
  // the source is not random.
  EXPECT_NE(a, b);
  EXPECT_TRUE(constant_time_equal(a, a));
  EXPECT_FALSE(constant_time_equal(a, b));
  // Inputs of different lengths compare unequal; the shorter one is not matched as a prefix.
  EXPECT_FALSE(constant_time_equal(ByteView(a).first(3), a));
}

}  // namespace
}  // namespace vorn::yonder
