// The words of a command line after the program name or a verb, as the
// dispatcher hands them on to a verb or to the `vorn` shim.
#pragma once

#include <string>
#include <vector>

namespace vorn::daemon {

using Args = std::vector<std::string>;

}  // namespace vorn::daemon
