// Uninstall: print the removal plan, remove with --yes.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

Status run_uninstall(const Args&) { return not_available_yet("uninstall"); }

}  // namespace vorn::daemon
