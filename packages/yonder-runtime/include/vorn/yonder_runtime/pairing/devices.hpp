// The devices that reach this host through the account: listing them,
// changing their permission and notifications, unpairing, and the account's
// device list for the app.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn/base/json.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

JsonValue list_devices(RuntimeState& state);

bool handle_device_request(RuntimeState& state, std::uint64_t request_id, std::string_view method,
                           const JsonValue& params);

}  // namespace vorn::yonder_runtime
