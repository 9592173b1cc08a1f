// `vornd ls`: the session list as a table or as JSON.
#pragma once

#include <string>

#include "vorn/base/json.hpp"

namespace vorn::daemon {

// The table for a "daemon.sessions" reply: "no sessions\n" when the reply is
// not an array or is empty, else the header and one row per element. Texts
// from the sessions are shown with their control characters escaped.
std::string ls_table(const JsonValue& sessions);

// One row (no line feed) for one element of the reply.
std::string ls_row(const JsonValue& session);
std::string ls_header();

}  // namespace vorn::daemon
