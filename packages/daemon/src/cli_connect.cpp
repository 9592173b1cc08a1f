// The connect bridge: standard input and output to the daemon's socket.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

Status cli_connect() { return not_available_yet("connect"); }

}  // namespace vorn::daemon
