// The host's handling of what a device's session reports.
#include "vorn/yonder_runtime/host/connection.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"

namespace vorn::yonder_runtime {

void host_handle_session_event(RuntimeState&, const ConnId&, yonder::E2eEvent, MonotonicTime) {}

}  // namespace vorn::yonder_runtime
