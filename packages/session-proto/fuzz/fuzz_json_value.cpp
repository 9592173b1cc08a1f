// Fuzzes the JSON parser: no input may crash it, and a parsed value written
// back must parse to the same value and write the same text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorn/base/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = vorn::JsonValue::parse(text);
  if (!v.ok()) return 0;
  std::string dumped = v->dump();
  auto back = vorn::JsonValue::parse(dumped);
  if (!back.ok() || !(*back == *v) || back->dump() != dumped) __builtin_trap();
  return 0;
}
