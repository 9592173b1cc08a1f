// Kill: hang a session's shell up.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

// The dispatcher prefixes the error with "kill: ".
Status cli_kill(const Args&) { return make_error("not available yet"); }

}  // namespace vorn::daemon
