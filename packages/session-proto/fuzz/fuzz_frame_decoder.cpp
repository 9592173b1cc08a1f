// Fuzzes the frame reader: the first byte seeds how the rest of the input is
// cut into chunks, and every cut must give the same results as one push.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/session_proto/codec.hpp"

namespace {

using namespace vorn::session_proto;

// Drains after each push; results as encoded payloads or error texts.
void drain(FrameDecoder& d, std::vector<std::string>& out) {
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = d.next();
    if (!r.ok()) {
      out.push_back("E" + r.error().text());
      if (r.error().kind == PlainFrameError::Kind::FrameTooLarge) return;
      continue;
    }
    if (!*r) return;
    out.push_back("M" + proto_encode_message(**r).value());
  }
  __builtin_trap();  // a drain that never ends
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t seed = data[0] * 2654435761u + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  FrameDecoder whole;
  whole.push(stream);
  std::vector<std::string> expected;
  drain(whole, expected);

  FrameDecoder pieces;
  std::vector<std::string> got;
  std::size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    std::size_t n = 1 + (seed >> 16) % 64;
    if (n > stream.size() - at) n = stream.size() - at;
    pieces.push(stream.substr(at, n));
    at += n;
    drain(pieces, got);
    if (pieces.poisoned()) break;
  }
  drain(pieces, got);
  // A poisoned decoder repeats its error; compare up to the first one.
  auto cut = [](std::vector<std::string>& v) {
    for (std::size_t i = 0; i < v.size(); ++i)
      if (v[i].rfind("Eplain frame", 0) == 0) {
        v.resize(i + 1);
        return;
      }
  };
  cut(expected);
  cut(got);
  if (got != expected) __builtin_trap();
  return 0;
}
