// The run verb: the daemon in the foreground or detached.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

Status run_daemon(bool) { return not_available_yet("run"); }

}  // namespace vorn::daemon
