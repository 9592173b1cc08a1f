/*
 * Checks that self_signed_p256_certificate returns a DER certificate and a PKCS#8 private key. The
 * certificate is parsed back with OpenSSL and its key group, signature algorithm, self-signature,
 * subject alternative names and validity window are compared with fixed expectations. A second
 * test calls it twice with the same name to show that the key material changes between calls.
 */
#include "vorn/yonder/crypto/certificate.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace vorn::yonder {
namespace {

TEST(SelfSignedCertificate, IsP256WithOneDnsNameAndFixedValidity) {
  auto made = self_signed_p256_certificate("vorn-daemon-quic.invalid");
  ASSERT_TRUE(made) << made.error_text();
  const unsigned char* p = made->certificate_der.data();
  // d2i_X509 moves the pointer it is given past the parsed bytes, so a copy of the data pointer is
  // passed rather than the buffer's own.
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(made->certificate_der.size()));
  ASSERT_NE(cert, nullptr);

  EVP_PKEY* key = X509_get0_pubkey(cert);
  char group[32] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(key, group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  // Verifying with the certificate's own public key succeeds only if the certificate was signed by
  // the matching private key, that is, it is self-signed.
  EXPECT_EQ(X509_verify(cert, key), 1);

  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  // Exactly one subject alternative name is allowed, and it must be a DNS name; extra entries or
  // another name type fail here.
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(n->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))),
            "vorn-daemon-quic.invalid");
  GENERAL_NAMES_free(names);

  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME* until = ASN1_TIME_new();
  ASN1_TIME_set_string_X509(from, "19750101000000Z");
  ASN1_TIME_set_string_X509(until, "40960101000000Z");
  // ASN1_TIME_compare must return 0, so both bounds must equal these instants exactly; it is not
  // enough for the window to merely contain the present.
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert), from), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), until), 0);
  ASN1_TIME_free(from);
  ASN1_TIME_free(until);
  X509_free(cert);

  const unsigned char* k = made->private_key_pkcs8_der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, static_cast<long>(made->private_key_pkcs8_der.size()));
  // This only checks that the key bytes parse as PKCS#8; it does not match the key to the
  // certificate.
  EXPECT_NE(p8, nullptr);
  PKCS8_PRIV_KEY_INFO_free(p8);
}

TEST(SelfSignedCertificate, EveryCallMakesANewKey) {
  auto a = self_signed_p256_certificate("a.invalid");
  auto b = self_signed_p256_certificate("a.invalid");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->certificate_der, b->certificate_der);
  // The name is the same for both calls, so a differing private key shows that each call generates
  // a new key pair.
  EXPECT_NE(a->private_key_pkcs8_der, b->private_key_pkcs8_der);
}

}  // namespace
}  // namespace vorn::yonder
