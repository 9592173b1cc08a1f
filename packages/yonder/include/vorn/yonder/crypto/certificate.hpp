// The self-signed certificate a listener presents to peers that pin it: a
// fresh ECDSA P-256 key, one DNS name, signed with SHA-256. Made in memory,
// never stored.
#pragma once

#include <string_view>

#include "vorn/base/result.hpp"
#include "vorn/yonder/crypto/crypto.hpp"

namespace vorn::yonder {

struct SelfSignedCertificate {
  Bytes certificate_der;
  Bytes private_key_pkcs8_der;  // for the TLS stack; nobody else keeps it
};

// Valid from 1975-01-01T00:00:00Z to 4096-01-01T00:00:00Z, so a peer's clock
// never matters: trust comes from the pin, not from the dates.
Result<SelfSignedCertificate> self_signed_p256_certificate(std::string_view dns_name);

}  // namespace vorn::yonder
