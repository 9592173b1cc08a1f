// The method table of `vornd serve`: hello, stats.get, stats.subscribe, the
// fs.* methods and the uninstall plan and removal. Runs on the main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "vorn/base/json.hpp"
#include "vorn/daemon/serve/jsonrpc.hpp"
#include "vorn/daemon/sys/rpc_error.hpp"

namespace vorn::daemon {

RpcResult<JsonValue> serve_dispatch(ServeState& state, std::string_view method, const JsonValue& params);

// The text of an interface address worth telling a client about, or empty
// for loopback, unspecified, link-local and multicast addresses.
std::string shareable_address_text(const struct sockaddr* addr);
// The host's own addresses in getifaddrs order, each once.
std::vector<std::string> host_addresses();

// stats.subscribe's clamp: 0 stays 0, others into 250 ..= 3,600,000 ms.
uint64_t clamp_tick_interval(uint64_t interval_ms);

// {"paths": [the five install paths]} for the install root of home_dir.
RpcResult<JsonValue> rpc_uninstall_plan();

}  // namespace vorn::daemon
