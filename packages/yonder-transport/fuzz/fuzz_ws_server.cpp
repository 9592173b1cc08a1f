// Fuzzes the server side of the WebSocket frame reader: what a client (a
// stranger on the direct listener) sends, where every frame must be masked.
#include "ws_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return vorn::yonder_transport::fuzz_ws_reader(data, size, false);
}
