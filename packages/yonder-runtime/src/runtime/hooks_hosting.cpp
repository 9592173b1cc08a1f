// A connection's writer passed bytes on: pane output and tunnel readers that
// waited for room go on. Hosting itself is in src/host/.
#include "vorn/yonder_runtime/host/pane_output.hpp"
#include "vorn/yonder_runtime/runtime/hooks.hpp"
#include "vorn/yonder_runtime/runtime/relay_link.hpp"
#include "vorn/yonder_runtime/runtime/tasks.hpp"

namespace vorn::yonder_runtime {

void handle_output_drained(RuntimeState& state) {
  host_pump_all(state, state.now_mono);
  release_tunnel_windows(state);
}

}  // namespace vorn::yonder_runtime
