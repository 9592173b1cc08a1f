// The status record of remote.status: a pure function of what the runtime
// gathered (options, identity, account, relay and direct listener, the panes
// remote devices are attached to). It reads no file and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/session_proto/records.hpp"
#include "vorn/yonder_runtime/state/records.hpp"

namespace vorn::yonder_runtime {

enum class Transport { Relay, Direct };

struct JoinedDevice {
  std::string pair_id;
  std::string device_id;
  std::string name;
  std::string platform;
  std::int64_t since = 0;  // Unix seconds
  Transport transport = Transport::Relay;
};

struct SharedPane {
  std::string pane_id;
  std::vector<JoinedDevice> devices;
};

// The runtime options the status shows.
struct StatusOptions {
  bool enabled = false;
  std::string takeover = "ask";  // "off", "ask" or "always"
  std::uint32_t session_timeout = 0;  // minutes
  std::string device_name;
  bool host = true;
};

struct StatusInputs {
  std::optional<Account> account;
  StatusOptions options;
  std::string device_id;
  bool intro_shown = false;
  bool relay_connected = false;
  std::string relay_url;  // the relay base URL of the options' relay setting
  std::uint16_t direct_port = 0;
  std::vector<std::string> direct_addrs;
  std::vector<SharedPane> shared_panes;  // sorted by pane id
  std::vector<session_proto::PaneInfo> panes;
};

JsonValue status_build(const StatusInputs& in);
JsonValue::Array status_build_shares(std::span<const SharedPane> shared,
                                     std::span<const session_proto::PaneInfo> panes);

// RFC 3339 UTC with whole seconds and "Z"; times before 1970 too.
std::string format_rfc3339_utc(std::int64_t unix_secs);

}  // namespace vorn::yonder_runtime
