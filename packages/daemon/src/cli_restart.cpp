// Restart: re-execute the running daemon.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

Status cli_restart(const Args&) { return not_available_yet("restart"); }

}  // namespace vorn::daemon
