// Install: copy the executable into the install root.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

Status run_install(const Args&) { return not_available_yet("install"); }

}  // namespace vorn::daemon
