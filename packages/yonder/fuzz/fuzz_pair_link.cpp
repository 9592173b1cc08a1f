// Fuzzes the readers of outside text in this package: pairing links (a link
// that parses mints back to one that parses to the same values) and sealed
// notifications (any text, opened under a fixed pair key).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/yonder/notification.hpp"
#include "vorn/base/base64.hpp"
#include "vorn/yonder/pair_link.hpp"

using namespace vorn::yonder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto link = parse_pair_url(text);
  (void)share_url_from_pair_link(text);
  if (link.ok()) {
    Key32 h{};
    auto raw = vorn::base64url_decode(link->host_device_id);
    if (!raw.ok() || raw->size() != 32) __builtin_trap();
    std::copy(raw->begin(), raw->end(), h.begin());
    auto again = parse_pair_url(mint_pair_url(link->relay_host, link->code, h, link->key, link->name));
    if (!again.ok() || !(*again == *link)) __builtin_trap();
  }
  Key32 pair{};
  auto opened = open_notification(pair, text);
  if (!opened.ok()) (void)opened.error().text();
  (void)notification_from_json(text);
  return 0;
}
