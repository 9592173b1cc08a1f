// Who: connected clients and their sessions.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

Status cli_who(const Args&) { return not_available_yet("who"); }

}  // namespace vorn::daemon
