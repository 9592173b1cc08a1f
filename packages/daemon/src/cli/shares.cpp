// Shares: create or revoke share links.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/cli/verbs.hpp"

namespace vorn::daemon {

Status cli_shares(const Args&) { return not_available_yet("shares"); }

}  // namespace vorn::daemon
