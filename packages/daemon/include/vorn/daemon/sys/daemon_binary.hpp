// Where the vornd executable is: the front-ends start a daemon with it and
// the daemon re-executes it on update.
#pragma once

#include <string>

#include "vorn/base/result.hpp"

namespace vorn::daemon {

// argv[0] when it is an absolute path naming a regular file (`vorn` replaced
// by `vornd` beside it), else the running executable; "locating vornd: {}".
Result<std::string> locate_daemon_binary();

}  // namespace vorn::daemon
