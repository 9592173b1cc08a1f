// The daemon's settings file vornd.toml: its location, the DaemonConfig record
// and the loader, which always yields a complete record plus one error text
// per rejected line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/yonder_runtime/relay/client.hpp"

namespace vorn::daemon {

// A non-negative duration as whole seconds and nanoseconds, so that any
// whole number of seconds in the file is kept exactly.
struct ConfigDuration {
  uint64_t secs = 0;
  uint32_t nanos = 0;

  static ConfigDuration from_secs(uint64_t s) { return {s, 0}; }
  static ConfigDuration from_millis(uint64_t ms) { return {ms / 1000, static_cast<uint32_t>((ms % 1000) * 1000000)}; }
  // Saturates at the largest nanosecond count.
  std::chrono::nanoseconds as_nanos() const;
  bool operator==(const ConfigDuration&) const = default;
};

struct DaemonConfig {
  std::string yonder_takeover = "ask";  // "off", "ask" or "always"
  // The relay client's own default, so the two never differ.
  std::string yonder_relay = std::string(yonder_runtime::kDefaultRelayEndpoint);
  ConfigDuration spill_after = ConfigDuration::from_secs(600);
  ConfigDuration exit_after = ConfigDuration::from_secs(30);
  uint64_t scrollback_lines = 10000;
  uint64_t spill_keep_lines = 1000;
  uint64_t spill_max_lines = 100000;
  uint64_t vt_backlog_bytes = 8388608;
  bool yonder = false;
  bool shell_integration = true;

  bool operator==(const DaemonConfig&) const = default;
};

struct ConfigLoad {
  DaemonConfig config;
  std::vector<std::string> errors;  // in line order; each to be logged as "config {path}: {error}"
};

// $XDG_CONFIG_HOME/vorn/vornd.toml when XDG_CONFIG_HOME is absolute, else
// ~/.config/vorn/vornd.toml; the home directory's error otherwise.
Result<std::string> config_path();

// The largest settings file read; a larger one is refused as unreadable.
inline constexpr uint64_t config_max_bytes = 1048576;

// Reads and parses the file; a missing file gives the defaults and no error,
// an unreadable one (also one that is not a regular file, or is larger than
// config_max_bytes) the defaults and "{path}: {reason}". Writes and logs nothing.
ConfigLoad config_load(const std::string& path);

// Parses the text of a settings file.
ConfigLoad config_parse(std::string_view text);

}  // namespace vorn::daemon
