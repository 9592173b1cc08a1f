// The remote.* methods of this subject: the host's settings and sessions,
// approvals, pane sizes, handovers, and the account and security methods.
// Each returns false for a method it does not serve.
#pragma once

#include <cstdint>
#include <string_view>

#include "vorn/base/json.hpp"

namespace vorn::yonder_runtime {

struct RuntimeState;

bool handle_session_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                            const JsonValue& params);
bool handle_account_request(RuntimeState& state, std::uint64_t reply_id, std::string_view method,
                            const JsonValue& params);

}  // namespace vorn::yonder_runtime
