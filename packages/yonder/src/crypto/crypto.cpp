// OpenSSL underneath the crypto module. Every EVP object is owned by a
// unique_ptr so no error path leaks one.
#include "vorn/yonder/crypto/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>
#include <mutex>

namespace vorn::yonder {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct KdfFree {
  void operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
};
struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives a null Pkey when OpenSSL rejects the raw key; callers check for that.
Pkey private_key(int type, const Key32& raw) {
  crypto_init();
  return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, raw.data(), raw.size()));
}

// Extracts the raw public key and requires exactly 32 bytes; a null key or any other length
// becomes an error naming the algorithm.
Result<Key32> raw_public(const Pkey& key, const char* what) {
  Key32 out{};
  std::size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size())
    return make_error(std::string(what) + ": the key could not be derived");
  return out;
}

}  // namespace

void crypto_init() {
  static std::once_flag once;
  // No clean-up at exit: detached relay threads may still draw random bytes
  // (closing their sockets) while the process exits, and would find
  // libcrypto's locks freed under them.
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

// An empty span succeeds without touching RAND_bytes. The size is cast to int, as RAND_bytes
// requires.
Status random_bytes(std::span<std::uint8_t> out) {
  crypto_init();
  if (!out.empty() && RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    return make_error("the secure random source failed");
  return {};
}

Result<Key32> ed25519_public_key(const Key32& seed) {
  return raw_public(private_key(EVP_PKEY_ED25519, seed), "ed25519");
}

// Ed25519 goes through the one-shot DigestSign with no digest, since the algorithm hashes
// internally. The produced length must equal the signature size.
Result<Signature> ed25519_sign(const Key32& seed, ByteView message) {
  Pkey key = private_key(EVP_PKEY_ED25519, seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size())
    return make_error("ed25519: signing failed");
  return sig;
}

// Any failure, including a key OpenSSL rejects, gives false with no detail.
bool ed25519_verify(const Key32& public_key, ByteView message, const Signature& signature) {
  crypto_init();
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

Result<Key32> x25519_public_key(const Key32& secret) {
  return raw_public(private_key(EVP_PKEY_X25519, secret), "x25519");
}

Result<Key32> x25519_shared(const Key32& secret, const Key32& peer_public) {
  Pkey own = private_key(EVP_PKEY_X25519, secret);
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return make_error("x25519: invalid key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 shared{};
  std::size_t len = shared.size();
  // OpenSSL itself refuses an all-zero result in derive; the check below
  // keeps that promise whatever the library version does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size())
    return make_error("x25519: key exchange failed");
  // OR-ing every byte, with no early exit, leaves zero only when the whole shared secret is zero.
  std::uint8_t any = 0;
  for (std::uint8_t b : shared) any |= b;
  if (any == 0) return make_error("x25519: the peer key gives an all-zero secret");
  return shared;
}

Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  crypto_init();
  std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) return make_error("hkdf: unavailable");
  // An empty salt is replaced by 32 zero bytes, the HashLen of zeros that HKDF specifies as the
  // default for SHA-256.
  static const std::uint8_t zero_salt[32] = {};
  // A mutable array because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string("digest", digest, 0),
      OSSL_PARAM_construct_octet_string("key", const_cast<std::uint8_t*>(ikm.data()), ikm.size()),
      salt.empty() ? OSSL_PARAM_construct_octet_string("salt", const_cast<std::uint8_t*>(zero_salt), sizeof zero_salt)
                   : OSSL_PARAM_construct_octet_string("salt", const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string("info", const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  Bytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) return make_error("hkdf: derivation failed");
  return out;
}

Key32 hmac_sha256(ByteView key, ByteView data) {
  crypto_init();
  Key32 out{};
  unsigned len = out.size();
  static const std::uint8_t empty = 0;
  // An empty key passes a pointer to a zero byte with length 0, so HMAC never receives a null key
  // pointer. HMAC's return value is not checked.
  HMAC(EVP_sha256(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
       out.data(), &len);
  return out;
}

Key32 sha256(ByteView data) {
  Key32 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 20> sha1(ByteView data) {
  std::array<std::uint8_t, 20> out{};
  SHA1(data.data(), data.size(), out.data());
  return out;
}

namespace {

// One routine for both directions. The sealed form is ciphertext followed by a tag of kAeadTagSize
// bytes. For example, opening 20 bytes with a 16-byte tag gives a 4-byte body.
Result<Bytes> aead(bool seal, const Key32& key, const Nonce12& nonce, ByteView aad, ByteView in) {
  crypto_init();
  // Checked before the subtraction below, which would otherwise wrap around.
  if (!seal && in.size() < kAeadTagSize) return make_error("aead: sealed data too short");
  std::size_t body = seal ? in.size() : in.size() - kAeadTagSize;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  Bytes out(seal ? body + kAeadTagSize : body);
  int len = 0;
  auto fail = [&] { return make_error(seal ? "aead: sealing failed" : "aead: open failed"); };
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), nonce.data(), seal ? 1 : 0) != 1)
    return fail();
  // When opening, the expected tag must be set before CipherFinal, which then fails if the tag
  // does not match.
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagSize,
                                   const_cast<std::uint8_t*>(in.data() + body)) != 1)
    return fail();
  // The additional data is fed with a null output pointer, so it is authenticated but not
  // encrypted.
  if (!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return fail();
  // An empty body skips the update; sealing empty plaintext yields only the tag.
  if (body > 0 && EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(body)) != 1) return fail();
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + body, &len) != 1) return fail();
  // When sealing, the tag is available only after CipherFinal and is written just past the
  // ciphertext.
  if (seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, out.data() + body) != 1)
    return fail();
  return out;
}

}  // namespace

Result<Bytes> aead_seal(const Key32& key, const Nonce12& nonce, ByteView aad, ByteView plaintext) {
  return aead(true, key, nonce, aad, plaintext);
}

Result<Bytes> aead_open(const Key32& key, const Nonce12& nonce, ByteView aad, ByteView sealed) {
  return aead(false, key, nonce, aad, sealed);
}

// Differing lengths return false at once, so only the contents are compared in time independent of
// where they differ.
bool constant_time_equal(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vorn::yonder
