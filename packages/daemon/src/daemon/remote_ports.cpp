// The stand-in for the remote-access runtime while it is not built in: the
// start fails, which start-up treats as fatal and a reload only logs.
#include "vorn/daemon/daemon/remote_ports.hpp"

namespace vorn::daemon {

Result<std::unique_ptr<RuntimeBridge>> start_runtime_unavailable(const DaemonConfig&, const std::string&, SharedWake) {
  return make_error("the remote-access runtime (yonder) is not available in this build");
}

}  // namespace vorn::daemon
