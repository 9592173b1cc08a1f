// Certificate generation on OpenSSL's X509 API; every object is owned so an
// error path frees what was built.
#include "vorn/yonder/crypto/certificate.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>
#include <string>

namespace vorn::yonder {
namespace {

// Deleters that let each OpenSSL object sit in a unique_ptr, so every early return in
// self_signed_p256_certificate frees what was built so far.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};

// Builds the text "certificate: <step> failed", e.g. cert_error("serial") gives "certificate:
// serial failed".
Error cert_error(const char* step) { return make_error(std::string("certificate: ") + step + " failed"); }

// Two-pass i2d encoding: a first call with a null output gives the length, and a second writes
// into a buffer of that size.
template <class T, class F>
Result<Bytes> der_of(T* object, F encode) {
  int len = encode(object, nullptr);
  if (len <= 0) return make_error("certificate: DER encoding failed");
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  // The second call must write exactly the length reported by the first; any other count is
  // treated as a failed encoding.
  if (encode(object, &p) != len) return make_error("certificate: DER encoding failed");
  return out;
}

}  // namespace

// Each call generates a fresh P-256 key and a version 3 certificate signed by that same key with
// SHA-256. It returns the certificate DER and the private key as PKCS#8 DER.
Result<SelfSignedCertificate> self_signed_p256_certificate(std::string_view dns_name) {
  crypto_init();
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return cert_error("P-256 key generation");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return cert_error("X509_new");

  // A random positive 127-bit serial.
  std::array<std::uint8_t, 16> serial{};
  VORN_TRY(random_bytes(serial));
  // Clearing the top bit of the first big-endian byte keeps the serial below 2^127, so it stays
  // positive and fits 16 bytes.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, BnFree> bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()))) return cert_error("serial");

  // Fixed validity bounds, not taken from the clock, so the certificate's validity never depends
  // on the current time.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
    return cert_error("validity");

  // Copied into a std::string because c_str() gives the NUL-terminated text that the -1 length
  // below relies on; a string_view need not be terminated.
  const std::string name(dns_name);
  // The subject name is owned by the certificate; using it as the issuer makes the certificate
  // self-issued.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), subject) != 1)
    return cert_error("subject");

  // Config string for the subject alternative name, e.g. "host.local" becomes "DNS:host.local".
  const std::string san = "DNS:" + name;
  std::unique_ptr<X509_EXTENSION, ExtFree> ext(
      X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  if (!ext || X509_add_ext(cert.get(), ext.get(), -1) != 1) return cert_error("subject alternative name");

  // The public key is set before signing because the signature covers it.
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return cert_error("signing");

  SelfSignedCertificate out;
  auto cert_der = der_of(cert.get(), [](X509* x, unsigned char** p) { return i2d_X509(x, p); });
  if (!cert_der) return std::move(cert_der).error();
  out.certificate_der = std::move(*cert_der);
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return cert_error("PKCS#8 serialisation");
  auto key_der = der_of(p8.get(),
                        [](PKCS8_PRIV_KEY_INFO* k, unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(k, p); });
  if (!key_der) return std::move(key_der).error();
  out.private_key_pkcs8_der = std::move(*key_der);
  return out;
}

}  // namespace vorn::yonder
