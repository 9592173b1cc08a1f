// The tunnel windows the runtime releases as a connection's writer passes
// bytes on, on a RuntimeState built in place.
#include <gtest/gtest.h>

#include "../state/state_fixture.hpp"
#include "vorn/yonder_runtime/runtime/hooks.hpp"
#include "vorn/yonder_runtime/runtime/state.hpp"
#include "vorn/yonder_runtime/runtime/tasks.hpp"

namespace vorn::yonder_runtime {
namespace {

struct TunnelWindows : testing::StoreFixture {};

// A drained writer must let a paused reader go on at once: waiting for the
// tick would hold a tunnel to about one window a second.
TEST_F(TunnelWindows, ADrainedWriterReleasesWhatWasHandedOn) {
  RuntimeState state(std::move(*store));
  auto window = std::make_shared<TunnelWindow>();
  window->add(1'200'000);
  auto [tx, rx] = make_channel<TunnelCommand>();
  // The connection is gone, so nothing of it is still in flight.
  state.tasks.tunnels.push_back(TunnelEntry{ConnId::direct(7), 1, tx, window, 1'200'000});

  handle_output_drained(state);
  EXPECT_EQ(window->in_flight(), 0u);
  EXPECT_EQ(state.tasks.tunnels[0].sent, 0u);
  handle_output_drained(state);  // nothing more to release: harmless
  EXPECT_EQ(window->in_flight(), 0u);
}

}  // namespace
}  // namespace vorn::yonder_runtime
