// Stand-ins for the host side until it lands. Hosting's start and stop, the
// connection table and the transports are in src/host/.
#include "vorn/yonder_runtime/host/pane_output.hpp"
#include "vorn/yonder_runtime/runtime/hooks.hpp"
#include "vorn/yonder_runtime/runtime/relay_link.hpp"

namespace vorn::yonder_runtime {

void runtime_apply_host_settings(RuntimeState&) {}

void handle_output_drained(RuntimeState& state) { host_pump_all(state, state.now_mono); }

}  // namespace vorn::yonder_runtime
