// Attach: join a session on this terminal in raw mode.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/verbs.hpp"

namespace vorn::daemon {

// The dispatcher prefixes the error with "attach: ".
Status cli_attach(const Args&) { return make_error("not available yet"); }

}  // namespace vorn::daemon
