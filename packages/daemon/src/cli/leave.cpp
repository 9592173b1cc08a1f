// Leave: sign the running daemon out of the remote-access service.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/cli/verbs.hpp"

namespace vorn::daemon {

Status cli_leave(const Args&) { return not_available_yet("leave"); }

}  // namespace vorn::daemon
