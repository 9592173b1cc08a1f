/*
 * Round-trips a generated DeviceIdentity through its fixed-size secret form and checks the
 * magic-and-version header, both public keys, the device id length and a signature. It then checks
 * that a changed version byte, a changed first magic byte and a form one byte short are each
 * refused.
 */
#include "vorn/yonder/crypto/identity.hpp"

#include <gtest/gtest.h>

namespace vorn::yonder {
namespace {

TEST(Identity, SecretFormRoundTripsAndRefusesOthers) {
  auto id = DeviceIdentity::generate();
  ASSERT_TRUE(id.ok());
  Bytes secret = identity_to_secret(*id);
  ASSERT_EQ(secret.size(), kIdentitySecretSize);
  EXPECT_EQ(std::string(secret.begin(), secret.begin() + 5), std::string("VYNK\x01"));
  auto back = identity_from_secret(secret);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sign_pk, id->sign_pk);
  EXPECT_EQ(back->kx_pk, id->kx_pk);
  EXPECT_EQ(id->device_id().size(), 43u);
  EXPECT_TRUE(ed25519_verify(id->sign_pk, bytes_of("m"), id->sign(bytes_of("m"))));

  Bytes wrong_version = secret, wrong_magic = secret, short_form(secret.begin(), secret.end() - 1);
  wrong_version[4] = 2;
  wrong_magic[0] = 'X';
  for (const Bytes& bad : {wrong_version, wrong_magic, short_form}) EXPECT_FALSE(identity_from_secret(bad));
}

}  // namespace
}  // namespace vorn::yonder
