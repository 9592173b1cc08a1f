// What the other runtime tables forget when a connection ends.
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"

namespace vorn::yonder_runtime {

void host_connection_gone(RuntimeState&, const ConnId&, const HostConnection&, MonotonicTime) {}

}  // namespace vorn::yonder_runtime
