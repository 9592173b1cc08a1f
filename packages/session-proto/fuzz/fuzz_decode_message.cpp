// Fuzzes the payload decoder: no input may crash it, and whatever decodes
// must encode to a payload that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/session_proto/codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::session_proto;
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto msg = proto_decode_message(payload);
  if (!msg.ok()) {
    (void)msg.error().text();
    (void)msg.error().debug_text();
    return 0;
  }
  auto encoded = proto_encode_message(*msg);
  if (!encoded.ok()) __builtin_trap();
  auto again = proto_decode_message(*encoded);
  if (!again.ok() || !(*again == *msg)) __builtin_trap();
  if (proto_encode_message(*again).value() != *encoded) __builtin_trap();
  return 0;
}
