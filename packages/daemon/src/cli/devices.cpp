// Devices: list paired devices or change a permission.
// Not built yet: answers that the verb is not available.
#include "vorn/daemon/cli/verbs.hpp"

namespace vorn::daemon {

Status cli_devices(const Args&) { return not_available_yet("devices"); }

}  // namespace vorn::daemon
