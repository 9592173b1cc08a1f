// Pairing links ("vorn://yonder/pair?v=1&r=..&c=..&h=..&k=..&n=.."): minting,
// the strict parser with its exact refusals and the share web address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorn/base/result.hpp"
#include "vorn/yonder/crypto/crypto.hpp"

namespace vorn::yonder {

inline constexpr std::string_view kPairLinkPrefix = "vorn://yonder/pair?";

struct PairLink {
  std::uint32_t version = 1;
  std::string relay_host;
  std::string code;
  std::string host_device_id;  // checked to decode to 32 bytes
  Key32 key{};
  std::string name;
  bool operator==(const PairLink&) const = default;
};

// The first fault found is the error text ("missing v", "bad percent-escape").
Result<PairLink> parse_pair_url(std::string_view text);

// v=1, then r, c, h, k, n, each value percent-encoded.
std::string mint_pair_url(std::string_view relay_host, std::string_view code, const Key32& host_sign_pk,
                          const Key32& key, std::string_view name);

// The share's web address for a link; the input unchanged when it does not
// parse.
std::string share_url_from_pair_link(std::string_view text);

}  // namespace vorn::yonder
