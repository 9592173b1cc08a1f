// Arbitrary vornd.toml text through the settings reader. It never fails, and
// whatever the text, the record it yields keeps its invariants.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vorn/daemon/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorn::daemon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ConfigLoad load = config_parse(text);
  const DaemonConfig& c = load.config;
  if (c.spill_keep_lines > c.scrollback_lines || c.spill_max_lines < c.spill_keep_lines) std::abort();
  if (c.yonder_takeover != "off" && c.yonder_takeover != "ask" && c.yonder_takeover != "always") std::abort();
  if (c.vt_backlog_bytes < 65536) std::abort();
  if (c.exit_after.nanos >= 1000000000u || c.spill_after.nanos >= 1000000000u) std::abort();
  // One error at most per line.
  size_t lines = 1;
  for (char ch : text) lines += ch == '\n';
  if (load.errors.size() > lines) std::abort();
  return 0;
}
