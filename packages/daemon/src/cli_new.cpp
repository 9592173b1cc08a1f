// New: start a session without attaching.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

// The dispatcher prefixes the error with "new: ".
Status cli_new(const Args&) { return make_error("not available yet"); }

}  // namespace vorn::daemon
