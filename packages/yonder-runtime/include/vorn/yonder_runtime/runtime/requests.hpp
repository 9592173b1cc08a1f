// The remote.* requests as they reach yonder-core.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/yonder_runtime/core/state.hpp"

namespace vorn::yonder_runtime {

// The remote.* methods (the managed-host gate, the method table).
void handle_remote_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                           const JsonValue& params);

}  // namespace vorn::yonder_runtime
