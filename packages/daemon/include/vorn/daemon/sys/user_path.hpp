// Path parameters from outside (serve's `path`, a front-end's --cwd) become
// absolute paths here and nowhere else: "~" and "~/..." expand to the home
// directory, "/..." is taken as is, everything else is refused.
#pragma once

#include <string>
#include <string_view>

#include "vorn/base/utf8.hpp"  // debug_quoted, used with the refusals
#include "vorn/daemon/sys/rpc_error.hpp"

namespace vorn::daemon {

// -32602 for an empty, "~user" or relative text; home_dir's -32000 unchanged.
RpcResult<std::string> resolve_user_path(std::string_view text);

}  // namespace vorn::daemon
