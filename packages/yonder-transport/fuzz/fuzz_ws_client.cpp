// Fuzzes the client side of the WebSocket frame reader: what a server (the
// relay) sends, where a masked frame is refused.
#include "ws_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorn::yonder_transport::fuzz_ws_reader(data, size, true);
}
