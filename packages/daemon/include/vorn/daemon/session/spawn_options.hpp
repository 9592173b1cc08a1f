// A SESSION_NEW request checked and completed into spawn options: the session
// name rule, the invented name, term, working directory, command, environment,
// wide-character ranges and size. Pure: nothing is started or stored here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/result.hpp"
#include "vorn/daemon/session/pty.hpp"
#include "vorn/session_proto/records.hpp"

namespace vorn::daemon {

inline constexpr size_t session_name_max = 64;
inline constexpr size_t widen_ambiguous_max = 64;

// 1 to 64 bytes of [A-Za-z0-9_.-], not beginning with '-'.
bool session_name_valid(std::string_view name);

// "invalid session name {}: expected [A-Za-z0-9_.-]{1,64}", the name quoted.
std::string session_name_error(std::string_view name);

// The first of "0", "1", ... that no session in `names` carries.
std::string session_invent_name(const std::vector<std::string>& names);

// The options for the spawner, or the first failing check's text. `names`
// are every listed session's names, ended ones included.
Result<SpawnOptions> spawn_options_from_request(const std::vector<std::string>& names,
                                                const session_proto::SessionNew& request);

}  // namespace vorn::daemon
