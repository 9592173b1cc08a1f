// Join: make this host a managed Remote Host.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/cli/verbs.hpp"

namespace vorn::daemon {

Status cli_join(const Args&) { return not_available_yet("join"); }

}  // namespace vorn::daemon
