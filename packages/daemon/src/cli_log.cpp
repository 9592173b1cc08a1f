// Log: print the tail of the audit log.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

Status cli_log(const Args&) { return not_available_yet("log"); }

}  // namespace vorn::daemon
